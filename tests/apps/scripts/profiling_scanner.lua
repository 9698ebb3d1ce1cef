-- The scanner's road in a script: INITTWAIN and CAPTURE of the virtual scanner's chart, the page
-- in a viewport, the patch picker through the viewport object (SELECTAPPLIER 3, COMMANDAPPLIER 0
-- answered in PICKERDLG, APPLIERPROPERTIES for the template dialog, COMMANDAPPLIER 1 for the
-- profiler), SCANNERPROFILER on the picked sheet and PROFILECHECKER on the profile it built;
-- pictures checked by their pixels.
local check = require("check")

local data = assert(os.getenv("KEX_TEST_DATA")) .. "/../../../examples/data"
local template, reference = data .. "/synthetic-target.itx", data .. "/synthetic-target.it8"
check.truthy(io.open(template, "rb"), "the chart's template")

-- Whether a colour shows in the picture within `reach` pixels of (x, y).
local function shows(png, x, y, colour, reach)
  for dy = -reach, reach do
    for dx = -reach, reach do
      local r, g, b = kexhost.pixel(png, x + dx, y + dy)
      if r == colour[1] and g == colour[2] and b == colour[3] then return true end
    end
  end
  return false
end
local outline, patchline = { 255, 255, 128 }, { 128, 0, 129 }

-- The scan: a page of 480 x 640 from the virtual scanner (explored by its wizard first).
local config = assert(os.getenv("KEX_CONFIG_DIR"))
check.write(config .. "/twain-sources.ini", table.concat({
  "[Chart]", "ProductName=KEX Chart Scanner", "Base=KEX Virtual Scanner", "Width=480", "Height=640", "",
}, "\n"))
check.eq(KEXSYS:INITTWAIN(FORM), 1, "INITTWAIN")
USER.sheet("Imaging options", { { "click", 230 }, { "press", "OK" } })
USER.wizard("#6000", { { "press", "Next" }, { "click", 6250 }, { "press", "Next" }, { "click", 6270 },
  { "press", "Finish" } })
check.eq(KEXSYS:CONFIGUREDLG(FORM, 4), 1, "the scanner explored")
local scan = check.scratch("chart.tif")
USER.dialog("KEXVSOURCE", { { "press", "OK" } })
check.eq(KEXSYS:CAPTURE(scan), 1, "CAPTURE")

-- The page in a viewport: one page shows no thumbnail strip, so it is fitted into 640 x 480, 360 x
-- 480 from x = 140.
kexhost.showform(640, 480, "Picker")
local vp = KEXVIEWPORTNEW(FORM, 7, 0, 0, 0, 640, 480)
check.truthy(kexhost.isobject(vp), "the viewport")
kexhost.show(vp)
check.eq(vp:OPEN(scan), 1, "the scan opened")

-- The picker's first grid (a tenth in from each side) lies over the chart as it is.
local measurement = check.scratch("picked.it8")
KEXSYS:SETPROP("/sys/cms/Profilers/Input/Measurement", measurement)
KEXSYS:SETPROP("/sys/cms/Profilers/Input/Picker/Selected", template)
KEXSYS:SETPROPINT("/sys/cms/Profilers/Input/Picker/SafeFrame", 50)
vp:SELECTAPPLIER(3)
kexhost.pump()
local view = kexhost.snapshot(FORM, check.scratch("grid.png"), true)
-- Image (48, 64) and (432, 576) at zoom 0.75: the grid's top-left and bottom-right corners.
check.truthy(shows(view, 140 + 36, 48, outline, 2), "the grid's outline at its top-left corner")
check.truthy(shows(view, 140 + 324, 432, outline, 2), "the grid's outline at its bottom-right corner")
check.truthy(shows(view, 140 + 180, 240, patchline, 6), "patch outlines inside the grid")

-- The take: PICKERDLG's figures and verdict, then "OK - Take" writes the sheet.
local figures = check.scratch("pickerdlg.png")
USER.dialog("PICKERDLG", { { "snapshot", figures }, { "press", "OK" } })
vp:COMMANDAPPLIER(0)
check.eq(USER.pending(), 0, "PICKERDLG was shown")
check.truthy(#check.read(figures) > 1000, "a picture of PICKERDLG")
local transcript = USER.transcript()
check.truthy(transcript:find('dialog PICKERDLG "Patch statistics"', 1, true), "PICKERDLG in the transcript")
local r, g, b = kexhost.pixel(figures, 355, 295)
check.truthy(r and g and b, "PICKERDLG's picture is the dialog's size")
local sheet = KEXIT8NEW(measurement)
check.eq(sheet:GETPROP("NUMBER_OF_SETS"), "290", "every patch of the chart")
check.eq(sheet:GETPROP("MODEL"), "chart.tif", "the sheet's model is the image's name")
local fields = sheet:GETDATAFORMAT()
check.truthy(fields:find("RGB_R", 1, true), "an RGB measurement set (" .. fields .. ")")
sheet:DESTROY()

-- The template dialog from the viewport: a new safe frame, shown in its preview and stored.
local dialog = check.scratch("template-dialog.png")
USER.dialog("#10070", { { "settext", 460, "40" }, { "snapshot", dialog }, { "press", "OK" } })
vp:APPLIERPROPERTIES()
check.eq(USER.pending(), 0, "the template dialog was shown")
check.eq(KEXSYS:GETPROP("/sys/cms/Profilers/Input/Picker/SafeFrame"), "40", "the safe frame stored")
check.eq(KEXSYS:GETPROP("/sys/cms/Profilers/Input/Picker/Selected"), template, "the template kept")
local seen = false
for y = 40, 300, 2 do
  for x = 10, 220, 2 do
    if shows(dialog, x, y, outline, 0) then seen = true break end
  end
  if seen then break end
end
check.truthy(seen, "the preview shows the grid's outline")

-- SCANNERPROFILER on the picked sheet, with a colorimetric preset naming the profile (a bare
-- name: it goes into the colour directory).
local presets = check.scratch("presets")
os.execute("mkdir -p '" .. presets .. "'")
check.write(presets .. "/relative.itt", table.concat({ "PRESET", 'KEYWORD "ICCPROFILE"',
  'DESCRIPTOR "Colorimetric"', 'INTENT "RELATIVE"', 'ICCPROFILE "chain.icc"', "" }, "\n"))
KEXSYS:SETPROP("/sys/cms/Profilers/Input/Preset", presets .. "/relative.itt")
KEXSYS:SETPROP("/sys/cms/Profilers/Input/Targets/Selected", reference)
USER.dialog("PROFILER", { { "press", "OK" } })
USER.messagebox("Success", "No")
check.eq(KEXSYS:SCANNERPROFILER(FORM), 1, "SCANNERPROFILER")
check.eq(USER.pending(), 0, "the profiler and its question were answered")
local profile = KEXSYS:GETPROP("/sys/cms/Profilers/Input/LastFilename")
check.eq(profile, assert(os.getenv("KEX_COLOR_DIR")) .. "/chain.icc", "the profile written")
check.truthy(#check.read(profile) > 1000, "an ICC profile")
check.eq(KEXSYS:GETPROP("/sys/cms/definput/rgb") == profile, false, "No keeps the default input")

-- PROFILECHECKER: the profile against the chart it was built from.
local report = check.scratch("report.it8")
check.eq(KEXSYS:PROFILECHECKER(profile, measurement, reference, report), 1, "PROFILECHECKER")
local errors = KEXIT8NEW(report)
check.eq(errors:GETPROP("NUMBER_OF_SETS"), "290", "every patch checked")
local mean, max = tonumber(errors:GETPROP("MEAN_DE")), tonumber(errors:GETPROP("MAX_DE"))
check.truthy(mean and mean < 0.6, "mean dE76 below 0.6: " .. tostring(mean))
check.truthy(max and max < 3.0, "max dE76 below 3: " .. tostring(max))
errors:DESTROY()
-- The picker tool's second command opens the same profiler; cancelled, it builds nothing.
local before = check.read(profile)
USER.dialog("PROFILER", { { "press", "Cancel" } })
vp:COMMANDAPPLIER(1)
check.eq(USER.pending(), 0, "COMMANDAPPLIER 1 showed the profiler")
check.truthy(USER.transcript():find('dialog PROFILER "Color Profiler"', 1, true), "the profiler's dialog")
check.eq(check.read(profile), before, "a cancelled profiler leaves the profile")
print(string.format("scanner chain ok: 290 patches, dE76 mean %.2f max %.2f", mean, max))
