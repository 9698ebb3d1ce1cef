-- Load, query, change, save and reload a CGATS.17 measurement with SAMPLE_ID and RGB, XYZ and
-- Lab columns (tests/apps/data/measurement.it8, written by hand).
local check = require("check")

local it = KEXIT8NEW(check.data("measurement.it8"))
check.truthy(kexhost.isobject(it), "KEXIT8NEW gives an object")
check.truthy(it._H ~= 0, "the data set loaded")
check.eq(math.type(it.handle), "integer", "obj.handle")

check.eq(it:GETTYPE(), "CGATS.17", "GETTYPE")
check.eq(it:GETDATAFORMAT(),
         "SAMPLE_ID, SAMPLE_LOC, RGB_R, RGB_G, RGB_B, XYZ_X, XYZ_Y, XYZ_Z, LAB_L, LAB_A, LAB_B",
         "GETDATAFORMAT")
check.eq(it:ENUMPROPS(), "ORIGINATOR, DESCRIPTOR, CREATED, INSTRUMENTATION, NUMBER_OF_FIELDS, NUMBER_OF_SETS",
         "ENUMPROPS")
check.eq(it:GETPROP("ORIGINATOR"), "KEX test suite", "GETPROP")
check.eq(it:GETPROP("NO_SUCH_KEY"), "", "GETPROP of a key that is not set")

-- Patches: names from SAMPLE_ID; values by column, then row.
local names = {}
for row = 0, 3 do names[#names + 1] = it:GETPATCHNAME(row) end
check.eq(table.concat(names, " "), "A1 A2 A3 GS1", "patch names")
check.eq(it:GETPATCHNAME(4), "", "patch name past the last row")
check.eq(it:GETDATASETBYPOS(0, 0), "A1", "first value of the first data line")
check.eq(it:GETDATASETBYPOS(1, 1), "2A1", "a location that begins with a digit")
check.eq(it:GETDATASETBYPOS(2, 1), "255", "RGB_R of A2")
check.eq(it:GETDATASETBYPOS(9, 2), "-86.18", "LAB_A of A3")
check.eq(it:GETDATASETBYPOS(11, 0), "", "a column equal to the number of samples")
check.eq(it:GETDATASETBYPOS(0, 4), "", "a row past the table")
check.eq(it:GETDATASETBYPOS(-1, -1), "", "negative positions")

-- Changes live in memory until SAVE.
check.eq(it:SETPROP("SERIAL", "2A1"), 1, "SETPROP of a new key")
check.eq(it:SETPROP("ORIGINATOR", "someone else"), 0, "SETPROP of a key that is set")
check.eq(it:GETPROP("ORIGINATOR"), "KEX test suite", "the first value stays")
check.eq(it:SETPROP("EMPTY", ""), 0, "SETPROP with an empty value")
check.eq(it:SETPROP("QUOTED", 'a "quoted" word'), 0, "SETPROP of a value the format cannot hold")
check.eq(it:SETTYPE("CTI3   "), nil, "SETTYPE has no result")
check.eq(it:GETTYPE(), "CTI3", "sheet types are compared without trailing blanks")

local out = check.scratch("saved.it8")
check.eq(it:SAVE(out), 1, "SAVE")
local text = check.read(out)
check.truthy(text:find('SERIAL%s+"2A1"'), "the new header line is in the saved file")

local back = KEXIT8NEW(out)
check.truthy(back._H ~= 0, "the saved file loads")
check.truthy(back._H ~= it._H, "a second data set has its own handle")
check.eq(back:GETTYPE(), "CTI3", "sheet type after reload")
check.eq(back:GETPROP("SERIAL"), "2A1", "new property after reload")
for row = 0, 3 do
  for column = 0, 10 do
    check.eq(back:GETDATASETBYPOS(column, row), it:GETDATASETBYPOS(column, row),
             string.format("value at column %d, row %d after reload", column, row))
  end
end
check.eq(back:GETDATASETBYPOS(1, 2), "007", "a quoted number-like value stays text")
check.eq(back:GETDATASETBYPOS(1, 3), "3 X", "a value with a blank")

-- SAVE into a folder that does not exist gives 0 and writes nothing.
check.eq(it:SAVE(check.scratch("no/such/folder/x.it8")), 0, "SAVE to a path that cannot be opened")

-- DESTROY ends the object.
back:DESTROY()
check.raises(function() return back:GETTYPE() end, "destroyed", "a method after DESTROY")
it:DESTROY()
print("it8_measurement: ok")
