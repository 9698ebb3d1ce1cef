-- One CAPTURE measured inside kexhost (bench/devices/capture-vs-peers.sh runs it): a warm-up scan
-- (the source renders its page then), the peak RSS reset, then the best of BENCH_REPS captures.
-- Prints "RESULT <seconds> <idle MiB> <peak MiB>".
local out = assert(os.getenv("BENCH_OUT"))
local level = tonumber(os.getenv("BENCH_LEVEL") or "0")
local mode = tonumber(os.getenv("BENCH_MODE") or "2")
local reps = tonumber(os.getenv("BENCH_REPS") or "3")
local dpi = os.getenv("BENCH_DPI") or "300"

local function now()
  local p = io.popen("date +%s.%N")
  local t = tonumber(p:read("l"))
  p:close()
  return t
end
local function status(key)
  for line in io.lines("/proc/self/status") do
    local v = line:match("^" .. key .. ":%s+(%d+)")
    if v then return tonumber(v) / 1024 end
  end
  return 0
end
local function capture(file)
  USER.dialog("KEXVSOURCE", { { "settext", 1011, dpi }, { "press", "OK" } })
  local t0 = now()
  local r = KEXSYS:CAPTURE(file)
  local t = now() - t0
  assert(r == 1, "CAPTURE gave " .. tostring(r))
  return t
end

KEXSYS:SETPROPINT("/sys/desktop/compressionLevel", level)
assert(KEXSYS:INITTWAIN(FORM) == 1, "INITTWAIN")
-- The source as the wizard leaves it, in the transfer mode asked for.
KEXSYS:SETPROPINT("/sys/dev/scanner/./SupportedCaps/ProfilingStage", -1)
KEXSYS:SETPROPINT("/sys/dev/scanner/./CurrentTransferMode", mode)
capture(out .. ".warm.tif")
os.rename(out .. ".warm.tif", out .. ".first.tif")
local clear = io.open("/proc/self/clear_refs", "w")
if clear then
  clear:write("5")
  clear:close()
end
local idle = status("VmRSS")
local best = math.huge
for _ = 1, reps do
  os.remove(out)
  local t = capture(out)
  if t < best then best = t end
end
print(string.format("RESULT %.3f %.1f %.1f", best, idle, status("VmHWM")))
