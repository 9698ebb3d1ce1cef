-- Changes an IT8 file's header, saves it and reads it back.
--
--   kexhost examples/it8_edit.lua [IN.it8 [OUT.it8]]
--
-- Without arguments it edits examples/data/target.it8 into a file in the demo directory
-- ($KEX_DEMO_DIR, set by `make demo`) or else the temporary directory.
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
local input, output = ...
input = input or (here .. "/data/target.it8")
local demo = os.getenv("KEX_DEMO_DIR")
local dir = demo or os.getenv("TMPDIR") or "/tmp"
output = output or (dir .. "/kex-example-edited.it8")

local it8 = KEXIT8NEW(input)
assert(it8._H ~= 0, "cannot read " .. input)

-- SETPROP adds a key; a key that is already set keeps its value (the result is 0).
print("SETPROP SERIAL:", it8:SETPROP("SERIAL", "2A1-0042"))
-- The colour library reports the duplicate key in a message box: the scripted user answers it
-- and takes its picture first.
local box = dir .. "/duplicate-key-box.png"
USER.messagebox("KEX 6.0", "OK", { { "snapshot", box } })
print("SETPROP ORIGINATOR again:", it8:SETPROP("ORIGINATOR", "someone else"))
print("the box said: " .. USER.transcript():match('"duplicate key <[^>]*>"') .. ", picture " .. box)
it8:SETTYPE("LCMS/MEASUREMENT")

if it8:SAVE(output) ~= 1 then error("cannot save " .. output) end
print("saved " .. output)

local back = KEXIT8NEW(output)
print("sheet type:", back:GETTYPE())
print("SERIAL:", back:GETPROP("SERIAL"))
print("ORIGINATOR:", back:GETPROP("ORIGINATOR"))
-- Every value comes back as it was, including locations that begin with a digit.
for row = 0, 5 do
  assert(back:GETDATASETBYPOS(1, row) == it8:GETDATASETBYPOS(1, row), "value changed in row " .. row)
end
print("patch locations:", back:GETDATASETBYPOS(1, 0), back:GETDATASETBYPOS(1, 5))
back:DESTROY()
it8:DESTROY()
if not demo then -- the demo keeps its files
  os.remove(output)
  os.remove(box)
end
