-- "MONITORPROFILER" on the simulated instrument (kex/kexcolorimeter.so beside the library, its
-- settings in colorimeter.ini of the configuration directory): the measuring screen's picture,
-- the profile written and stored with Calibrated and ColorMethod; then the visual path with the
-- instrument unplugged, and "CONFIGUREDLG"(FORM, 1) to MONITORPROPS.
local check = require("check")

local config = assert(os.getenv("KEX_CONFIG_DIR"))
local colour = assert(os.getenv("KEX_COLOR_DIR"))
local truth = check.scratch("truth.it8")
local function instrument(connected)
  check.write(config .. "/colorimeter.ini", table.concat({
    "[instrument]", "name=Script Meter", "connected=" .. connected,
    "[display]", "luminance=120", "black=0.3", "gamma=2.1,2.2,2.3", "noise=0.003", "seed=5",
    "[log]", "truth=" .. truth, "" }, "\n"))
end
local M = "/sys/dev/monitor/./"
KEXSYS:SETPROP("/sys/cms/Profilers/Monitor/Measurement", check.scratch("monitor.it8"))

-- A viewport's CONFIGURE on the uncalibrated monitor offers the wizard: Yes then Cancel leaves
-- the monitor as it was; Yes and the visual path to Finish calibrates it.
instrument(0)
local vp = KEXVIEWPORTNEW(FORM, 7, 0, 0, 0, 200, 150)
check.eq(KEXSYS:GETPROP(M .. "Calibrated"), "0", "uncalibrated at first")
USER.messagebox("Monitor", "YES")
USER.wizard("", { { "press", "Cancel" } })
vp:CONFIGURE(FORM)
check.eq(USER.pending(), 0, "the question and the wizard were shown")
check.eq(KEXSYS:GETPROP(M .. "Calibrated"), "0", "a cancelled wizard calibrates nothing")
USER.messagebox("Monitor", "YES")
USER.wizard("", { { "press", "Next" }, { "press", "Next" }, { "press", "Next" }, { "press", "Next" },
  { "press", "Next" }, { "press", "Next" }, { "press", "Finish" } })
vp:CONFIGURE(FORM)
check.eq(USER.pending(), 0, "the question and the wizard were shown again")
check.eq(KEXSYS:GETPROP(M .. "Calibrated"), "1", "the finished wizard calibrated the monitor")
vp:DESTROY()
KEXSYS:SETPROPINT(M .. "Calibrated", 0)

-- The colorimeter path.
instrument(1)
local measuring = check.scratch("measuring.png")
USER.wizard("", { { "press", "Next" }, { "click", 1106 }, { "click", 5030 }, { "press", "Next" }, { "press", "Finish" } })
USER.dialog("KEXSCPRF", { { "click", 130 } }) -- the sensor calibration
USER.dialog("KEXSCPRF", { { "snapshot", measuring }, { "click", 130 } }) -- the measuring patch
check.eq(KEXSYS:MONITORPROFILER(FORM), 1, "finished")
check.eq(USER.pending(), 0, "everything answered")
local profile = KEXSYS:GETPROP(M .. "Profile")
check.truthy(profile:find(colour, 1, true) == 1 and profile:match("/M%d%d%d%d%d%d%d%d%.icm$"), "the dated profile " .. profile)
check.truthy(check.read(profile):sub(37, 40) == "acsp", "an ICC profile")
check.eq(KEXSYS:GETPROP(M .. "Calibrated"), "1", "calibrated")
check.eq(KEXSYS:GETPROP(M .. "ColorMethod"), "1", "by the profile")
local sheet = check.read(check.scratch("monitor.it8"))
check.truthy(sheet:find("LCMS_MEASUREMENT", 1, true) and sheet:find("NUMBER_OF_SETS\t27", 1, true) or sheet:find("NUMBER_OF_SETS 27", 1, true),
  "27 patches measured")
check.truthy(check.read(truth):find("NUMBER_OF_SETS 27", 1, true), "27 readings in the truth log")
-- The measuring patch is white (192 x 96 at zoom 6, centred, three eighths down) on black.
check.eq(string.format("%d %d %d", kexhost.pixel(measuring, 960, 477)), "255 255 255", "the patch")
check.eq(string.format("%d %d %d", kexhost.pixel(measuring, 300, 100)), "0 0 0", "the black screen")

-- A second run the same day never overwrites the first profile.
USER.wizard("", { { "press", "Next" }, { "click", 5030 }, { "press", "Next" }, { "press", "Finish" } })
USER.dialog("KEXSCPRF", { { "click", 130 } })
USER.dialog("KEXSCPRF", { { "click", 130 } })
check.eq(KEXSYS:MONITORPROFILER(FORM), 1, "finished again")
check.truthy(KEXSYS:GETPROP(M .. "Profile"):match("%-2%.icm$"), "the next free name")

-- Without an instrument: the visual path; the gamma adjusted on the screen.
instrument(0)
KEXSYS:SETPROPINT(M .. "ColorMethod", 2)
USER.wizard("", { { "press", "Next" }, { "press", "Next" }, { "press", "Next" }, { "press", "Next" },
  { "click", 5030 }, { "press", "Next" }, { "press", "Next" }, { "press", "Finish" } })
USER.dialog("KEXSCPRF", { { "trackbar", 120, 41 }, { "click", 130 } })
check.eq(KEXSYS:MONITORPROFILER(FORM), 1, "visual path finished")
check.eq(tonumber(KEXSYS:GETPROP(M .. "Gamma/red")), 2.202, "the gamma of position 41")
check.eq(KEXSYS:GETPROP(M .. "ColorMethod"), "2", "the user calibration")

-- The monitor page of the configuration sheet, and its "Advanced" button to MONITORPROPS.
USER.sheet("Imaging options", { { "click", 240 }, { "press", "Cancel" } })
USER.dialog("MONITORPROPS", { { "click", 104 }, { "press", "OK" } })
check.eq(KEXSYS:CONFIGUREDLG(FORM, 1), 0, "the sheet cancelled")
check.eq(USER.pending(), 0, "the monitor page and MONITORPROPS were shown")
check.eq(KEXSYS:GETPROP(M .. "ColorMethod"), "1", "MONITORPROPS chose the ICC profile")
print("MONITORPROFILER ok")
