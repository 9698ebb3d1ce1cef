-- "CONFIGUREDLG": the configuration sheet with the colour-management page, answered by USER, its
-- pictures, what OK stores and that Cancel leaves the configuration as it was.
local check = require("check")

local ini = assert(os.getenv("KEX_CONFIG_DIR")) .. "/KEX32.INI"
local CMYK_BUILTIN = "CMYK, ideal inks over sRGB, full GCR (KEX built-in)"

-- The information text 250 of the colour page, in a picture of the sheet: a point near its
-- lower right corner, where no text is written.
local INFO_X, INFO_Y = 380, 262
local function info_colour(png)
  return string.format("%d %d %d", kexhost.pixel(png, INFO_X, INFO_Y))
end

check.eq(KEXSYS:GETPROP("/sys/cms/definput/UseDefaults"), "1", "defaults at start")
local before = check.read(ini)

-- Looking and cancelling leaves the configuration file as it was.
local shown = check.scratch("colour-page-defaults.png")
USER.sheet("Imaging options", { { "page", "#10050" }, { "snapshot", shown }, { "press", "Cancel" } })
check.eq(KEXSYS:CONFIGUREDLG(FORM, 63), 0, "Cancel")
check.eq(USER.pending(), 0, "the sheet was answered")
check.eq(check.read(ini), before, "the configuration file is unchanged")
check.eq(info_colour(shown), "255 255 220", "the information text is on pale yellow")

-- Changing and cancelling puts back what the page changed.
USER.sheet("Imaging options", {
  { "page", "#10050" },
  { "click", 370 },
  { "choose", 360, "CMYK" },
  { "choose", 260, CMYK_BUILTIN },
  { "click", 380 },
  { "press", "Cancel" },
})
check.eq(KEXSYS:CONFIGUREDLG(FORM, 63), 0, "Cancel after changes")
check.eq(KEXSYS:GETPROP("/sys/cms/definput/UseDefaults"), "1", "defaults after Cancel")
check.eq(KEXSYS:GETPROP("/sys/cms/definput/cmyk"), "cmyk.icm", "CMYK profile after Cancel")
check.eq(KEXSYS:GETPROP("/sys/cms/flags"), "0", "flags after Cancel")

-- Unchecking 370 and choosing CMYK and a profile: written at once, kept after OK.
local chosen = check.scratch("colour-page-cmyk.png")
USER.sheet("Imaging options", {
  { "page", "#10050" },
  { "click", 370 },
  { "choose", 360, "CMYK" },
  { "choose", 260, CMYK_BUILTIN },
  { "snapshot", chosen },
  { "press", "OK" },
})
check.eq(KEXSYS:CONFIGUREDLG(FORM, 63), 1, "OK")
check.eq(KEXSYS:GETPROP("/sys/cms/definput/UseDefaults"), "0", "default colour spaces off")
check.eq(KEXSYS:GETPROP("/sys/cms/definput/cmyk"), "CMYK.ICM", "the CMYK profile")
check.eq(KEXSYS:GETPROP("/sys/cms/definput/rgb"), "sRGB.icm", "the RGB profile unchanged")
check.truthy(check.read(ini):find("cmyk=CMYK.ICM", 1, true), "in the configuration file")
check.eq(info_colour(chosen), "255 255 220", "the information text is on pale yellow")
-- Every tab fits: the last one's right edge (its shadow line) is inside the sheet, with the face
-- colour from there to the frame.
local function tab_row_end(png)
  local width = 0
  for x = 2000, 1, -1 do
    if pcall(kexhost.pixel, png, x - 1, 0) then width = x break end
  end
  for x = width - 2, width - 80, -1 do
    local colour = string.format("%d %d %d", kexhost.pixel(png, x, 40))
    if colour ~= "192 192 192" then return colour == "128 128 128" and width - x or 0 end
  end
  return 0
end
check.truthy(tab_row_end(chosen) >= 8, "the last tab ends inside the sheet: " .. tab_row_end(chosen))
local tr = USER.transcript()
check.truthy(tr:find('snapshot "' .. chosen .. '"', 1, true), "the snapshot is in the transcript")

-- The pictures differ where the page changed (the check box 370, the profile combo).
check.truthy(check.read(shown) ~= check.read(chosen), "the two pictures differ")

-- The scanner page alone while no scanner exists: no sheet at all.
USER.reset()
check.eq(KEXSYS:CONFIGUREDLG(FORM, 4), 0, "no page, no sheet")
check.eq(USER.transcript(), "", "nothing was shown")
print("CONFIGUREDLG ok")
