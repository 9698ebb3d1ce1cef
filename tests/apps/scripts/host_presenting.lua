-- kexhost.showform, pump, run, mouse, key and messages, headless (no presenter).
local check = require("check")

check.eq(kexhost.presented(), false, "tests run headless")
local h = kexhost.showform(200, 120, "Shown")
check.eq(h, FORM._H, "showform returns FORM's window")
-- The client area has the asked size; the whole window is larger by its frame and caption.
local client = check.scratch("client.png")
kexhost.snapshot(FORM, client, true)
local whole = check.scratch("whole.png")
kexhost.snapshot(FORM, whole)
check.truthy(pcall(kexhost.pixel, client, 199, 119), "199,119 is inside the client area")
check.raises(function() kexhost.pixel(client, 200, 0) end, "outside the 200 x 120 picture", "client width")
check.raises(function() kexhost.pixel(client, 0, 120) end, "outside the 200 x 120 picture", "client height")
check.truthy(pcall(kexhost.pixel, whole, 200, 120), "the frame is outside the client area")
check.eq(kexhost.messages()[1].msg, "WM_SIZE", "showing sized the window")

-- Input at client points, dispatched at once and recorded in order. The wheel reports the screen
-- point: the client point plus the client area's origin, which the click's screen point gives.
check.truthy(kexhost.mouse(FORM, "click", 10, 20) >= 2, "a click is two messages at least")
kexhost.mouse(FORM, "down", 30, 40, "shift")
kexhost.mouse(FORM, "move", 35, 45)
kexhost.mouse(FORM, "up", 35, 45)
kexhost.mouse(FORM, "wheeldown", 5, 5)
local wheel_x, wheel_y = 5 + 44, 5 + 62 -- FORM at the default place (40, 40): frame 4, caption 18
kexhost.key("A")
kexhost.key(0x1B, true)
local got = {}
for _, m in ipairs(kexhost.messages()) do
  got[#got + 1] = string.format("%s %d %d %d %d", m.msg, m.x, m.y, m.keys, m.vk or m.delta)
end
check.eq(table.concat(got, "; "), table.concat({
  "WM_LBUTTONDOWN 10 20 1 0", "WM_LBUTTONUP 10 20 0 0",
  "WM_LBUTTONDOWN 30 40 5 0", -- MK_LBUTTON | MK_SHIFT
  "WM_MOUSEMOVE 35 45 1 0", "WM_LBUTTONUP 35 45 0 0",
  string.format("WM_MOUSEWHEEL %d %d 0 -120", wheel_x, wheel_y), -- screen coordinates
  "WM_KEYDOWN 0 0 0 65", "WM_CHAR 0 0 0 97", "WM_KEYUP 0 0 0 65", "WM_KEYDOWN 0 0 0 27", "WM_CHAR 0 0 0 27",
}, "; "), "the messages FORM received")
check.eq(#kexhost.messages(), 0, "messages are taken once")
kexhost.key(0x1B, false)
check.eq(kexhost.pump(), 0, "nothing pending")

-- Headless, run() returns when nothing can arrive any more; FORM stays.
check.eq(kexhost.run(), false, "nothing can arrive")
check.truthy(kexhost.snapshot(FORM, check.scratch("after.png")), "FORM is still a window")

-- Bad calls name the function and what was wrong.
check.raises(function() kexhost.showform(0, 10) end, "kexhost.showform: 0 x 10 is not a window size", "zero")
check.raises(function() kexhost.showform(10, 20000) end, "is not a window size", "too tall")
check.raises(function() kexhost.mouse(FORM, "jump", 1, 1) end, "unknown action \"jump\"", "action")
check.raises(function() kexhost.mouse(FORM, "move", 1, 70000) end, "outside the coordinates", "far point")
check.raises(function() kexhost.mouse(987654, "move", 1, 1) end, "987654 is not a window", "no window")
check.raises(function() kexhost.key("ab") end, "is not one character", "two characters")
check.raises(function() kexhost.key(300) end, "300 is not a virtual-key code", "vk range")
