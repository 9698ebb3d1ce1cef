-- Scanning a colour chart from the virtual scanner: the capability wizard explores the scanner,
-- then CAPTURE scans its IT8.7-like chart (examples/data/synthetic-target.itx lays it out) into a
-- TIFF file, which `kex info` describes.
--
--   kexhost examples/scan_target.lua [DIRECTORY]
--
-- The results go to DIRECTORY, else the demo directory ($KEX_DEMO_DIR, set by `make demo`), else
-- the current directory: target.tif, scanner-wizard.png (the wizard's last page) and
-- virtual-source.png (the scanner's own dialog). The profiling examples go on from target.tif.
local dir = ... or os.getenv("KEX_DEMO_DIR") or "."
local target = dir .. "/target.tif"
os.remove(target)

assert(KEXSYS:INITTWAIN(FORM) == 1, "no scanner")
print("scanner: " .. (KEXSYS:CANSCAN() == 1 and "ready" or "not explored yet"))

-- The wizard, from the scanner page of the configuration dialog; a picture of its last page.
USER.sheet("Imaging options", { { "click", 230 }, { "press", "OK" } })
USER.wizard("#6000", {
  { "press", "Next" }, -- the welcome page; the exploration runs and goes on by itself
  { "click", 6250 }, -- "I am going to scan a WHITE SHEET"
  { "press", "Next" },
  { "click", 6270 }, -- the test scans
  { "snapshot", dir .. "/scanner-wizard.png" },
  { "press", "Finish" },
})
assert(KEXSYS:CONFIGUREDLG(FORM, 4) == 1)
assert(KEXSYS:CANSCAN() == 1, "the wizard did not finish")
print("explored: transfer modes " .. KEXSYS:GETPROP("/sys/dev/scanner/./SupportedCaps/SupportedTransferModes")
  .. ", pixel types " .. KEXSYS:GETPROP("/sys/dev/scanner/./SupportedCaps/SupportedPixelTypes"))

-- The scan: the source's dialog at 150 dpi, pictured, then Scan.
USER.dialog("KEXVSOURCE", { { "settext", 1011, "150" }, { "snapshot", dir .. "/virtual-source.png" },
  { "press", "OK" } })
assert(KEXSYS:CAPTURE(target) == 1, "the scan failed")
print("wrote " .. target)
print("wrote " .. dir .. "/scanner-wizard.png")
print("wrote " .. dir .. "/virtual-source.png")

local kex = os.getenv("KEX_BIN")
if kex then
  local p = io.popen(string.format("%q info %q", kex, target))
  io.write(p:read("a"))
  p:close()
end
