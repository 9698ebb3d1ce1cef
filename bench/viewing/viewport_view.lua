-- What viewport-vs-vips.sh times through headless kexhost: a 1000 x 1000 viewport opens FILE
-- and paints its first frame (fitted, from the nearest pyramid level); with "natural" the
-- viewport does not fit the page (autoadjust 0), so that its first frame shows the page's
-- bottom-left corner at natural size, and one hand-tool drag then brings the 1000 x 1000 area in
-- the middle of the page into view.
-- With a third argument it writes the picture there (PNG) for the script to compare.
--
--   kexhost viewport_view.lua FILE first|natural WIDTH HEIGHT [OUT.png]
local file, mode, width, height, out = ...
width, height = tonumber(width), tonumber(height)
assert(file and (mode == "first" or mode == "natural") and width and height,
  "usage: viewport_view.lua FILE first|natural WIDTH HEIGHT [OUT.png]")
local side = 1000
kexhost.showform(side, side, "bench")
local vp = KEXVIEWPORTNEW(FORM, 1, 0, 0, 0, side, side)
assert(vp ~= -1, "no viewport")
kexhost.show(vp)
KEXSYS:SETPROPINT("/sys/desktop/autoadjust", mode == "natural" and 0 or 1)
assert(vp:OPEN(file) >= 1, "not an image: " .. file)
kexhost.pump()
if mode == "natural" then
  -- The page's middle is width / 2 - side / 2 to the right of the view and as far above it.
  vp:SELECTAPPLIER(0)
  local dx, dy = width // 2 - side // 2, height // 2 - side // 2
  kexhost.mouse(vp, "down", side - 1, 0)
  kexhost.mouse(vp, "move", side - 1 - dx, dy)
  kexhost.mouse(vp, "up", side - 1 - dx, dy)
  kexhost.pump()
end
if out then kexhost.snapshot(FORM, out, true) end
vp:DESTROY()
