-- Calibrates the monitor with the simulated colorimeter: "MONITORPROFILER" measures the extended
-- patch set on the calibration screen, the engine builds the display profile, and the profile
-- checker compares it with the instrument's truth log (what the display really showed, without
-- the instrument's noise).
--
--   kexhost examples/calibrate_monitor.lua
--
-- The simulated instrument (kex/kexcolorimeter.so beside the library) reads colorimeter.ini in
-- the configuration directory; this script writes one for a display of sRGB-like primaries, D65,
-- 120 cd/m², gammas 2.1 / 2.2 / 2.3 with offsets and 0.3 % noise. The instrument keeps two logs
-- of what the display really showed: truth.it8 relative to the display white (adapted to D50) and
-- truth-absolute.it8 as the instrument reads, in cd/m². "PROFILECHECKER" works by absolute
-- colorimetry, so the absolute log is its reference. The error map is drawn by `kex check
-- --intent relative` against the white-relative log, whose rows (numbered in reading order) are
-- first given the patch names of the measurement (truth-named.it8). The script leaves
-- calibration-screen.png (the measuring patch on the screen), monitor.it8 (the measurements),
-- the logs, monitor-errors.it8 (the checker's report) and, when the kex tool is found beside
-- kexhost, monitor-errors.png (the error map) in $KEX_DEMO_DIR or the current directory.
if not KEXSYS then
  print("this library has no system object")
  return
end
local out = os.getenv("KEX_DEMO_DIR") or "."
local config = os.getenv("KEX_CONFIG_DIR") or ((os.getenv("HOME") or ".") .. "/.config/kex")
local ini = config .. "/colorimeter.ini"
local truth = out .. "/truth.it8"
local absolute = out .. "/truth-absolute.it8"
local f = assert(io.open(ini, "w"))
f:write(table.concat({ "[instrument]", "name=Demo Meter", "[display]", "red=0.64,0.33",
  "green=0.30,0.60", "blue=0.15,0.06", "white=0.3127,0.3290", "luminance=120", "black=0.3",
  "gain=0.98,1.0,0.97", "offset=0.02,0.0,0.03", "gamma=2.1,2.2,2.3", "noise=0.003", "seed=3",
  "[log]", "truth=" .. truth, "absolute=" .. absolute, "" }, "\n"))
f:close()

local measurement = out .. "/monitor.it8"
KEXSYS:SETPROP("/sys/cms/Profilers/Monitor/Measurement", measurement)
-- The wizard's answers: Next on the welcome page; on the colorimeter page LCD, the extended set
-- and Calibrate; OK on the sensor notice and on the measuring screen; Next; Finish.
USER.wizard("", { { "press", "Next" }, { "click", 1106 }, { "check", 1050, true }, { "click", 5030 },
  { "press", "Next" }, { "press", "Finish" } })
USER.dialog("KEXSCPRF", { { "click", 130 } })
USER.dialog("KEXSCPRF", { { "snapshot", out .. "/calibration-screen.png" }, { "click", 130 } })
if KEXSYS:MONITORPROFILER(FORM) ~= 1 then
  error("the wizard did not finish")
end
local profile = KEXSYS:GETPROP("/sys/dev/monitor/./Profile")
print("monitor profile: " .. profile)
print("calibrated: " .. KEXSYS:GETPROP("/sys/dev/monitor/./Calibrated") ..
  ", colour method: " .. KEXSYS:GETPROP("/sys/dev/monitor/./ColorMethod"))

-- The absolute log holds each reading's RGB and the colour the display showed: the measurement
-- and the reference of a check.
local report = out .. "/monitor-errors.it8"
if KEXSYS:PROFILECHECKER(profile, absolute, absolute, report) ~= 1 then
  error("the checker could not check " .. profile)
end
local it8 = KEXIT8NEW(report)
local mean, max = tonumber(it8:GETPROP("MEAN_DE")), tonumber(it8:GETPROP("MAX_DE"))
print(string.format("checked %s patches: dE76 mean %.2f max %.2f", it8:GETPROP("NUMBER_OF_SETS"), mean, max))
it8:DESTROY()
if mean > 1.0 then
  error(string.format("the profile does not match the display (dE76 mean %.2f)", mean))
end
-- The white-relative log with the patch names: its rows follow the readings, which follow the
-- measurement's patches; a row whose RGB is not its patch's stops the script.
local function named_truth(target)
  local sheet = KEXIT8NEW(measurement)
  local lines, row, inside = {}, 0, false
  for line in io.lines(truth) do
    if line:match("^END_DATA") then
      inside = false
    elseif inside then
      local rest = line:match("^%S+(.*)$")
      local r, g, b = rest:match("^%s+(%S+)%s+(%S+)%s+(%S+)")
      if tonumber(r) ~= tonumber(sheet:GETDATASETBYPOS(1, row)) or tonumber(g) ~= tonumber(sheet:GETDATASETBYPOS(2, row))
        or tonumber(b) ~= tonumber(sheet:GETDATASETBYPOS(3, row)) then
        error(string.format("the truth log's row %d is not the patch %s", row + 1, sheet:GETPATCHNAME(row)))
      end
      line = sheet:GETPATCHNAME(row) .. rest
      row = row + 1
    elseif line:match("^BEGIN_DATA$") then
      inside = true
    end
    lines[#lines + 1] = line
  end
  local count = tonumber(sheet:GETPROP("NUMBER_OF_SETS"))
  sheet:DESTROY()
  if row ~= count then
    error(string.format("the truth log holds %d readings for %d patches", row, count))
  end
  local f = assert(io.open(target, "w"))
  f:write(table.concat(lines, "\n"), "\n")
  f:close()
end

-- The error map through `kex check --picture`, with the kex tool beside kexhost.
local first = -1
while arg and arg[first - 1] do first = first - 1 end
local kex = arg and arg[first] and arg[first]:match("^(.*)/[^/]*$")
if kex then
  kex = kex .. "/kex"
  local p = io.open(kex, "rb")
  if p then
    p:close()
    local named = out .. "/truth-named.it8"
    named_truth(named)
    os.execute(string.format(
      "%q check --intent relative --profile %q --measurement %q --reference %q --report %q --picture %q",
      kex, profile, named, named, out .. "/monitor-errors-map.it8", out .. "/monitor-errors.png"))
  end
end
print("calibration-screen.png and the checker's report are in " .. out)
