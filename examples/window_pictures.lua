-- Pictures of windows: what the library's windows show, written as PNG files and read back.
--
--   kexhost examples/window_pictures.lua [DIRECTORY]
--
-- The pictures go to DIRECTORY, else the demo directory ($KEX_DEMO_DIR, set by `make demo`),
-- else the current directory. FORM, the host's own object, owns a hidden window; the library's
-- windows and dialogs are pictured the same way (kexhost.snapshot with the object or its _H),
-- and a dialog a script answers through USER can be pictured with the action
-- {"snapshot", path}, e.g. USER.dialog("PROPEDIT", { {"snapshot", "propedit.png"}, {"press", "OK"} }).
local dir = ... or os.getenv("KEX_DEMO_DIR") or "."

-- The whole window (frame and caption), then only its client area.
local whole = kexhost.snapshot(FORM, dir .. "/form.png")
local client = kexhost.snapshot(FORM._H, dir .. "/form-client.png", true)
print("wrote " .. whole)
print("wrote " .. client)

-- A pixel of the caption and one of the client area, from the file and from the live window.
local function rgb(r, g, b) return string.format("#%02x%02x%02x", r, g, b) end
local caption = rgb(kexhost.pixel(whole, 40, 8))
local inside = rgb(kexhost.pixel(client, 10, 10))
print("caption " .. caption .. ", client area " .. inside)
assert(rgb(kexhost.pixel(FORM, 40, 8)) == caption, "the file shows what the window shows")
assert(caption ~= inside, "the caption bar stands out from the client area")
