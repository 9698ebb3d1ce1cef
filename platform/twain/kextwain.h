/*
 * Defines the binary contract between an application, the source manager and a source. Each
 * request is a triplet of data group, data argument type and message, passed with one pointer to
 * the record that the type implies. The answer is a return code; after a failure, a DAT_STATUS
 * request fetches the condition code that explains it. Capability values travel in container
 * records behind a handle, while images travel natively, by file or in memory blocks. Since both
 * sides read the same bytes, field order, packing and numeric values must not change.
 */
#pragma once
// The TWAIN 1.9 protocol as a C interface: its scalar types, records and constants, with the
// layouts of the published protocol (records packed on 2-byte boundaries). TW_HANDLE and
// TW_MEMREF are pointer-sized: a handle is one of the moveable memory blocks of
// platform/mem/kexmem.h (or a window handle, where the protocol passes one). The data source
// manager's one entry point is DSM_Entry; a source module's is DS_Entry.
#include <cstddef>
#include <cstdint>

extern "C" {

// The sizes leave room for the terminator and keep the length even: 32 characters need 33 bytes,
// rounded up to 34.
typedef char TW_STR32[34];
typedef char TW_STR64[66];
typedef char TW_STR128[130];
typedef char TW_STR255[256];
typedef char TW_STR1024[1026];
typedef uint16_t TW_UNI512[512];

typedef int8_t TW_INT8;
typedef int16_t TW_INT16;
typedef int32_t TW_INT32;
typedef uint8_t TW_UINT8;
typedef uint16_t TW_UINT16;
typedef uint32_t TW_UINT32;
// Two bytes wide, so it can't be exchanged for C++ bool in a record.
typedef uint16_t TW_BOOL;
typedef void* TW_HANDLE;
typedef void* TW_MEMREF;

#pragma pack(push, 2)

// A signed whole part plus Frac / 65536. The fraction always adds, so -1.5 is Whole -2 with Frac
// 32768.
typedef struct {
    TW_INT16 Whole;
    TW_UINT16 Frac;
} TW_FIX32;

// The edges are in the unit chosen by ICAP_UNITS, not necessarily in inches.
typedef struct {
    TW_FIX32 Left;
    TW_FIX32 Top;
    TW_FIX32 Right;
    TW_FIX32 Bottom;
} TW_FRAME;

typedef struct {
    TW_UINT16 MajorNum;
    TW_UINT16 MinorNum;
    TW_UINT16 Language;
    TW_UINT16 Country;
    TW_STR32 Info;
} TW_VERSION;

// Id is the number the source manager gives out to tell applications and sources apart; the names
// are for people and for matching.
typedef struct {
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor;
    TW_UINT16 ProtocolMinor;
    TW_UINT32 SupportedGroups;
    TW_STR32 Manufacturer;
    TW_STR32 ProductFamily;
    TW_STR32 ProductName;
} TW_IDENTITY;

// ConType tells which container record hContainer holds, so it must be read before the memory is
// interpreted.
typedef struct {
    TW_UINT16 Cap;
    TW_UINT16 ConType;
    TW_HANDLE hContainer;
} TW_CAPABILITY;

// Item has 32 bits whatever ItemType says; smaller types use part of it, and a TW_FIX32 is stored
// as its four bytes.
typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 Item;
} TW_ONEVALUE;

// ItemList is the start of a list of NumItems packed items. Compute the size from the offset of
// ItemList, not from sizeof, which includes the placeholder and padding: five TW_UINT16 items take
// 6 + 10 = 16 bytes.
typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT8 ItemList[1];
} TW_ARRAY;

// CurrentIndex and DefaultIndex are zero-based positions in ItemList, not values. Three TW_UINT16
// items take 14 + 6 = 20 bytes.
typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT32 CurrentIndex;
    TW_UINT32 DefaultIndex;
    TW_UINT8 ItemList[1];
} TW_ENUMERATION;

// Unlike in an enumeration, the current and default entries are values. All five use 32 bits
// whatever ItemType is.
typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 MinValue;
    TW_UINT32 MaxValue;
    TW_UINT32 StepSize;
    TW_UINT32 DefaultValue;
    TW_UINT32 CurrentValue;
} TW_RANGE;

// The application passes its window system event in pEvent, and the source answers in TWMessage,
// with MSG_NULL when it has nothing to say.
typedef struct {
    TW_MEMREF pEvent;
    TW_UINT16 TWMessage;
} TW_EVENT;

typedef struct {
    TW_BOOL ShowUI;
    TW_BOOL ModalUI;
    TW_HANDLE hParent;
} TW_USERINTERFACE;

// A Count of 0xFFFF means that more images may follow but their number is unknown; 0 means none
// are left.
typedef struct {
    TW_UINT16 Count;
    TW_UINT32 EOJ; // Reserved before 1.7
} TW_PENDINGXFERS;

// Sizes are in bytes; TWON_DONTCARE32 stands for no particular limit or preference.
typedef struct {
    TW_UINT32 MinBufSize;
    TW_UINT32 MaxBufSize;
    TW_UINT32 Preferred;
} TW_SETUPMEMXFER;

typedef struct {
    TW_STR255 FileName;
    TW_UINT16 Format;
    TW_INT16 VRefNum;
} TW_SETUPFILEXFER;

// Flags joins one owner bit with either TWMF_POINTER or TWMF_HANDLE, which decides how TheMem is
// to be read.
typedef struct {
    TW_UINT32 Flags;
    TW_UINT32 Length;
    TW_MEMREF TheMem;
} TW_MEMORY;

// Describes one block of the image. Rows are BytesPerRow apart, which may be more than the pixels
// need, so a reader must step by it rather than by a computed width.
typedef struct {
    TW_UINT16 Compression;
    TW_UINT32 BytesPerRow;
    TW_UINT32 Columns;
    TW_UINT32 Rows;
    TW_UINT32 XOffset;
    TW_UINT32 YOffset;
    TW_UINT32 BytesWritten;
    TW_MEMORY Memory;
} TW_IMAGEMEMXFER;

// ImageWidth and ImageLength may be -1 when the size isn't known before the transfer.
typedef struct {
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_INT32 ImageWidth;
    TW_INT32 ImageLength;
    TW_INT16 SamplesPerPixel;
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
} TW_IMAGEINFO;

typedef struct {
    TW_FRAME Frame;
    TW_UINT32 DocumentNumber;
    TW_UINT32 PageNumber;
    TW_UINT32 FrameNumber;
} TW_IMAGELAYOUT;

typedef struct {
    TW_UINT16 ConditionCode;
    TW_UINT16 Reserved;
} TW_STATUS;

typedef struct {
    TW_IDENTITY identity;
    TW_STR255 dsPath;
} TW_TWUNKIDENTITY;

#pragma pack(pop)

// A null pDest addresses the source manager itself; otherwise the request goes to the source it
// identifies.
typedef TW_UINT16 (*DSMENTRYPROC)(
    TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);

} // extern "C"

// The layouts the protocol fixes.
static_assert(sizeof(TW_FIX32) == 4 && sizeof(TW_FRAME) == 16);
static_assert(sizeof(TW_VERSION) == 42 && sizeof(TW_IDENTITY) == 156);
// Without the 2-byte packing, Item would move to offset 4, and every container read from the other
// side would be misread.
static_assert(sizeof(TW_ONEVALUE) == 6 && offsetof(TW_ONEVALUE, Item) == 2);
static_assert(offsetof(TW_ARRAY, ItemList) == 6 && offsetof(TW_ENUMERATION, ItemList) == 14);
static_assert(sizeof(TW_RANGE) == 22);
// The handle's width depends on the platform, so this size is stated in terms of the pointer: 12
// bytes with 64-bit pointers, 8 with 32-bit ones.
static_assert(offsetof(TW_CAPABILITY, hContainer) == 4 && sizeof(TW_CAPABILITY) == 4 + sizeof(void*));
static_assert(sizeof(TW_IMAGEINFO) == 42 && sizeof(TW_IMAGELAYOUT) == 28);
static_assert(offsetof(TW_IMAGEMEMXFER, Memory) == 26);
static_assert(sizeof(TW_SETUPFILEXFER) == 260 && sizeof(TW_PENDINGXFERS) == 6);

namespace twain {

// Data groups.
inline constexpr TW_UINT32 DG_CONTROL = 0x0001, DG_IMAGE = 0x0002, DG_AUDIO = 0x0004;

// Data argument types.
enum : TW_UINT16 {
    // Types below 0x0100 belong to DG_CONTROL and those from 0x0101 on to DG_IMAGE.
    DAT_NULL = 0x0000,
    DAT_CAPABILITY = 0x0001,
    DAT_EVENT = 0x0002,
    DAT_IDENTITY = 0x0003,
    DAT_PARENT = 0x0004,
    DAT_PENDINGXFERS = 0x0005,
    DAT_SETUPMEMXFER = 0x0006,
    DAT_SETUPFILEXFER = 0x0007,
    DAT_STATUS = 0x0008,
    DAT_USERINTERFACE = 0x0009,
    DAT_XFERGROUP = 0x000a,
    DAT_TWUNKIDENTITY = 0x000b,
    DAT_IMAGEINFO = 0x0101,
    DAT_IMAGELAYOUT = 0x0102,
    DAT_IMAGEMEMXFER = 0x0103,
    DAT_IMAGENATIVEXFER = 0x0104,
    DAT_IMAGEFILEXFER = 0x0105,
};

// Messages.
enum : TW_UINT16 {
    MSG_NULL = 0x0000,
    MSG_GET = 0x0001,
    MSG_GETCURRENT = 0x0002,
    MSG_GETDEFAULT = 0x0003,
    MSG_GETFIRST = 0x0004,
    MSG_GETNEXT = 0x0005,
    MSG_SET = 0x0006,
    MSG_RESET = 0x0007,
    MSG_QUERYSUPPORT = 0x0008,
    // The next three go the other way, from the source to the application.
    MSG_XFERREADY = 0x0101,
    MSG_CLOSEDSREQ = 0x0102,
    MSG_CLOSEDSOK = 0x0103,
    MSG_OPENDSM = 0x0301,
    MSG_CLOSEDSM = 0x0302,
    MSG_OPENDS = 0x0401,
    MSG_CLOSEDS = 0x0402,
    MSG_USERSELECT = 0x0403,
    MSG_DISABLEDS = 0x0501,
    MSG_ENABLEDS = 0x0502,
    MSG_ENABLEDSUIONLY = 0x0503,
    MSG_PROCESSEVENT = 0x0601,
    MSG_ENDXFER = 0x0701,
};

// Return codes.
enum : TW_UINT16 {
    TWRC_SUCCESS = 0,
    TWRC_FAILURE = 1,
    // The request was carried out but not exactly as asked, for example with a value rounded to
    // one on offer; the caller should read the value back.
    TWRC_CHECKSTATUS = 2,
    TWRC_CANCEL = 3,
    TWRC_DSEVENT = 4,
    TWRC_NOTDSEVENT = 5,
    // A finished image is reported by this code, not by TWRC_SUCCESS, which in a memory transfer
    // means that more blocks follow.
    TWRC_XFERDONE = 6,
    TWRC_ENDOFLIST = 7,
    TWRC_INFONOTSUPPORTED = 8,
    TWRC_DATANOTAVAILABLE = 9,
};

// Condition codes.
enum : TW_UINT16 {
    TWCC_SUCCESS = 0,
    TWCC_BUMMER = 1,
    TWCC_LOWMEMORY = 2,
    TWCC_NODS = 3,
    TWCC_MAXCONNECTIONS = 4,
    TWCC_OPERATIONERROR = 5,
    TWCC_BADCAP = 6,
    TWCC_BADPROTOCOL = 9,
    TWCC_BADVALUE = 10,
    TWCC_SEQERROR = 11,
    TWCC_BADDEST = 12,
    TWCC_CAPUNSUPPORTED = 13,
    TWCC_CAPBADOPERATION = 14,
    TWCC_CAPSEQERROR = 15,
    TWCC_DENIED = 16,
    TWCC_FILEEXISTS = 17,
    TWCC_FILENOTFOUND = 18,
    TWCC_NOTEMPTY = 19,
    TWCC_PAPERJAM = 20,
    TWCC_PAPERDOUBLEFEED = 21,
    TWCC_FILEWRITEERROR = 22,
    TWCC_CHECKDEVICEONLINE = 23,
};

// Item types.
enum : TW_UINT16 {
    // The item type also fixes the item's width in a container's list: TWTY_BOOL takes two bytes,
    // TWTY_FIX32 four.
    TWTY_INT8 = 0,
    TWTY_INT16 = 1,
    TWTY_INT32 = 2,
    TWTY_UINT8 = 3,
    TWTY_UINT16 = 4,
    TWTY_UINT32 = 5,
    TWTY_BOOL = 6,
    TWTY_FIX32 = 7,
    TWTY_FRAME = 8,
    TWTY_STR32 = 9,
    TWTY_STR64 = 10,
    TWTY_STR128 = 11,
    TWTY_STR255 = 12,
    TWTY_STR1024 = 13,
    TWTY_UNI512 = 14,
};

// Container types.
enum : TW_UINT16 {
    TWON_ARRAY = 3,
    TWON_ENUMERATION = 4,
    TWON_ONEVALUE = 5,
    TWON_RANGE = 6,
    TWON_DONTCARE16 = 0xffff,
};
inline constexpr TW_UINT32 TWON_DONTCARE32 = 0xffffffff;

// Transfer mechanisms, file formats, pixel types, compressions, flavors, units.
enum : TW_UINT16 { TWSX_NATIVE = 0, TWSX_FILE = 1, TWSX_MEMORY = 2 };
enum : TW_UINT16 {
    TWFF_TIFF = 0,
    TWFF_PICT = 1,
    TWFF_BMP = 2,
    TWFF_XBM = 3,
    TWFF_JFIF = 4,
    TWFF_FPX = 5,
    TWFF_TIFFMULTI = 6,
    TWFF_PNG = 7,
};
// kexsane_configure tests for the same numbers: 0 selects line art and 2 colour.
enum : TW_UINT16 {
    TWPT_BW = 0,
    TWPT_GRAY = 1,
    TWPT_RGB = 2,
    TWPT_PALETTE = 3,
    TWPT_CMY = 4,
    TWPT_CMYK = 5,
    TWPT_YUV = 6,
    TWPT_YUVK = 7,
    TWPT_CIEXYZ = 8,
};
enum : TW_UINT16 {
    TWCP_NONE = 0,
    TWCP_PACKBITS = 1,
    TWCP_GROUP31D = 2,
    TWCP_GROUP31DEOL = 3,
    TWCP_GROUP32D = 4,
    TWCP_GROUP4 = 5,
    TWCP_JPEG = 6,
    TWCP_LZW = 7,
    TWCP_JBIG = 8,
};
// With chocolate a pixel value of 0 is black, with vanilla it is white.
enum : TW_UINT16 { TWPF_CHOCOLATE = 0, TWPF_VANILLA = 1 };
enum : TW_UINT16 {
    TWUN_INCHES = 0,
    TWUN_CENTIMETERS = 1,
    TWUN_PICAS = 2,
    TWUN_POINTS = 3,
    TWUN_TWIPS = 4,
    TWUN_PIXELS = 5,
};
// Memory flags of TW_MEMORY.
enum : TW_UINT32 {
    // Separate bits, meant to be combined with OR.
    TWMF_APPOWNS = 0x1,
    TWMF_DSMOWNS = 0x2,
    TWMF_DSOWNS = 0x4,
    TWMF_POINTER = 0x8,
    TWMF_HANDLE = 0x10,
};
inline constexpr TW_UINT16 TWLG_USA = 13, TWCY_USA = 1;

// Capabilities.
enum : TW_UINT16 {
    CAP_XFERCOUNT = 0x0001,
    ICAP_COMPRESSION = 0x0100,
    ICAP_PIXELTYPE = 0x0101,
    ICAP_UNITS = 0x0102,
    ICAP_XFERMECH = 0x0103,
    CAP_AUTHOR = 0x1000,
    CAP_CAPTION = 0x1001,
    CAP_FEEDERENABLED = 0x1002,
    CAP_FEEDERLOADED = 0x1003,
    CAP_TIMEDATE = 0x1004,
    CAP_SUPPORTEDCAPS = 0x1005,
    CAP_EXTENDEDCAPS = 0x1006,
    CAP_AUTOFEED = 0x1007,
    CAP_CLEARPAGE = 0x1008,
    CAP_FEEDPAGE = 0x1009,
    CAP_REWINDPAGE = 0x100a,
    CAP_INDICATORS = 0x100b,
    CAP_SUPPORTEDCAPSEXT = 0x100c,
    CAP_PAPERDETECTABLE = 0x100d,
    CAP_UICONTROLLABLE = 0x100e,
    CAP_DEVICEONLINE = 0x100f,
    CAP_AUTOSCAN = 0x1010,
    CAP_SERIALNUMBER = 0x1024,
    ICAP_BRIGHTNESS = 0x1101,
    ICAP_CONTRAST = 0x1103,
    ICAP_PHYSICALWIDTH = 0x1111,
    ICAP_PHYSICALHEIGHT = 0x1112,
    ICAP_XNATIVERESOLUTION = 0x1116,
    ICAP_YNATIVERESOLUTION = 0x1117,
    ICAP_XRESOLUTION = 0x1118,
    ICAP_YRESOLUTION = 0x1119,
    ICAP_PIXELFLAVOR = 0x111f,
    ICAP_PLANARCHUNKY = 0x1120,
    ICAP_BITDEPTH = 0x112b,
    ICAP_UNDEFINEDIMAGESIZE = 0x112d,
};

} // namespace twain
