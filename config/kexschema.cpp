/*
 * Builds the default configuration tree in memory: system settings under "/sys" and an empty
 * "/usr" node. Small factories make the leaves and nodes, one function per branch assembles them,
 * and BuildSystemSchema joins the branches under an unnamed root. The values given here are the
 * defaults, which an INI bank uses as fallback for keys its file doesn't hold. Names form both
 * lookup paths and INI sections and keys, so renaming one disconnects values already stored.
 */
#include "config/kexschema.h"

#include <new>
#include <utility>

#include "foundation/kexerror.h"

// Indexed by the property's value, so the order is part of the stored format: 0 is the mean, 1 the
// mode. Leaves keep a pointer to the table, which therefore has static storage.
const char* const kAverageMethodNames[] = {
    "Mean - Average pixel value",
    "Mode - Most frequent pixel value",
    nullptr,
};

// The table runs one name beyond the offered range (7, "YUVK Video"), which no editor offers.
const char* const kPixelTypeNames[] = {
    "< None >",
    "B/W",
    "Gray",
    "RGB Color",
    "CMY Separation",
    "CMYK Separation",
    "YUV Video",
    "YUVK Video",
    nullptr,
};

namespace {

using P = std::unique_ptr<KEXProp>;

// The value comes before the description here, the reverse of the KEXProp constructor. The
// parameter's type selects the integer overload.
P Int(const char* name, int32_t value, const char* description)
{
    return std::make_unique<KEXProp>(0, name, description, value);
}

// The double parameter makes the leaf real even if a caller passes a whole number. The type lives
// in the tree and not in the file, so 1.0 stored as "1" is still read as a real.
P Real(const char* name, double value, const char* description)
{
    return std::make_unique<KEXProp>(0, name, description, value);
}

// The value must not be null, since the constructor turns it into a string_view; an empty text is
// written as "".
P Text(const char* name, const char* value, const char* description)
{
    return std::make_unique<KEXProp>(0, name, description, value);
}

// The bounds are inclusive and must stay within the table: AverageMethod's two names allow 0 to 1,
// and index 2 is already the closing null.
P Choice(const char* name, int32_t lowest, int32_t highest, int32_t value, const char* const* names,
    const char* description)
{
    return std::make_unique<KEXProp>(0, name, description, lowest, highest, value, names);
}

// Every argument is built (and owned) before the node, so a failure part-way frees what was
// already made.
template <typename... Subs> P Node(const char* name, const char* description, Subs... subs)
{
    // Filled by push_back because the elements of an initializer list are const and a unique_ptr
    // can't be moved out of them. The fold runs left to right, so argument order becomes index
    // order and the first argument is the node's default sub-node.
    KEXProp::SubNodes list;
    list.reserve(sizeof...(subs));
    (list.push_back(std::move(subs)), ...);
    return std::make_unique<KEXProp>(name, description, std::move(list));
}

// Each call builds a separate branch, so "/sys/process/resizefilter" and
// "/sys/thumbnails/resizefilter" hold independent settings with equal defaults.
P ResizeFilter()
{
    return Node("resizefilter", "Default resize filtering", Text("x", "mitchell", "Resize filter on X axe"),
        Text("y", "mitchell", "Resize filter on Y axe"));
}

P Process()
{
    // The memory budget of the tiles of all tiled pipes together, in MiB; 0 lets the library
    // choose (a quarter of the available memory, 64 MiB to 2 GiB).
    return Node("process", "Default image processing settings", ResizeFilter(),
        Int("TileCache", 0, "Tile cache memory in MiB (0: automatic)"));
}

// The -1 of ImageCount survives the store, because ParseInt accepts a sign.
P Desktop()
{
    return Node("desktop", "Desktop settings", Int("autoadjust", 1, "Autoadjust mode"),
        Int("CompressionLevel", 2, "Preferred compression scheme"), Int("ImageCount", -1, "ImageCount"));
}

// Colours are plain integers and appear in decimal in the file: 0x808080 is stored as 8421504.
P Thumbnails()
{
    return Node("thumbnails", "Thumbnails settings", Int("autoadjust", 1, "Autoadjust mode"), ResizeFilter(),
        Int("Layout", 2, "Thumbnail layout"), Int("FileParts", 8, "Title composition"),
        Node("iconsize", "Icon sizes", Int("x", 85, "Icon size x"), Int("y", 110, "Icon size y")),
        // Mid grey as a Windows colour value (0x00BBGGRR).
        Int("BkColor", 0x808080, "Background color"), Int("TxtColor", 0, "Text color"),
        Int("Intent", -1, "Colorimetry intent"));
}

// The odd spelling in "OutlierTereshold" is part of its path and INI key, so it must match
// wherever the setting is looked up.
P Profilers()
{
    return Node("Profilers", "Profile generation",
        Node("Input", "Input devices", Node("Targets", "Targets", Text("Selected", "", "Selected target")),
            Node("Picker", "Picker", Int("SafeFrame", 50, "Safe frame %"),
                Text("Selected", "", "Selected picker"), Int("PushEndpoints", 0, "Push Endpoints"),
                Real("PushAmount", 1.0, "Push Endpoints Amount %"),
                Int("DiscardOutliers", 0, "DiscardOutliers"),
                Real("OutlierTereshold", 2.0, "OutlierTereshold"),
                Choice("AverageMethod", 0, 1, 0, kAverageMethodNames, "AverageMethod")),
            // Replaced by a fresh temporary file at every start of the system object.
            Text("Measurement", "", "IT8 measurement"), Text("Preset", "", "Preset"),
            Text("LastFilename", "", "LastFilename")),
        Node("Monitor", "Monitor devices", Text("Measurement", "", "IT8 measurement"),
            Text("Preset", "", "Preset")));
}

// The profile entries are only file names; nothing is opened or checked while the tree is built.
// Lookups ignore case, so "luv" finds "LUV", but the INI key is written as spelled here.
P Cms()
{
    return Node("cms", "Color management settings",
        Node("definput", "default input profiles", Int("UseDefaults", 1, "Use default colorspaces"),
            Text("rgb", "sRGB.icm", "Default RGB profile"), Text("cmy", "cmy.icm", "Default CMY profile"),
            Text("cmyk", "cmyk.icm", "Default CMYK profile"),
            Text("YCbCr", "YCbCr.icm", "Default YCbCr profile"),
            Text("LUV", "Luv.icm", "Default Luv profile"), Text("H5", "h5.icm", "Default 5-inks profile"),
            Text("H6", "h6.icm", "Default 6-inks profile")),
        Int("RenderingIntent", 0, "The visualization intent"), Int("ProofIntent", 3, "The proofing intent"),
        Int("flags", 0, "CMM flags"), Profilers());
}

// Each description precedes its value, unlike in Real, whose arguments are reordered below.
P Primary(const char* name, const char* description, const char* xdesc, double x, const char* ydesc, double y)
{
    return Node(name, description, Real("x", x, xdesc), Real("y", y, ydesc));
}

// "default" is the only sub-node and so has index 0, which makes "/sys/dev/monitor/./Calibrated"
// lead to "/sys/dev/monitor/default/Calibrated". The devices below follow the same layout;
// settings placed directly under "monitor" would shift or bypass that default.
P Monitor()
{
    return Node("monitor", "Monitor settings",
        Node("default", "Default monitor", Int("Calibrated", 0, "Monitor is calibrated by user?"),
            Real("ycorrection", 1.0, "Geometry correction"),
            Int("ColorMethod", 2, "Monitor color matching method"),
            Text("Profile", "sRGB.icm", "Monitor ICC profile"),
            Node("WhitePnt", "Monitor white point", Real("x", 0.2831, "Monitor White point x"),
                Real("y", 0.29711, "Monitor White point y")),
            Node("Primaries", "Monitor primaries",
                Primary("red", "Red primary", "Red primary x", 0.64, "Red primary y", 0.33),
                Primary("green", "Green primary", "Green primary x", 0.29, "Green primary y", 0.6),
                Primary("blue", "Blue primary", "Blue primary x", 0.15, "Blue primary y", 0.06)),
            Node("Gamma", "Monitor gamma", Int("type", 0, "Monitor gamma type"),
                Real("red", 2.4, "Monitor gamma red"), Real("green", 2.4, "Monitor gamma green"),
                Real("blue", 2.4, "Monitor gamma blue"))));
}

P Printer()
{
    return Node("printer", "Printer settings",
        Node("default", "Default printer",
            Int("EnableColorMatching", 0, "Enable color correction on printer"),
            Text("profile", "sRGB.icm", "ICC profile for printer")));
}

// Only the description of "Supported" differs between modes, so it is passed in whole.
P TransferMode(const char* name, const char* description, const char* supported)
{
    return Node(name, description, Int("Supported", 0, supported),
        Int("Compression", 0, "Hardware compression supported?"),
        Int("Depth16", 0, "16 bps images supported?"));
}

// Every value starts at 0. The native mode has just "Supported" and is therefore built without
// TransferMode; looking up its "Compression" or "Depth16" raises a not-found error.
P SupportedCaps()
{
    return Node("SupportedCaps", "Hardware profile",
        Int("ProfilingStage", 0, "Last reached state in hardware profiling"),
        Int("OnlineCheck", 0, "Does support online check?"), Int("CanUseUnits", 0, "Does support units?"),
        Int("CanUseIndicators", 0, "Does support indicators setting?"),
        Int("xferCountUseable", 0, "Does support xfercount?"),
        Int("PixelFlavorUseable", 0, "Does support pixel flavor properly?"),
        Int("FeederUseable", 0, "Does support feeder commands?"),
        Int("CanHideUI", 0, "Does support blind scan?"),
        Int("SupportedPixelTypes", 0, "Bitwise supported pixel types"),
        Int("SupportedTransferModes", 0, "Bitwise supported transfer modes"),
        Node("TransferModes", "Transfer modes",
            TransferMode("memory", "Memory transfer mode", "Memory transfer supported?"),
            TransferMode("disk", "Disk transfer mode", "Disk transfer supported?"),
            Node("native", "Native transfer mode", Int("Supported", 0, "Native transfer supported?"))),
        Int("CanRestrictPixelTypeSet", 0, "Can restrict available pixeltypes?"),
        Int("CanSetDefaultPixelType", 0, "Can default pixeltype to user?"));
}

// DefaultPixelType is stored as its number and not its name: "3" in the file stands for "RGB
// Color".
P Scanner()
{
    return Node("scanner", "Scanner/Camera settings",
        Node("default", "Default scanner", Int("ColorMethod", 0, "Scanner Color matching method"),
            Text("Profile", "sRGB.icm", "Scanner profile"),
            Text("Workspace", "sRGB.icm", "Conversion workspace"),
            Int("CurrentTransferMode", 0, "Image transfer mode"),
            Choice("DefaultPixelType", 0, 6, 0, kPixelTypeNames, "Default Image pixel type"),
            SupportedCaps()));
}

} // namespace

// The caller owns the returned tree, which isn't bound yet: until it is attached to a bank, reads
// and writes touch memory only. The empty root name keeps the root out of every path, and
// Find("/") still reaches it.
std::unique_ptr<KEXProp> BuildSystemSchema()
{
    try {
        return Node("", "root", Node("usr", "User"),
            Node("sys", "System", Process(), Desktop(), Thumbnails(), Cms(),
                Node("dev", "Devices", Monitor(), Printer(), Scanner())));
    } catch (const std::bad_alloc&) {
        // Covers allocations made by the factories, such as strings and the properties themselves;
        // Reserve converts its own failure with the same message. Branches already built are freed
        // as the exception passes.
        KEX_RAISE_OOM("KEXProp: Out of memory");
    }
}
