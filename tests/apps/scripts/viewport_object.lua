-- The viewport object of KEXVIEWPORTNEW in a shown FORM, headless: its methods and events, the
-- picture it shows, popup menus answered by USER, saving, and what happens without KEXSYS.
local check = require("check")
local tiffgen = require("tiffgen")

local red, green, blue = { 200, 30, 30 }, { 30, 200, 30 }, { 30, 30, 200 }
local file = tiffgen.write(check.scratch("three.tif"), {
  { width = 64, height = 48, colour = red, patch = { x = 0, y = 0, w = 16, h = 12, colour = { 250, 250, 250 } } },
  { width = 64, height = 48, colour = green },
  { width = 64, height = 48, colour = blue },
})

kexhost.showform(640, 480, "Viewport")
-- Untagged pages are shown as they are: nothing converts them.
KEXSYS:SETPROPINT("/sys/desktop/autoadjust", 1)

local events = {}
local vp = KEXVIEWPORTNEW(FORM, 7, 0, 0, 0, 640, 480)
check.truthy(kexhost.isobject(vp), "KEXVIEWPORTNEW gives an object")
check.eq(math.type(vp._H), "integer", "_H holds the window")
check.eq(table.concat(kexhost.methods(vp), " "),
  "CREATE DESTROY RESIZE MOVE OPEN CLEAR ADD SAVE SAVESELECTED PRINT CONFIGURE SELECTAPPLIER "
    .. "COMMANDAPPLIER APPLIERPROPERTIES COLORIMETRY GETPROP SETPROP WMENTERSIZEMOVE WMEXITSIZEMOVE",
  "the nineteen methods in order")
check.eq(kexhost.show(vp), false, "a viewport is made hidden; the host shows it")
vp.WMCOMMAND = function(self, id, first, packed)
  events[#events + 1] = string.format("%d:%d:%d", id, first, packed)
end

check.eq(vp:OPEN(check.scratch("none*.tif")), 0, "OPEN of no match")
check.eq(vp:OPEN(file), 3, "OPEN lists three pages")
local seen = table.concat(events, " ")
check.truthy(seen:find("7:10:1", 1, true), "page loaded: untagged RGB, not managed (" .. seen .. ")")
check.truthy(seen:find("7:9:1", 1, true), "the zoom tool was selected (" .. seen .. ")")

-- The picture: the strip on the left, the splitter bar at 150 (black, white, light grey), the page
-- fitted into the viewer (484 x 480 beside the bar) and centred, its white patch at the top left.
kexhost.pump()
local shot = kexhost.snapshot(FORM, check.scratch("viewport.png"), true)
local function rgb(x, y) local r, g, b = kexhost.pixel(shot, x, y) return string.format("%d,%d,%d", r, g, b) end
check.eq(rgb(150, 240), "0,0,0", "the bar's black line")
check.eq(rgb(151, 240), "255,255,255", "the bar's white line")
check.eq(rgb(153, 240), "192,192,192", "the bar's face")
local function near(x, y, c, what)
  local r, g, b = kexhost.pixel(shot, x, y)
  check.truthy(math.abs(r - c[1]) <= 1 and math.abs(g - c[2]) <= 1 and math.abs(b - c[3]) <= 1,
    string.format("%s: %d,%d,%d at %d,%d", what, r, g, b, x, y))
end
-- Fit: zoom min(484 / 64, 480 / 48) = 7.5625; the page is 484 x 363 from y = 58.
near(156 + 242, 240, red, "the page's middle")
near(156 + 40, 58 + 30, { 250, 250, 250 }, "the patch at its fitted place")
near(156 + 140, 58 + 30, red, "beside the patch")

-- The zoom tool's menu: 100 % (natural size) puts the page's bottom-left corner there.
USER.menu("ZOOMPOPUP", 1020)
kexhost.mouse(vp, "rightclick", 300, 200)
kexhost.pump()
shot = kexhost.snapshot(FORM, check.scratch("natural.png"), true)
near(156 + 40, 479 - 5, red, "natural size: the page at the bottom left")
near(156 + 5, 479 - 40, { 250, 250, 250 }, "natural size: the patch, 16 x 12 at the page's top left")
check.truthy(rgb(156 + 300, 100) ~= "200,30,30", "natural size: nothing of the page far right")

-- The browser's menu, "&Properties" (1205): dialog 112 makes the thumbnails Small (63 x 82).
local function thumb_height(png)
  -- Rows of the strip's column x = 48 that are not the strip's background, before the first gap.
  local bg = table.concat({ kexhost.pixel(png, 140, 470) }, ",")
  local first, last
  for y = 0, 479 do
    local p = table.concat({ kexhost.pixel(png, 48, y) }, ",")
    if p ~= bg then
      first = first or y
      last = y
    elseif first then
      break
    end
  end
  return first and (last - first + 1) or 0
end
local before = thumb_height(kexhost.snapshot(FORM, check.scratch("strip-before.png"), true))
USER.menu("THUMBMENU", 1205)
USER.dialog("#112", { { "click", 1011 }, { "press", "OK" } })
kexhost.mouse(vp, "rightclick", 48, 40)
kexhost.pump()
check.eq(USER.pending(), 0, "the browser's menu and dialog 112 were shown")
check.eq(KEXSYS:GETPROP("/sys/thumbnails/iconsize/x") .. "x" .. KEXSYS:GETPROP("/sys/thumbnails/iconsize/y"),
  "63x82", "Small stored")
local after = thumb_height(kexhost.snapshot(FORM, check.scratch("strip-after.png"), true))
check.truthy(after > 0 and after < before, string.format("the thumbnails shrank (%d -> %d rows)", before, after))

-- A drag in the strip: the first page dropped onto the third moves there (green, blue, red).
local function strip_order(png)
  -- The thumbnails down the strip's column x = 48, each as its colour (a selected one is drawn
  -- blended every other row) and its middle row.
  local order, spans = {}, {}
  local names = { { "red", red }, { "green", green }, { "blue", blue } }
  local function which(y)
    local r, g, b = kexhost.pixel(png, 48, y)
    for _, n in ipairs(names) do
      local c = n[2]
      if math.abs(r - c[1]) <= 12 and math.abs(g - c[2]) <= 12 and math.abs(b - c[3]) <= 12 then return n[1] end
    end
  end
  for y = 0, 479 do
    local name = which(y)
    if name and name ~= order[#order] then
      order[#order + 1] = name
      spans[#spans + 1] = { y, y }
    elseif name then
      spans[#spans][2] = y
    end
  end
  local middles = {}
  for i, s in ipairs(spans) do middles[i] = (s[1] + s[2]) // 2 end
  return table.concat(order, " "), middles
end
local listed, middles = strip_order(kexhost.snapshot(FORM, check.scratch("strip-listed.png"), true))
check.eq(listed, "red green blue", "the strip lists the pages in order")
kexhost.mouse(vp, "down", 48, middles[1])
kexhost.mouse(vp, "move", 60, middles[1] + 3)
kexhost.mouse(vp, "move", 48, middles[3])
kexhost.mouse(vp, "up", 48, middles[3])
kexhost.pump()
check.eq((strip_order(kexhost.snapshot(FORM, check.scratch("strip-dragged.png"), true))), "green blue red",
  "the dragged page moved onto the third place")

-- Layout 1 puts the strip along the bottom at the next OPEN: the bar's rows 329 to 336 (150 from
-- the bottom), white at its top, the 0x7F7F7F line at its bottom - 2, light grey between; its
-- black bottom line lies under the browser, which begins at 336.
KEXSYS:SETPROPINT("/sys/thumbnails/Layout", 1)
check.eq(vp:OPEN(file), 3, "OPEN again with the strip below")
kexhost.pump()
shot = kexhost.snapshot(FORM, check.scratch("strip-below.png"), true)
check.eq(rgb(300, 329), "255,255,255", "the bar's white line, below")
check.truthy(rgb(300, 328) ~= "255,255,255", "the bar begins at row 329")
check.eq(rgb(300, 331), "192,192,192", "the bar's face, below")
check.eq(rgb(300, 335), "127,127,127", "the bar's 0x7F7F7F line, below")
check.truthy(rgb(300, 336) ~= "0,0,0", "the browser covers the bar's last row")
KEXSYS:SETPROPINT("/sys/thumbnails/Layout", 2)

-- Properties and their limits.
vp:SETPROP("/sys/desktop/autoadjust", "0")
check.eq(vp:GETPROP("/sys/desktop/autoadjust"), "0", "GETPROP of SETPROP")
check.eq(KEXSYS:GETPROP("/sys/desktop/autoadjust"), "0", "one tree with the system object")
check.raises(function() vp:GETPROP(string.rep("a", 4096)) end, "at most 4095", "GETPROP path of 4096")
check.raises(function() vp:SETPROP("/sys/desktop/autoadjust", string.rep("1", 4096)) end, "at most 4095",
  "SETPROP value of 4096")
check.eq(vp:GETPROP("/sys/no/such"), "", "GETPROP of no property: empty, reported by the window")

-- Events: tools (9) and commands; none for control identifier 0.
events = {}
vp:SELECTAPPLIER(0)
check.eq(table.concat(events, " "), "7:9:0", "SELECTAPPLIER 0 fires 9 with the index")
local quiet = KEXVIEWPORTNEW(FORM, 0, 0x1000 + 2, 30, 20, 100, 80)
kexhost.show(quiet)
local fired = false
quiet.WMCOMMAND = function() fired = true end
check.eq(quiet:OPEN(file), 0, "a viewport without browser lists nothing")
quiet:SELECTAPPLIER(1)
check.eq(fired, false, "control identifier 0 fires nothing")

-- RESIZE keeps the position: the border of the second viewport stays at x = 30 (the first one,
-- made earlier and so on top, is hidden meanwhile).
kexhost.show(vp, false)
quiet:RESIZE(200, 150, 1)
kexhost.pump()
shot = kexhost.snapshot(FORM, check.scratch("resized.png"), true)
check.eq(rgb(30, 100), rgb(30 + 199, 100), "both border columns of the resized viewport")
check.eq(rgb(30 + 100, 20), rgb(30 + 100, 20 + 149), "both border rows of the resized viewport")
check.truthy(rgb(29, 100) ~= rgb(30, 100), "the border begins at x = 30")
quiet:MOVE(40, 20, 1)
quiet:DESTROY()
kexhost.show(vp)

-- CONFIGURE of an uncalibrated monitor asks; No leaves everything as it was.
USER.messagebox("Monitor", "NO")
vp:CONFIGURE(FORM)
check.eq(USER.pending(), 0, "the Monitor question was asked")
-- Yes runs the monitor profiling wizard: cancelled, the monitor stays uncalibrated.
USER.messagebox("Monitor", "YES")
USER.wizard("", { { "press", "Cancel" } })
vp:CONFIGURE(FORM)
check.eq(USER.pending(), 0, "the question and the wizard were shown")
check.eq(KEXSYS:GETPROP("/sys/dev/monitor/./Calibrated"), "0", "a cancelled wizard calibrates nothing")
-- Finished (the visual path: the simulated instrument unplugged), the monitor is calibrated and
-- the viewport configured with it, so that the next CONFIGURE asks nothing.
check.write(assert(os.getenv("KEX_CONFIG_DIR")) .. "/colorimeter.ini", "[instrument]\nconnected=0\n")
USER.messagebox("Monitor", "YES")
USER.wizard("", { { "press", "Next" }, { "press", "Next" }, { "press", "Next" }, { "press", "Next" },
  { "click", 5030 }, { "press", "Next" }, { "press", "Next" }, { "press", "Finish" } })
USER.dialog("KEXSCPRF", { { "click", 130 } })
vp:CONFIGURE(FORM)
check.eq(USER.pending(), 0, "the question, the wizard and its screen were shown")
check.eq(KEXSYS:GETPROP("/sys/dev/monitor/./Calibrated"), "1", "the finished wizard calibrated the monitor")
vp:CONFIGURE(FORM)
check.eq(USER.pending(), 0, "a calibrated monitor is not questioned")

-- PRINT: the pages through the printing layer's page print, on the file printer "KEX PDF"
-- (its documents go to ~/PDF, the test's own home).
USER.print("", "KEX PDF", 1, 3, 1)
vp:PRINT("Viewport")
check.eq(USER.pending(), 0, "the print dialog was shown")
local pdf = check.read((os.getenv("KEX_PRINT_DIR") or (assert(os.getenv("HOME")) .. "/PDF")) .. "/Viewport-1.pdf")
check.truthy(pdf and pdf:sub(1, 5) == "%PDF-", "the document was printed to a PDF file")
check.eq(select(2, pdf:gsub("/Type%s*/Page[^s]", "")), 3, "three pages printed")

-- SAVE writes the three pages into one file, read back by another viewport.
local saved = check.scratch("saved.tif")
vp:SAVE(saved)
local other = KEXVIEWPORTNEW(FORM, 9, 0, 0, 0, 320, 240)
check.eq(other:OPEN(saved), 3, "SAVE wrote three pages")

-- Without the system object there is nothing to make a viewport on; its DESTROY takes the
-- live viewports first.
KEXSYS:DESTROY()
check.eq(vp:OPEN(file), 0, "the viewport went with the system object")
check.raises(function() return KEXVIEWPORTNEW(FORM, 1, 0, 0, 0, 10, 10) end, "no system object",
  "KEXVIEWPORTNEW after KEXSYS:DESTROY")
print("viewport_object: ok")
