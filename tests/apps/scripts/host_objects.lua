-- What scripts see of the host: FORM, declared functions, host objects, their methods and
-- properties, and the errors of a wrong call.
local check = require("check")

-- FORM is the host's own object; "_H" is the handle of its hidden window.
check.truthy(kexhost.isobject(FORM), "FORM is a host object")
check.eq(math.type(FORM._H), "integer", "FORM._H")
check.truthy(FORM._H ~= 0, "FORM._H is a window handle")
check.eq(math.type(FORM.handle), "integer", "FORM.handle")
-- The system object exists once the library makes it.
check.truthy(KEXSYS == nil or kexhost.isobject(KEXSYS), "KEXSYS is an object when present")
check.eq(type(KEXIT8NEW), "function", "KEXIT8NEW is a global function")
check.eq(type(KEXVIEWPORTNEW), "function", "KEXVIEWPORTNEW is a global function")

local it = KEXIT8NEW(check.data("measurement.it8"))
check.eq(table.concat(kexhost.methods(it), " "),
         "CREATE DESTROY SAVE GETTYPE GETDATAFORMAT SETTYPE GETPATCHNAME GETPROP SETPROP ENUMPROPS GETDATASETBYPOS",
         "methods in declaration order")
check.eq(table.concat(kexhost.properties(it), " "), "_H", "properties")
check.eq(it:CREATE(), nil, "CREATE does nothing")
check.eq(it:gettype(), "CGATS.17", "method names in any case")
check.eq(tostring(it), "kexobject " .. it.handle, "tostring")
check.eq(KEXIT8NEW(check.data("measurement.it8")) == it, false, "each call makes a new object")

-- Wrong argument counts and types name the function and the count.
check.raises(function() return KEXIT8NEW() end, "KEXIT8NEW: expected 1 argument, got 0", "KEXIT8NEW()")
check.raises(function() return KEXIT8NEW("a", "b") end, "KEXIT8NEW: expected 1 argument, got 2", "two arguments")
check.raises(function() return it:GETDATASETBYPOS(1) end, "GETDATASETBYPOS: expected 2 arguments, got 1", "method")
check.raises(function() return it:GETTYPE(1) end, "GETTYPE: expected 0 arguments, got 1", "extra argument")
check.raises(function() return it:GETPATCHNAME("1") end, "must be an integer", "a string for an integer")
check.raises(function() return it:GETPATCHNAME(1.5) end, "must be an integer", "a fraction for an integer")
check.raises(function() return it:GETPATCHNAME(2^40) end, "does not fit in 32 bits", "a big integer")
check.raises(function() return it:GETPROP({}) end, "must be a string", "a table for a string")
check.raises(function() return it:GETPROP("a\0b") end, "NUL", "a string with a NUL")
check.raises(function() return it.GETTYPE() end, "call it as obj:GETTYPE", "a method called with a dot")
check.eq(it:GETPATCHNAME(1.0), "A2", "a float with an integral value is an integer")
check.eq(it:GETPROP(12), "", "a number for a string is its text")
-- The error carries the caller's position.
local err = check.raises(function() return KEXIT8NEW() end, "host_objects.lua:")

-- Properties of library objects are the library's; the host's own FORM takes changes.
check.raises(function() it._H = 5 end, "cannot be set by a script", "setting _H of a library object")
check.raises(function() it.handle = 5 end, "cannot be changed", "setting handle")
check.raises(function() it.GETTYPE = 5 end, "is a method", "replacing a method")
local saved = FORM._H
FORM._H = 1234
check.eq(FORM._H, 1234, "FORM._H can be set")
FORM._H = saved
-- Any other field is the script's (event handlers live there).
it.note = "mine"
check.eq(it.note, "mine", "script fields")
it.WMCOMMAND = function(self, a, b, c) return a + b + c end
check.eq(type(it.WMCOMMAND), "function", "an event handler")

-- The viewport constructor fails with a clear error while viewports do not exist, and never
-- crashes; once they do, it gives an object or -1.
local ok, result = pcall(KEXVIEWPORTNEW, FORM, 0, 0, 0, 0, 64, 64)
if ok then
  check.truthy(kexhost.isobject(result) or result == -1, "KEXVIEWPORTNEW result")
else
  check.truthy(tostring(result):find("KEXVIEWPORTNEW", 1, true), "KEXVIEWPORTNEW error names itself")
end

-- After DESTROY the object stays a value but has no methods or properties.
it:DESTROY()
check.raises(function() return it._H end, "destroyed", "_H after DESTROY")
check.raises(function() return it:GETTYPE() end, "destroyed", "a method after DESTROY")
check.eq(tostring(it), "kexobject " .. it.handle .. " (destroyed)", "tostring after DESTROY")
print("host_objects: ok")
