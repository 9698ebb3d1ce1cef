-- Reads and changes settings through the system object KEXSYS.
--
--   kexhost examples/system_settings.lua
--
-- Settings live in KEX32.INI in the configuration directory ($KEX_CONFIG_DIR, else
-- ~/.config/kex); a fresh directory gives the built-in defaults.
if not KEXSYS then
  print("this library has no system object")
  return
end

print("default RGB input profile: " .. KEXSYS:GETPROP("/sys/cms/definput/rgb"))
local count = KEXSYS:GETPROP("/sys/desktop/ImageCount")
print("ImageCount: " .. count)
KEXSYS:SETPROPINT("/sys/desktop/ImageCount", (tonumber(count) or 0) + 1)
print("ImageCount now: " .. KEXSYS:GETPROP("/sys/desktop/ImageCount"))

-- A path that does not exist is a catchable error with the library's report.
local ok, err = pcall(KEXSYS.GETPROP, KEXSYS, "/sys/no/such/setting")
print("unknown path -> " .. tostring(err))
