-- A tour of what a script sees: the host's own object FORM, the library's functions and
-- objects, their methods, and how errors arrive.
print("kexhost " .. kexhost.version .. ", library " .. kexhost.library)
print("FORM is " .. tostring(FORM) .. ", FORM._H = " .. FORM._H)

if KEXSYS then
  print("KEXSYS methods: " .. table.concat(kexhost.methods(KEXSYS), " "))
end

-- A library error is an ordinary Lua error that carries the library's report.
local ok, err = pcall(KEXIT8NEW)
print("KEXIT8NEW() -> " .. tostring(err))

-- Objects carry their native handle in "_H"; obj.handle is the host's handle.
local missing = KEXIT8NEW("no-such-file.it8")
print(string.format("an IT8 object without a file: handle %d, _H %d, GETTYPE %q",
                    missing.handle, missing._H, missing:GETTYPE()))
print("its methods: " .. table.concat(kexhost.methods(missing), " "))
missing:DESTROY()
