-- kexhost.snapshot and kexhost.pixel: a window's picture written as PNG and read back, pixels of
-- a live window and of a file, and the errors of a wrong call; USER's snapshot action is queued.
local check = require("check")

-- The whole window of FORM (frame and caption included), then only its client area.
local whole = check.scratch("form.png")
check.eq(kexhost.snapshot(FORM, whole), whole, "snapshot returns the path")
local client = check.scratch("form-client.png")
kexhost.snapshot(FORM._H, client, true)
check.truthy(#check.read(whole) > #check.read(client), "the whole window is the larger picture")

-- The file shows what the live window shows, point for point.
for _, p in ipairs({ { 0, 0 }, { 12, 8 }, { 40, 60 }, { 100, 100 } }) do
  local r, g, b = kexhost.pixel(whole, p[1], p[2])
  local lr, lg, lb = kexhost.pixel(FORM, p[1], p[2])
  check.eq(string.format("%d %d %d", r, g, b), string.format("%d %d %d", lr, lg, lb),
           "pixel " .. p[1] .. "," .. p[2])
end
local cr, cg, cb = kexhost.pixel(client, 5, 5)
check.eq(string.format("%d %d %d", cr, cg, cb),
         string.format("%d %d %d", kexhost.pixel(FORM, 5, 5, true)), "client pixel")
for _, v in ipairs({ cr, cg, cb }) do
  check.truthy(math.type(v) == "integer" and v >= 0 and v <= 255, "channel in 0..255")
end
-- The caption bar is not the colour of the client area.
local tr, tg, tb = kexhost.pixel(whole, 40, 8)
check.truthy(tr ~= cr or tg ~= cg or tb ~= cb, "caption and client differ")

-- A table with the handle does as well as the object.
kexhost.snapshot({ _H = FORM._H }, check.scratch("table.png"))
check.eq(check.read(check.scratch("table.png")), check.read(whole), "same picture through a table")

-- Errors name the function and what was wrong.
check.raises(function() kexhost.snapshot(987654, check.scratch("x.png")) end, "987654 is not a window", "not a window")
check.raises(function() kexhost.snapshot({}, "x.png") end, "the object has no window", "no _H")
check.raises(function() kexhost.snapshot(true, "x.png") end, "a window handle or an object", "a boolean")
check.raises(function() kexhost.snapshot(FORM, check.scratch("no/such/dir/x.png")) end,
             "kexhost.snapshot: cannot write", "unwritable path")
check.truthy(io.open(check.scratch("no/such/dir/x.png")) == nil, "nothing written")
check.raises(function() kexhost.pixel(check.scratch("missing.png"), 0, 0) end, "cannot read the PNG file", "missing")
check.write(check.scratch("text.png"), "not a picture")
check.raises(function() kexhost.pixel(check.scratch("text.png"), 0, 0) end, "cannot read the PNG file", "not PNG")
check.raises(function() kexhost.pixel(whole, -1, 0) end, "is outside the", "negative x")
check.raises(function() kexhost.pixel(FORM, 0, 100000) end, "is outside the", "y past the end")
local it = KEXIT8NEW(check.data("measurement.it8"))
check.raises(function() kexhost.snapshot(it, "x.png") end, "is not a window", "an object without a window")
it:DESTROY()
check.raises(function() kexhost.snapshot(it, "x.png") end, "was destroyed", "a destroyed object")

-- USER: {"snapshot", path} pictures the modal in front. The colour library's message box for a
-- duplicate IT8 key is one.
local sheet = KEXIT8NEW(check.data("measurement.it8"))
sheet:SETPROP("SERIAL", "1")
local box = check.scratch("duplicate.png")
USER.messagebox("KEX 6.0", "OK", { { "snapshot", box } })
check.eq(sheet:SETPROP("SERIAL", "2"), 0, "a duplicate key is refused")
check.eq(USER.pending(), 0, "the box was answered")
check.truthy(USER.transcript():find('snapshot "' .. box .. '"', 1, true), "the snapshot is in the transcript")
local br, bg, bb = kexhost.pixel(box, 30, 8)
check.eq(string.format("%d %d %d", br, bg, bb), string.format("%d %d %d", kexhost.pixel(whole, 40, 8)),
         "the box has a caption bar like FORM's")
check.eq(string.format("%d %d %d", kexhost.pixel(box, 3, 30)), string.format("%d %d %d", cr, cg, cb),
         "and a face of the dialog colour")
sheet:DESTROY()
USER.reset()

-- The action is queued for dialogs, sheets, wizards and message boxes alike.
USER.dialog("PROPEDIT", { { "snapshot", check.scratch("propedit.png") }, { "press", "OK" } })
USER.messagebox("Aviso", "YES", { { "snapshot", check.scratch("box.png") } })
check.eq(USER.pending(), 2, "both queued")
check.raises(function() USER.dialog("X", { { "snapshot" } }) end, "string expected", "snapshot without a path")
USER.reset()
print("window pictures ok")
