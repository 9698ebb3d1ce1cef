-- The host with a test extension: events reach the script's handler with the pushed values in
-- push order, nested calls from a handler work, and every misuse of the protocol by a library
-- is a clear, catchable script error.
local check = require("check")

-- Declarations: a global object registered at start, and a function whose name is longer than
-- a declaration record holds, found under its full name.
check.truthy(kexhost.isobject(TESTSYS), "the global object registered at start")
check.eq(TestFunctionWithANameLongerThanTheRecord(7, "seven"), "7:seven", "a long declared name")
check.eq(TESTFUNCTIONWITHANAMELONGERTHAN, nil, "the record's cut name is not a global")

local o = TESTNEW()
check.truthy(kexhost.isobject(o), "TESTNEW gives an object")

-- Events.
check.eq(o:FIRE(1, 2, 3), 0, "no handler: the event result is 0")
local seen
o.WMCOMMAND = function(self, a, b, c)
  seen = {self, a, b, c}
  return a * 100 + b * 10 + c
end
check.eq(o:FIRE(1, 2, 3), 123, "the handler's result")
check.eq(seen[1], o, "the handler's self is the object")
check.eq(seen[2] .. seen[3] .. seen[4], "123", "values in push order")
o.WMCOMMAND = function() end
check.eq(o:FIRE(4, 5, 6), 0, "a handler that returns nothing gives 0")
o.WMCOMMAND = function() return true end
check.eq(o:FIRE(4, 5, 6), 1, "true gives 1")
-- A handler may call the library again.
o.WMCOMMAND = function(self, a) return self:JOIN("x", tostring(a)) == "x+" .. a and 7 or 8 end
check.eq(o:FIRE(9, 0, 0), 7, "a nested call inside an event")
-- An error in the handler ends the call that fired the event.
o.WMCOMMAND = function() error("handler failed") end
check.raises(function() return o:FIRE(1, 1, 1) end, "handler failed", "an error in a handler")
o.WMCOMMAND = nil

-- Strings travel both ways.
check.eq(o:JOIN("left", "right"), "left+right", "string arguments and result")

-- Misuse by the library.
local cases = {
  {"OVERPOP", {1}, "popped past the arguments"},
  {"BADSTRING", {}, "unknown string handle 987654"},
  {"NORESULT", {}, "returned without a result"},
  {"TWORESULTS", {}, "2 results"},
  {"WRONGTYPE", {}, "declared a result of integer but gave string"},
  {"LEAVEARGS", {5}, "1 argument(s) left unpopped"},
  {"WRONGPOP", {"text"}, "the argument is a string"},
  {"FAILING", {}, "deliberate failure"},
  {"BADPROPERTY", {}, "has no property \"NOPE\""},
}
for _, case in ipairs(cases) do
  local name, args, fragment = case[1], case[2], case[3]
  check.raises(function() return o[name](o, table.unpack(args)) end, fragment, name)
  -- The host is still sound after each: a good call works.
  check.eq(o:JOIN("a", "b"), "a+b", "a call after " .. name)
end

-- An object made by the call comes back as an object; others as integers.
local child = o:MAKECHILD()
check.truthy(kexhost.isobject(child), "a new object comes back as an object")
check.eq(child._H, 77, "its property")
check.eq(math.type(o:NUMBER()), "integer", "an existing object's handle comes back as an integer")
check.eq(o:NUMBER(), o.handle, "CurrentObject is the object the method runs on")

o:DESTROYSELF()
check.raises(function() return o:JOIN("a", "b") end, "destroyed", "a method after the library destroyed it")
print("testext_events: ok")
