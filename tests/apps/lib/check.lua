-- Small assertions for kexhost test scripts. A failed check raises an error naming the check,
-- which makes kexhost exit with status 1 and CTest report the test as failed.
local check = {}

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

function check.eq(actual, expected, what)
  if actual ~= expected then
    error(string.format("%s: expected %s, got %s", what or "check", show(expected), show(actual)), 2)
  end
end

function check.truthy(v, what)
  if not v then error((what or "check") .. ": expected a true value", 2) end
end

-- Runs fn, expects an error whose text contains `fragment`, returns the text.
function check.raises(fn, fragment, what)
  local ok, err = pcall(fn)
  if ok then error((what or "check") .. ": expected an error", 2) end
  err = tostring(err)
  if fragment and not err:find(fragment, 1, true) then
    error(string.format("%s: error %s does not mention %s", what or "check", show(err), show(fragment)), 2)
  end
  return err
end

function check.data(name) return assert(os.getenv("KEX_TEST_DATA"), "KEX_TEST_DATA") .. "/" .. name end
function check.scratch(name) return assert(os.getenv("KEX_TEST_SCRATCH"), "KEX_TEST_SCRATCH") .. "/" .. name end

function check.write(path, bytes)
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
end

function check.read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("a")
  f:close()
  return s
end

return check
