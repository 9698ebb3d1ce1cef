-- A faulted source through CAPTURE: the result is 0 and the file keeps what it had.
local check = require("check")

local config = assert(os.getenv("KEX_CONFIG_DIR"))
check.write(config .. "/twain-sources.ini", table.concat({
  "[Good]", "ProductName=Good Scanner", "Base=KEX Virtual Scanner", "Width=64", "Height=48", "",
  "[Broken]", "ProductName=Broken/Scanner", "Base=KEX Virtual Scanner", "Width=64", "Height=48",
  "FailAfterRows=20", "",
}, "\n"))
check.eq(KEXSYS:INITTWAIN(FORM), 1, "INITTWAIN")

-- Both sources explored as the wizard would leave them (memory transfers).
local function explored(node)
  local base = "/sys/dev/scanner/" .. node .. "/"
  KEXSYS:SETPROPINT(base .. "SupportedCaps/ProfilingStage", -1)
  KEXSYS:SETPROPINT(base .. "CurrentTransferMode", 2)
end
explored("Good Scanner")
local target = check.scratch("faults.tif")
USER.dialog("KEXVSOURCE", { { "press", "OK" } })
check.eq(KEXSYS:CAPTURE(target), 1, "the good source")
local before = check.read(target)

-- The broken source is chosen on the scanner page; its node is named without the "/".
USER.sheet("Imaging options", { { "choose", 260, 1 }, { "press", "OK" } })
check.eq(KEXSYS:CONFIGUREDLG(FORM, 4), 1, "choosing the broken source")
explored("Broken_Scanner")
check.eq(KEXSYS:CANSCAN(), 1, "the broken source looks usable")
USER.dialog("KEXVSOURCE", { { "press", "OK" } })
check.eq(KEXSYS:CAPTURE(target), 0, "a failed transfer gives 0")
check.eq(check.read(target), before, "the file is byte for byte what it was")
check.eq(USER.pending(), 0, "every answer was used")
print("scanner faults ok")
