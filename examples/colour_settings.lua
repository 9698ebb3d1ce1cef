-- colour_settings.lua: the configuration sheet "Imaging options" on its colour-management page,
-- answered by USER as a person would: pictures of the page as it opens and after choosing a CMYK
-- profile for untagged images, then the settings it wrote. Run by `make demo`; the pictures stay
-- in KEX_DEMO_DIR (build/demo).
local dir = os.getenv("KEX_DEMO_DIR") or "."
local opened = dir .. "/colour-page.png"
local chosen = dir .. "/colour-page-cmyk.png"
USER.sheet("Imaging options", {
  { "page", "#10050" },
  { "snapshot", opened },
  { "click", 370 },                 -- "Use default colorspaces" off
  { "choose", 360, "CMYK" },
  { "choose", 260, "CMYK, ideal inks over sRGB, full GCR (KEX built-in)" },
  { "snapshot", chosen },
  { "press", "OK" },
})
print("CONFIGUREDLG", KEXSYS:CONFIGUREDLG(FORM, 63))
print("UseDefaults", KEXSYS:GETPROP("/sys/cms/definput/UseDefaults"))
print("cmyk", KEXSYS:GETPROP("/sys/cms/definput/cmyk"))
print("the information text's ground", kexhost.pixel(chosen, 380, 262))
print(opened)
print(chosen)
