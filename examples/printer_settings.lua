-- printer_settings.lua: the configuration sheet "Imaging options" on its printer page, answered
-- by USER as a person would: a picture of the page as it opens (the printers KEX can print to,
-- here the file printer "KEX PDF"), then "A&dvanced" with a picture of "PRINTERPROPS" after
-- "Use ICC profile" is checked. Cancel: the default printer stays; the printer settings were
-- written at once. Run by `make demo`; the pictures stay in KEX_DEMO_DIR (build/demo).
local dir = os.getenv("KEX_DEMO_DIR") or "."
local page = dir .. "/printer-page.png"
local props = dir .. "/printer-props.png"
USER.sheet("Imaging options", {
  { "page", "#10010" },
  { "snapshot", page },
  { "click", 240 },                 -- "A&dvanced"
  { "press", "Cancel" },
})
USER.dialog("PRINTERPROPS", {
  { "click", 104 },                 -- "Use ICC profile"
  { "snapshot", props },
  { "press", "OK" },
})
print("CONFIGUREDLG", KEXSYS:CONFIGUREDLG(FORM, 2))
print("EnableColorMatching", KEXSYS:GETPROP("/sys/dev/printer/./EnableColorMatching"))
print("profile", KEXSYS:GETPROP("/sys/dev/printer/./profile"))
print("the printer information's ground", kexhost.pixel(page, 200, 200))
print(page)
print(props)
