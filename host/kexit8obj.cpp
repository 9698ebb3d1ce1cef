// The IT8 data object: KEXIT8NEW loads a file into a new host object whose "_H" holds the
// data set's handle (0 when the file did not load) and whose methods query, change and save
// it. Methods of an object without a data set give "" or 0 and never reach the colour library.
#include "colour/kexlcms.h"
#include "foundation/kexfile.h"
#include "host/kexstart.h"
#include "measurements/kexit8.h"
#include "platform/handles.h"

namespace {

using namespace kexhost;

// The colour library's reason for what just failed, after a text of our own.
void Failed(const std::string& what, uint64_t errorsBefore)
{
    // The colour library's last text may stem from an earlier operation, so it is used only if the
    // error count has grown. With 3 errors before and 4 now its text is appended after a colon;
    // with 3 still, our own text stands alone.
    std::string why = kexlcms::ErrorCount() > errorsBefore ? kexlcms::LastErrorText() : std::string();
    SetLastFailure(why.empty() ? what : what + ": " + why);
}

struct DataSets {
    kexplat::HandleTable<KEXIT8Data> handles;
};

DataSets& Sets()
{
    static DataSets sets;
    return sets;
}

// Goes from the running object through its "_H" to the table. The result is null when the handle
// is 0 or not found, so callers test it before use.
KEXIT8Data* CurrentData()
{
    return FindIT8Data(NativeHandle(CurrentObject()));
}

intptr_t Destroy()
{
    return Guard("DESTROY", [] {
        Object self = CurrentObject();
        // The handle is read and the data set removed while the host object still exists, since
        // "_H" can no longer be relied on once it is destroyed.
        RemoveIT8Data(NativeHandle(self));
        DestroyObject(self);
        return ReturnVoid();
    });
}

intptr_t Save()
{
    return Guard("SAVE", [] {
        // The argument is popped even if the object has no data set, so it does not stay with the
        // host.
        std::string file = PopString();
        KEXIT8Data* data = CurrentData();
        // Taken before the attempt, so that Failed can tell a new library error from an old one.
        uint64_t before = kexlcms::ErrorCount();
        bool ok = data && data->Save(file);
        if (ok)
            SetLastFailure("");
        else
            Failed(data ? "The IT8 file cannot be written: " + file : "The IT8 object holds no data set",
                before);
        return PushInteger(ok ? 1 : 0);
    });
}

intptr_t GetType()
{
    return Guard("GETTYPE", [] {
        KEXIT8Data* data = CurrentData();
        return PushString(data ? data->SheetType() : std::string());
    });
}

intptr_t GetDataFormat()
{
    return Guard("GETDATAFORMAT", [] {
        KEXIT8Data* data = CurrentData();
        return PushString(data ? JoinNames(data->DataFormat()) : std::string());
    });
}

intptr_t SetType()
{
    return Guard("SETTYPE", [] {
        std::string type = PopString();
        uint64_t before = kexlcms::ErrorCount();
        KEXIT8Data* data = CurrentData();
        // The method has no result, so a script learns of a refusal only through the last failure
        // text, which success clears.
        if (data && data->SetSheetType(type))
            SetLastFailure("");
        else
            Failed(data ? "The sheet type is refused: " + type : "The IT8 object holds no data set", before);
        return ReturnVoid();
    });
}

intptr_t GetPatchName()
{
    return Guard("GETPATCHNAME", [] {
        int32_t row = PopInteger();
        KEXIT8Data* data = CurrentData();
        return PushString(data ? data->PatchName(row) : std::string());
    });
}

intptr_t GetProp()
{
    return Guard("GETPROP", [] {
        std::string key = PopString();
        KEXIT8Data* data = CurrentData();
        return PushString(data ? data->Property(key) : std::string());
    });
}

intptr_t SetProp()
{
    return Guard("SETPROP", [] {
        // Arguments come off last first: for SETPROP(key, value) the value is popped before the
        // key. Swapping these lines would exchange the two.
        std::string value = PopString();
        std::string key = PopString();
        KEXIT8Data* data = CurrentData();
        uint64_t before = kexlcms::ErrorCount();
        bool ok = data && data->SetProperty(key, value);
        if (ok)
            SetLastFailure("");
        else
            Failed(data ? "The property is refused: " + key : "The IT8 object holds no data set", before);
        return PushInteger(ok ? 1 : 0);
    });
}

intptr_t EnumProps()
{
    return Guard("ENUMPROPS", [] {
        KEXIT8Data* data = CurrentData();
        return PushString(data ? JoinNames(data->PropertyKeys()) : std::string());
    });
}

intptr_t GetDataSetByPos()
{
    return Guard("GETDATASETBYPOS", [] {
        // The script passes column, then row, so the row is popped first: GETDATASETBYPOS(2, 5)
        // reads column 2 of row 5.
        int32_t row = PopInteger();
        int32_t column = PopInteger();
        KEXIT8Data* data = CurrentData();
        return PushString(data ? data->Value(column, row) : std::string());
    });
}

} // namespace

// Takes ownership of the data set and returns the handle that scripts keep in "_H". A null
// pointer, as from a failed load, gives 0.
uint32_t AddIT8Data(std::unique_ptr<KEXIT8Data> data)
{
    if (!data)
        return 0;
    return Sets().handles.Add(std::move(data));
}

// The table keeps ownership, so the pointer must not be deleted or used after RemoveIT8Data for
// the same handle.
KEXIT8Data* FindIT8Data(uint32_t handle)
{
    return handle ? Sets().handles.Find(handle) : nullptr;
}

bool RemoveIT8Data(uint32_t handle)
{
    // Handle 0 stands for no data set and gives false without a lookup, so DESTROY also works on
    // an object whose file did not load.
    return handle && Sets().handles.Remove(handle);
}

namespace kexhost {

void NewIT8Object()
{
    std::string file = PopString();
    Object object = CreateObject(kNoOwner);
    uint64_t before = kexlcms::ErrorCount();
    // A failed load does not stop the construction: the script still gets an object with its
    // methods, but with handle 0, and the reason is in the last failure text.
    uint32_t handle = AddIT8Data(KEXIT8Data::LoadFile(file));
    // A reason why the file cannot be opened takes precedence; only when there is none is the
    // colour library asked for its own.
    if (handle)
        SetLastFailure("");
    else if (std::string why = FileOpenFailure(file); !why.empty())
        SetLastFailure("The file cannot be read as IT8 data: " + file + ": " + why);
    else
        Failed("The file cannot be read as IT8 data: " + file, before);
    // The property is declared before it is set, and the methods below depend on it to find their
    // data set.
    DeclareProperty(object, kHandleProperty, kNative);
    SetProperty(object, kHandleProperty, handle);
    DeclareCreateMethod(object);
    DeclareMethod(object, "DESTROY", Destroy, kVoid);
    DeclareMethod(object, "SAVE", Save, kInteger, { kString });
    DeclareMethod(object, "GETTYPE", GetType, kString);
    DeclareMethod(object, "GETDATAFORMAT", GetDataFormat, kString);
    DeclareMethod(object, "SETTYPE", SetType, kVoid, { kString });
    DeclareMethod(object, "GETPATCHNAME", GetPatchName, kString, { kInteger });
    DeclareMethod(object, "GETPROP", GetProp, kString, { kString });
    DeclareMethod(object, "SETPROP", SetProp, kInteger, { kString, kString });
    DeclareMethod(object, "ENUMPROPS", EnumProps, kString);
    // Both arguments are integers, so the declaration cannot reveal a mixed-up order; the
    // handler's pops must match it.
    DeclareMethod(object, "GETDATASETBYPOS", GetDataSetByPos, kString, { kInteger, kInteger });
    // The object handle is the single result that a declared function pushes, on success and
    // failed load alike.
    PushInteger(object);
}

} // namespace kexhost
