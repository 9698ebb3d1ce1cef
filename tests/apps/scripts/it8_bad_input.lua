-- Missing, empty, binary, truncated and broken IT8 files give an object whose "_H" is 0; its
-- methods give "" or 0 and nothing crashes.
local check = require("check")

local good = check.read(check.data("measurement.it8"))
local binary = {}
for i = 0, 1023 do binary[#binary + 1] = string.char((i * 131 + 7) % 256) end

local cases = {
  {"missing", nil},
  {"empty", ""},
  {"binary", table.concat(binary)},
  {"truncated in the header", good:sub(1, 60)},
  {"truncated in the data", good:sub(1, good:find("A3", 1, true))},
  {"truncated before END_DATA", good:sub(1, good:find("END_DATA\n", good:find("BEGIN_DATA\n", 1, true), true) - 1)},
  {"broken fixture", check.read(check.data("broken.it8"))},
}

for i, case in ipairs(cases) do
  local what, bytes = case[1], case[2]
  local path = check.scratch("bad" .. i .. ".it8")
  if bytes then check.write(path, bytes) end
  local it = KEXIT8NEW(path)
  check.truthy(kexhost.isobject(it), what .. ": still an object")
  check.eq(it._H, 0, what .. ": no data set")
  check.eq(it:GETTYPE(), "", what .. ": GETTYPE")
  check.eq(it:GETDATAFORMAT(), "", what .. ": GETDATAFORMAT")
  check.eq(it:ENUMPROPS(), "", what .. ": ENUMPROPS")
  check.eq(it:GETPROP("ORIGINATOR"), "", what .. ": GETPROP")
  check.eq(it:GETPATCHNAME(0), "", what .. ": GETPATCHNAME")
  check.eq(it:GETDATASETBYPOS(0, 0), "", what .. ": GETDATASETBYPOS")
  check.eq(it:SETPROP("KEY", "value"), 0, what .. ": SETPROP")
  check.eq(it:SETTYPE("CTI3"), nil, what .. ": SETTYPE")
  check.eq(it:SAVE(check.scratch("never" .. i .. ".it8")), 0, what .. ": SAVE")
  check.eq(check.read(check.scratch("never" .. i .. ".it8")), nil, what .. ": SAVE wrote nothing")
  it:DESTROY()
end

-- A directory is not a file.
check.eq(KEXIT8NEW(check.scratch(""))._H, 0, "a directory")
print("it8_bad_input: ok")
