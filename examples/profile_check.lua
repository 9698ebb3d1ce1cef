-- Checks a scanner profile against the target it was built from and prints the error report.
--
--   kexhost examples/profile_check.lua PROFILE.icc [MEASUREMENT.it8 REFERENCE.it8]
--
-- The demo (examples/run-demo.sh) first builds scanner.icc from examples/data/scanner.*.it8
-- with `kex profile scanner`, then runs this script on it. Without sheets the checker uses the
-- measurement embedded in the profile (profiles built with PROFILEVERBOSITY 2).
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
local profile, measurement, reference = ...
profile = profile or "scanner.icc"
measurement = measurement or (here .. "/data/scanner.meas.it8")
reference = reference or (here .. "/data/scanner.ref.it8")
if not KEXSYS then
  print("this library has no system object")
  return
end
local f = io.open(profile, "rb")
if not f then
  print("no profile " .. profile .. ": build one with `kex profile scanner` first")
  return
end
f:close()

local report = "errors.it8"
if KEXSYS:PROFILECHECKER(profile, measurement, reference, report) ~= 1 then
  error("the checker could not check " .. profile)
end

-- The report is an IT8 sheet: statistics in its header, one row per patch.
local it8 = KEXIT8NEW(report)
local rows = tonumber(it8:GETPROP("NUMBER_OF_SETS")) or 0
print(string.format("%s: %d patches, dE76 mean %.2f max %.2f min %.2f std %.2f", profile, rows,
  tonumber(it8:GETPROP("MEAN_DE")), tonumber(it8:GETPROP("MAX_DE")), tonumber(it8:GETPROP("MIN_DE")),
  tonumber(it8:GETPROP("STD_DE"))))

-- The patches the profile misses most.
local worst = {}
local column = {}
local n = 0
for name in it8:GETDATAFORMAT():gmatch("[^,%s]+") do column[name] = n; n = n + 1 end
for row = 0, rows - 1 do
  worst[#worst + 1] = {name = it8:GETPATCHNAME(row), de = tonumber(it8:GETDATASETBYPOS(column.LAB_DE, row)),
                       de2000 = tonumber(it8:GETDATASETBYPOS(column.LAB_DE_2000, row))}
end
table.sort(worst, function(a, b) return a.de > b.de end)
for i = 1, math.min(3, #worst) do
  print(string.format("  %-6s dE76 %.2f  dE2000 %.2f", worst[i].name, worst[i].de, worst[i].de2000))
end
it8:DESTROY()
