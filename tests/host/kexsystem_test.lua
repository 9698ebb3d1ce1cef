-- The system object's configuration methods as a script uses them.
--   kexhost kexsystem_test.lua fresh    -- with an empty configuration directory
--   kexhost kexsystem_test.lua restart  -- a second process on the first one's configuration
local phase = arg[1] or "fresh"
local failures = 0

local function check(cond, what)
    if not cond then
        failures = failures + 1
        io.stderr:write("FAIL: " .. what .. "\n")
    end
end

local function eq(got, want, what)
    check(got == want, string.format("%s: got %q, want %q", what, tostring(got), tostring(want)))
end

local function fails_with(text, f, ...)
    local ok, err = pcall(f, ...)
    check(not ok, "expected an error containing " .. text)
    if not ok then
        check(string.find(tostring(err), text, 1, true) ~= nil,
              string.format("error %q lacks %q", tostring(err), text))
    end
end

local function exists(path)
    local f = io.open(path, "r")
    if f then f:close() end
    return f ~= nil
end

-- The methods, in their declared order.
eq(table.concat(kexhost.methods(KEXSYS), ","), "CREATE,DESTROY,INITTWAIN,CAPTURE,CANSCAN,CONFIGUREDLG,SCANNERPROFILER,MONITORPROFILER,PROFILECHECKER,GETPROP,SETPROP,SETPROPINT,LASTERROR,LISTPROPS",
   "methods")
KEXSYS:CREATE()

-- The settings tree can be walked: a node lists its sub-nodes one per line, a leaf nothing, and
-- an unknown path is a script error.
local top = {}
for name in KEXSYS:LISTPROPS("/sys"):gmatch("[^\n]+") do top[name] = true end
check(top.cms and top.dev, "LISTPROPS(/sys) lists cms and dev")
eq(KEXSYS:LISTPROPS("/sys/cms/definput/rgb"), "", "a leaf has no sub-nodes")
fails_with("/sys/nothing", function() return KEXSYS:LISTPROPS("/sys/nothing") end)

-- A failed check says why through LASTERROR; a call that succeeds clears it.
eq(KEXSYS:PROFILECHECKER("/nonexistent/p.icc", "", "", os.getenv("TMPDIR") .. "/r.it8"), 0, "checker on a missing profile")
check(KEXSYS:LASTERROR():find("/nonexistent/p.icc: No such file or directory", 1, true) ~= nil, "LASTERROR names the profile and why: " .. KEXSYS:LASTERROR())
local it8 = KEXIT8NEW("/nonexistent/sheet.it8")
check(KEXSYS:LASTERROR():find("/nonexistent/sheet.it8", 1, true) ~= nil, "LASTERROR names the sheet: " .. KEXSYS:LASTERROR())
check(KEXSYS:LASTERROR():find("No such file or directory", 1, true) ~= nil, "LASTERROR says why: " .. KEXSYS:LASTERROR())

-- Every start makes two fresh measurement files in the temporary directory.
local tmpdir = os.getenv("TMPDIR")
local measurements = {}
for _, p in ipairs({"/sys/cms/Profilers/Input/Measurement", "/sys/cms/Profilers/Monitor/Measurement"}) do
    local file = KEXSYS:GETPROP(p)
    check(file ~= "", p .. " is set")
    eq(file:sub(1, #tmpdir + 4), tmpdir .. "/KEX", p .. " lies in TMPDIR with prefix KEX")
    check(exists(file), p .. " exists")
    measurements[#measurements + 1] = file
end
check(measurements[1] ~= measurements[2], "two different measurement files")

if phase == "fresh" then
    -- Built-in values with an empty configuration.
    local builtins = {
        {"/sys/cms/definput/rgb", "sRGB.icm"},
        {"/sys/dev/scanner/./ColorMethod", "0"},
        {"/sys/dev/printer/./profile", "sRGB.icm"},
        {"/sys/dev/monitor/./yCorrection", "1.000000"},
        {"/sys/cms/definput/UseDefaults", "1"},
        {"/sys/dev/scanner/./SupportedCaps/ProfilingStage", "0"},
        {"/SYS/THUMBNAILS/BKCOLOR", "8421504"},
        {"/sys/cms", ""},  -- a node reads as the empty text
        {"/", ""},
    }
    for _, c in ipairs(builtins) do eq(KEXSYS:GETPROP(c[1]), c[2], "GETPROP " .. c[1]) end

    -- An integer set and read back.
    KEXSYS:SETPROPINT("/sys/desktop/ImageCount", 3)
    eq(KEXSYS:GETPROP("/sys/desktop/ImageCount"), "3", "SETPROPINT then GETPROP")
    KEXSYS:SETPROPINT("/sys/dev/monitor/./Calibrated", -1)
    eq(KEXSYS:GETPROP("/sys/dev/monitor/default/calibrated"), "-1", "SETPROPINT through '.'")

    -- SETPROP turns an integer setting into text.
    KEXSYS:SETPROP("/sys/thumbnails/Layout", "grid of 4")
    eq(KEXSYS:GETPROP("/sys/thumbnails/Layout"), "grid of 4", "SETPROP on an integer setting")
    KEXSYS:SETPROP("/sys/thumbnails/iconsize/x", "120")
    eq(KEXSYS:GETPROP("/sys/thumbnails/iconsize/x"), "120", "SETPROP of digits")
    -- A long path value survives whole.
    local long = string.rep("d", 1000) .. ".icc"
    KEXSYS:SETPROP("/sys/dev/printer/./profile", long)
    eq(KEXSYS:GETPROP("/sys/dev/printer/./profile"), long, "a 1004-character value")

    -- Unknown paths and other refusals are ordinary, catchable script errors.
    fails_with("Property '/sys/nope' not found", KEXSYS.GETPROP, KEXSYS, "/sys/nope")
    fails_with("Property '/usr/x' not found", KEXSYS.SETPROP, KEXSYS, "/usr/x", "v")
    fails_with("Property '/sys/desktop/none' not found", KEXSYS.SETPROPINT, KEXSYS,
               "/sys/desktop/none", 1)
    fails_with("Property 'flags' is not a node", KEXSYS.GETPROP, KEXSYS, "/sys/cms/flags/x")
    fails_with("KEXINIPropBank.Set: Mismatched node type 'scanner'", KEXSYS.SETPROPINT, KEXSYS,
               "/sys/dev/scanner", 1)
    fails_with("holds a line break", KEXSYS.SETPROP, KEXSYS, "/sys/cms/definput/rgb", "a\nb")
    eq(KEXSYS:GETPROP("/sys/cms/definput/rgb"), "sRGB.icm", "a refused value changes nothing")
    -- The script goes on after an error.
    eq(KEXSYS:GETPROP("/sys/desktop/ImageCount"), "3", "still working after errors")
else
    -- What the first process set survives it.
    eq(KEXSYS:GETPROP("/sys/desktop/ImageCount"), "3", "ImageCount after a restart")
    -- A setting's type is the schema's again in a new process: the text stored by SETPROP
    -- in an integer setting reads as its leading digits.
    eq(KEXSYS:GETPROP("/sys/thumbnails/Layout"), "0", "text in an integer setting after a restart")
    eq(KEXSYS:GETPROP("/sys/thumbnails/iconsize/x"), "120", "digits set as text after a restart")
    eq(KEXSYS:GETPROP("/sys/dev/printer/./profile"), string.rep("d", 1000) .. ".icc",
       "long value after a restart")
    eq(KEXSYS:GETPROP("/sys/cms/definput/rgb"), "sRGB.icm", "untouched built-in after a restart")
end

-- DESTROY removes this process's temporary files, the measurement files included.
KEXSYS:DESTROY()
for _, file in ipairs(measurements) do check(not exists(file), file .. " removed by DESTROY") end
fails_with("destroyed", KEXSYS.GETPROP, KEXSYS, "/sys/cms/definput/rgb")
fails_with("destroyed", KEXSYS.SETPROPINT, KEXSYS, "/sys/desktop/ImageCount", 1)
fails_with("destroyed", KEXSYS.DESTROY, KEXSYS) -- a second DESTROY, like every method after it

if failures > 0 then error(failures .. " check(s) failed") end
print("ok " .. phase)
