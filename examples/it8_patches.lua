-- Prints the patches of an IT8 / CGATS file.
--
--   kexhost examples/it8_patches.lua [FILE.it8]
--
-- Without a file it reads examples/data/target.it8.
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
local path = ... or (here .. "/data/target.it8")

local it8 = KEXIT8NEW(path)
if it8._H == 0 then
  -- A file that cannot be read or parsed still gives an object, without a data set.
  error("cannot read " .. path .. " as an IT8 file")
end

print(string.format("%s: sheet type %s", path, it8:GETTYPE()))
for key in it8:ENUMPROPS():gmatch("[^,%s]+") do
  print(string.format("  %-18s %s", key, it8:GETPROP(key)))
end

-- The data format names the columns; patches are the rows.
local columns = {}
for name in it8:GETDATAFORMAT():gmatch("[^,%s]+") do columns[#columns + 1] = name end
print(table.concat(columns, "\t"))
local rows = tonumber(it8:GETPROP("NUMBER_OF_SETS")) or 0
for row = 0, rows - 1 do
  local values = {}
  for column = 0, #columns - 1 do values[#values + 1] = it8:GETDATASETBYPOS(column, row) end
  print(table.concat(values, "\t"))
end
print(string.format("%d patches; the first is %s", rows, it8:GETPATCHNAME(0)))
it8:DESTROY()
