-- Run by x11_presenter_test.sh on a private Xvfb display: FORM shown on the X screen, its picture
-- written for the comparison with the screen, then the person's input (from xdotool) recorded
-- until the window is closed.
-- arg[1]: the directory the test shares with this script.
local dir = assert(arg[1], "the shared directory")
local function write(name, text)
  local f = assert(io.open(dir .. "/" .. name .. ".tmp", "w"))
  f:write(text)
  f:close()
  assert(os.rename(dir .. "/" .. name .. ".tmp", dir .. "/" .. name))
end

assert(kexhost.presented(), "the X11 presenter shows the windows")
kexhost.showform(320, 200, "KEX presenter test")
-- Let the server map the window and send its Expose, then put what it asks for.
for _ = 1, 3 do
  kexhost.pump()
  os.execute("sleep 0.1")
end
kexhost.pump()
kexhost.snapshot(FORM, dir .. "/form.png", true)
kexhost.messages() -- what came before the test's input does not count
write("ready", "shown\n")

local closed = kexhost.run()
local lines = { "closed " .. tostring(closed) }
for _, m in ipairs(kexhost.messages()) do
  if m.msg ~= "WM_MOUSEMOVE" or m.keys ~= 0 then -- moves without a button are many and vary
    lines[#lines + 1] = string.format("%s %d %d %d %d", m.msg, m.x, m.y, m.keys, m.vk or m.delta or 0)
  end
end
write("messages", table.concat(lines, "\n") .. "\n")
