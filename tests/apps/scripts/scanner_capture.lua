-- The scanner from a script: INITTWAIN over the virtual DSM, the capability wizard through
-- CONFIGUREDLG's scanner page, CAPTURE answering the source's dialog "KEXVSOURCE", CANSCAN, and a
-- picture of the source's dialog.
local check = require("check")

-- A small page keeps the scans quick.
local config = assert(os.getenv("KEX_CONFIG_DIR"))
check.write(config .. "/twain-sources.ini", table.concat({
  "[Chart]", "ProductName=KEX Chart Scanner", "Base=KEX Virtual Scanner", "Width=240", "Height=320", "",
}, "\n"))

check.eq(KEXSYS:CANSCAN(), 0, "no scanner before INITTWAIN")
check.eq(KEXSYS:CAPTURE(check.scratch("none.tif")), 0, "no scanner, no capture")
check.eq(KEXSYS:INITTWAIN(FORM), 1, "INITTWAIN")
check.eq(KEXSYS:CANSCAN(), 0, "an unexplored source cannot scan")
local target = check.scratch("scan.tif")
check.eq(KEXSYS:CAPTURE(target), 0, "CAPTURE before the wizard")
check.eq(io.open(target, "rb"), nil, "nothing was written")
check.eq(USER.transcript(), "", "nothing was shown")

-- The wizard through the scanner page (CONFIGUREDLG with the scanner's bit).
USER.sheet("Imaging options", { { "click", 230 }, { "press", "OK" } })
USER.wizard("#6000", { { "press", "Next" }, { "click", 6250 }, { "press", "Next" }, { "click", 6270 },
  { "press", "Finish" } })
check.eq(KEXSYS:CONFIGUREDLG(FORM, 4), 1, "CONFIGUREDLG with the scanner page")
check.eq(USER.pending(), 0, "the sheet and the wizard were answered")
check.eq(KEXSYS:CANSCAN(), 1, "explored")
check.eq(KEXSYS:GETPROP("/sys/dev/scanner/./SupportedCaps/ProfilingStage"), "-1", "the stage")
check.eq(KEXSYS:GETPROP("/sys/dev/scanner/./SupportedCaps/SupportedTransferModes"), "7", "the modes")
local log = check.read(config .. "/QORERROR.TXT")
check.truthy(log:find("Abriendo fuente TWAIN", 1, true), "the wizard's log")

-- CAPTURE shows the source's dialog: Scan takes the page.
local dialog = check.scratch("virtual-source.png")
USER.dialog("KEXVSOURCE", { { "settext", 1011, "60" }, { "snapshot", dialog }, { "press", "OK" } })
check.eq(KEXSYS:CAPTURE(target), 1, "CAPTURE")
local tif = check.read(target)
check.truthy(tif:sub(1, 2) == "II" or tif:sub(1, 2) == "MM", "a TIFF file")
-- The preview on the right shows the chart: coloured patches across its middle, on a dialog
-- that is grey elsewhere.
local function coloured(x0, x1, y)
  local n = 0
  for x = x0, x1 do
    local r, g, b = kexhost.pixel(dialog, x, y)
    check.truthy(r and g and b, "a pixel of the dialog's picture")
    if math.max(r, g, b) - math.min(r, g, b) > 60 then n = n + 1 end
  end
  return n
end
check.truthy(coloured(262, 340, 100) > 20, "the preview shows the chart's patches")
check.eq(coloured(20, 100, 150), 0, "the dialog's ground is grey")

-- Cancel in the source's dialog: -1, and the file stays as it was.
USER.dialog("KEXVSOURCE", { { "press", "Cancel" } })
check.eq(KEXSYS:CAPTURE(target), -1, "cancelled")
check.eq(check.read(target), tif, "the file is as it was")

-- A second INITTWAIN makes a new scanner that captures too; a second capture appends a page.
check.eq(KEXSYS:INITTWAIN(FORM), 1, "INITTWAIN again")
USER.dialog("KEXVSOURCE", { { "press", "OK" } })
check.eq(KEXSYS:CAPTURE(target), 1, "CAPTURE with the new scanner")
check.truthy(#check.read(target) > #tif, "a page was appended")
check.eq(USER.pending(), 0, "every answer was used")
print("scanner capture ok")
