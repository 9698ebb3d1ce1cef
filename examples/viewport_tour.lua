-- A tour of the viewport: a window that opens, shows, zooms, pans, annotates and saves images.
--
--   kexhost examples/viewport_tour.lua [IMAGE]
--
-- Without an image it opens examples/data/tour-pyramid.tif (768 x 512, JPEG tiles, four
-- resolution levels). Headless (`make demo`, KEX_HEADLESS=1) it writes its pictures to the demo
-- directory ($KEX_DEMO_DIR, else the current directory); on a display it also shows the window
-- until you close it.
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
local image = ... or (here .. "/data/tour-pyramid.tif")
local dir = os.getenv("KEX_DEMO_DIR") or "."
local function picture(name)
  kexhost.pump()
  local path = kexhost.snapshot(FORM, dir .. "/" .. name, true)
  print("wrote " .. path)
  return path
end

-- A form with a viewport filling it; the viewport reports what the user does as WMCOMMAND.
kexhost.showform(900, 600, "Viewport tour")
local vp = KEXVIEWPORTNEW(FORM, 1, 0, 0, 0, 900, 600)
assert(vp ~= -1, "no viewport")
kexhost.show(vp)
vp.WMCOMMAND = function(self, id, event, packed)
  if event == 10 then print(string.format("page loaded (untagged %d, managed %d)", packed & 0xFF, packed >> 8))
  elseif event == 9 then print("tool " .. packed) end
end

-- Open the image twice, so that the thumbnail strip shows (two pages are listed).
KEXSYS:SETPROPINT("/sys/desktop/autoadjust", 1)
print("pages: " .. vp:OPEN(image))
print("pages: " .. vp:ADD(image))
picture("tour-fitted.png")

-- The zoom tool's popup menu, answered by the script: 100 %, then a click zooms in by 0.1.
vp:SETPROP("/sys/desktop/autoadjust", "0")
USER.menu("ZOOMPOPUP", 1020)
kexhost.mouse(vp, "rightclick", 500, 300)
picture("tour-natural.png")

-- The hand tool pans by dragging.
vp:SELECTAPPLIER(0)
kexhost.mouse(vp, "down", 400, 400)
kexhost.mouse(vp, "move", 450, 350)
kexhost.mouse(vp, "up", 500, 300)
picture("tour-panned.png")

-- The markup tool draws a rectangle annotation (command 2: draw mode, rectangles).
vp:SELECTAPPLIER(2)
vp:COMMANDAPPLIER(2)
kexhost.mouse(vp, "down", 300, 200)
kexhost.mouse(vp, "move", 400, 260)
kexhost.mouse(vp, "up", 420, 280)
picture("tour-annotated.png")

-- Both listed pages saved into one TIFF file.
local saved = dir .. "/tour-saved.tif"
vp:SAVE(saved)
print("saved " .. saved)

if kexhost.presented() then
  print("close the window to end the tour")
  kexhost.run()
end
vp:DESTROY()
print("view it yourself: kex view " .. image)
