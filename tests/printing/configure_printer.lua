-- "CONFIGUREDLG" with the printer page over the private cupsd: USER chooses a printer, in
-- "PRINTERPROPS" the ICC profile, and on the colour page of the same sheet "CMYK" and its
-- profile; OK stores the settings and KEX's default printer (WIN.INI, the name alone), Cancel
-- changes no default, and neither CUPS's default nor the user's lpoptions ever change.
local check = require("check")

local config = assert(os.getenv("KEX_CONFIG_DIR"))
local winini = config .. "/WIN.INI"
local home = assert(os.getenv("HOME"))
local server = assert(os.getenv("CUPS_SERVER"))

local function run(command)
  local p = assert(io.popen(command .. " 2>&1"))
  local out = p:read("a")
  p:close()
  return out
end
local function read_or_empty(path)
  local f = io.open(path, "rb")
  if not f then return "" end
  local s = f:read("a")
  f:close()
  return s
end
local lpstat_before = run("lpstat -h '" .. server .. "' -d")
check.truthy(lpstat_before:find("kexfile", 1, true), "the fixture's default is kexfile")

-- A point of the information edit 250 away from its text.
local INFO_X, INFO_Y = 380, 262
local function colour(png, x, y)
  return string.format("%d %d %d", kexhost.pixel(png, x, y))
end

-- Choosing kexmono and cancelling: no default is stored.
local viewed = check.scratch("printer-page-kexmono.png")
USER.sheet("Imaging options", {
  { "page", "#10010" },
  { "choose", 260, "kexmono" },
  { "snapshot", viewed },
  { "press", "Cancel" },
})
check.eq(KEXSYS:CONFIGUREDLG(FORM, 63), 0, "Cancel")
check.eq(USER.pending(), 0, "the sheet was answered")
check.eq(read_or_empty(winini):find("device=", 1, true), nil, "Cancel stores no default printer")
check.eq(colour(viewed, INFO_X, INFO_Y), "255 255 220", "the printer information is on light yellow")

-- OK with kexmono, after PRINTERPROPS ("Use ICC profile" and a profile chosen) and the colour
-- page of the same sheet (default colour spaces off, "CMYK" and a profile chosen).
local props = check.scratch("printer-props.png")
local colour_page = check.scratch("colour-page-cmyk.png")
local CMYK_BUILTIN = "CMYK, ideal inks over sRGB, full GCR (KEX built-in)"
USER.sheet("Imaging options", {
  { "page", "#10010" },
  { "choose", 260, "kexmono" },
  { "click", 240 },
  { "page", "#10050" },
  { "click", 370 },
  { "choose", 360, "CMYK" },
  { "choose", 260, CMYK_BUILTIN },
  { "snapshot", colour_page },
  { "press", "OK" },
})
USER.dialog("PRINTERPROPS", {
  { "click", 104 },
  { "choose", 106, "sRGB IEC61966-2.1 (KEX built-in)" },
  { "snapshot", props },
  { "press", "OK" },
})
check.eq(KEXSYS:CONFIGUREDLG(FORM, 63), 1, "OK")
check.eq(USER.pending(), 0, "sheet and dialog were answered")
check.eq(KEXSYS:GETPROP("/sys/dev/printer/./EnableColorMatching"), "1", "colour matching on")
check.truthy(KEXSYS:GETPROP("/sys/dev/printer/./profile"):lower() == "srgb.icm", "the profile")
check.truthy(read_or_empty(winini):find("device=kexmono\n", 1, true), "WIN.INI names the printer alone")
check.eq(KEXSYS:GETPROP("/sys/cms/definput/UseDefaults"), "0", "default colour spaces off")
check.eq(KEXSYS:GETPROP("/sys/cms/definput/cmyk"), "CMYK.ICM", "the CMYK profile")
check.eq(colour(colour_page, INFO_X, INFO_Y), "255 255 220", "the colour page's text 250 is on light yellow")
-- Button 101 (right of the combo) shows its icon: coloured pixels where a plain button has
-- only greys.
local coloured = 0
for y = 40, 110, 3 do
  for x = 320, 380, 3 do
    local r, g, b = kexhost.pixel(props, x, y)
    if r ~= g or g ~= b then coloured = coloured + 1 end
  end
end
check.truthy(coloured > 10, "the install button shows its icon")

check.eq(run("lpstat -h '" .. server .. "' -d"), lpstat_before, "CUPS's default is unchanged")
check.eq(io.open(home .. "/.cups/lpoptions", "rb"), nil, "no user lpoptions were written")
print("CONFIGUREDLG printer page ok")
