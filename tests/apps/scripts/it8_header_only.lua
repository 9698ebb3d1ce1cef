-- A data set with header properties and no data table (tests/apps/data/header-only.it8).
local check = require("check")

local it = KEXIT8NEW(check.data("header-only.it8"))
check.truthy(it._H ~= 0, "a header-only file loads")
check.eq(it:GETTYPE(), "IT8.7/2", "GETTYPE")
check.eq(it:ENUMPROPS(), "ORIGINATOR, DESCRIPTOR", "ENUMPROPS")
check.eq(it:GETDATAFORMAT(), "", "no data format")
check.eq(it:GETPATCHNAME(0), "", "no patches")
check.eq(it:GETDATASETBYPOS(0, 0), "", "no values")
check.eq(it:SETPROP("CREATED", "2026-12-20"), 1, "SETPROP")
local out = check.scratch("header.it8")
check.eq(it:SAVE(out), 1, "SAVE")
local back = KEXIT8NEW(out)
check.eq(back:ENUMPROPS(), "ORIGINATOR, DESCRIPTOR, CREATED", "ENUMPROPS after reload")
check.eq(back:GETPROP("CREATED"), "2026-12-20", "GETPROP after reload")

-- One property: its key with no separator.
local one = check.scratch("one.it8")
check.write(one, 'CGATS.17\nORIGINATOR "me"\n')
check.eq(KEXIT8NEW(one):ENUMPROPS(), "ORIGINATOR", "ENUMPROPS with one property")
print("it8_header_only: ok")
