-- The viewport's PRINT through the printing subsystem, on the bare machine (no cupsd): USER
-- answers the print dialog with "KEX PDF", which keeps the document in ~/PDF; its one page is
-- the patch chart fitted on A4, the centre patch still pure red (untagged RGB without colour
-- matching is printed as it is), and no PDF stays in the temporary directory.
local check = require("check")

local home = assert(os.getenv("HOME"))
local tmp = assert(os.getenv("TMPDIR"))
local chart = assert(os.getenv("KEX_PATCHES"))

local function run(command)
  local p = assert(io.popen(command .. " 2>&1"))
  local out = p:read("a")
  p:close()
  return out
end

kexhost.showform(640, 480, "Viewport")
local vp = KEXVIEWPORTNEW(FORM, 7, 0, 0, 0, 640, 480)
check.eq(vp:OPEN(chart), 1, "OPEN lists the chart's page")

USER.print("", "KEX PDF")
vp:PRINT("viewport print")
check.eq(USER.pending(), 0, "the print dialog was answered")
local pdf = home .. "/PDF/viewport print-1.pdf"
local info = run("pdfinfo '" .. pdf .. "'")
check.truthy(info:find("Pages:%s+1\n"), "one page: " .. info)
check.truthy(info:find("Page size:%s+595%.%d* x 841%.%d*"), "an A4 page: " .. info)

-- The A4 page at 20 dpi (165 x 234): the chart spans the width, its centre patch at the middle.
local picture = check.scratch("viewport-print")
run("pdftoppm -png -r 20 -singlefile '" .. pdf .. "' '" .. picture .. "'")
-- Within 1 level: the rasteriser's rounding.
local function near(x, y, want, what)
  local r, g, b = kexhost.pixel(picture .. ".png", x, y)
  check.truthy(math.abs(r - want[1]) <= 1 and math.abs(g - want[2]) <= 1 and math.abs(b - want[3]) <= 1,
    string.format("%s: %d %d %d", what, r, g, b))
end
near(82, 117, { 255, 0, 0 }, "the centre patch is pure red")
near(82, 10, { 255, 255, 255 }, "white above the chart")
check.eq(run("ls -A '" .. tmp .. "'"):find("%.pdf"), nil, "no PDF stays in the temporary directory")
print("viewport print ok")
