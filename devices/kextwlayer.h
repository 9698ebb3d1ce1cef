#pragma once
// The library's object layer over the TWAIN protocol: the data source manager (DSM), its list of
// sources, one open source, its capabilities through typed containers, and the three transfer
// mechanisms handing every image to an image sink.
//
// The layer is process-wide: one DSM connection, one application identity, at most one open
// source. The DSM is a device module loaded from $KEX_TWAIN_DSM, else kex/kexdsm.so beside the
// library, through the device module loader (never by a bare name).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/twain/kextwain.h"

// ---- exceptions -----------------------------------------------------------------------------
class TWException {
public:
    // Internal: return code 1, condition code 1, condition name "(internal)".
    explicit TWException(std::string message);
    // From a DSM result: for TWRC_FAILURE and TWRC_CHECKSTATUS the condition code is asked of
    // the open source (TWCC_BUMMER without one, or when the status call fails).
    TWException(int return_code, std::string message);
    virtual ~TWException() = default;

    int ReturnCode() const { return return_code_; }
    int ConditionCode() const { return condition_code_; }
    bool AtDSMLevel() const { return dsm_level_; }
    const std::string& Message() const { return message_; }
    const char* ConditionName() const { return condition_name_; }

protected:
    int return_code_ = 1;
    int condition_code_ = 1;
    bool dsm_level_ = false;
    std::string message_;
    const char* condition_name_ = "(internal)";
};
class TWTypeMismatchException : public TWException {
public:
    TWTypeMismatchException()
        : TWException("Type mismatch")
    {
    }
};
class TWOutOfMemory : public TWException {
public:
    TWOutOfMemory()
        : TWException("Out of memory")
    {
    }
};
class TWOutOfRange : public TWException {
public:
    TWOutOfRange()
        : TWException("Out of range")
    {
    }
};
class TWExceptionDSM : public TWException {
public:
    explicit TWExceptionDSM(std::string message)
        : TWException(std::move(message))
    {
        dsm_level_ = true;
    }
};

// The name of a condition code ("TWCC_SEQERROR"), or "(unknown)".
const char* TWConditionName(int code);

// ---- values and containers -------------------------------------------------------------------
class TWValue {
public:
    TWValue() = default;
    explicit TWValue(TW_UINT16 type)
        : type_(type)
    {
    }
    TW_UINT16 Type() const { return type_; }
    void SetType(TW_UINT16 type) { type_ = type; }
    // The size of one item of the type; "Type mismatch" for an unknown type.
    size_t size() const;
    static size_t SizeOf(TW_UINT16 type);
    uint8_t* data() { return value_; }
    const uint8_t* data() const { return value_; }

    double AsDouble() const;
    int32_t AsInt() const;
    std::string AsString() const;
    void SetInt(int32_t v);

private:
    TW_UINT16 type_ = twain::TWTY_UINT16;
    uint8_t value_[1028] = {}; // a TW_STR1024 and a terminator
};

class TWContainer {
public:
    TWContainer() = default;
    TWContainer(const TWContainer&) = delete;
    TWContainer& operator=(const TWContainer&) = delete;

    void Reset(TW_UINT16 container_type, TW_UINT16 item_type, int32_t count);
    TWValue& Item(int32_t index);
    int32_t FromBitMask(uint32_t mask);
    // Decodes a returned container; a block shorter than its header and items is refused
    // ("bad container"), whatever its counts say.
    void Decode(const TW_CAPABILITY& cap);
    // Allocates a moveable block, writes the container and stores it in cap.
    void Encode(TW_CAPABILITY& cap);

    TW_UINT16 ContainerType() const { return container_type_; }
    TW_UINT16 ItemType() const { return item_type_; }
    int32_t Count() const { return count_; }
    uint32_t Minimum() const { return min_; }
    uint32_t Maximum() const { return max_; }
    uint32_t Step() const { return step_; }
    uint32_t Current() const { return current_; }
    uint32_t Default() const { return default_; }
    void SetCurrent(uint32_t v) { current_ = v; }
    void SetDefault(uint32_t v) { default_ = v; }
    void SetRange(uint32_t min, uint32_t max, uint32_t step)
    {
        min_ = min;
        max_ = max;
        step_ = step;
    }
    TWValue& OneValue() { return one_; }
    // The OR of 1 << value of every item (16 bits).
    uint16_t Mask();

private:
    TW_UINT16 container_type_ = twain::TWON_ONEVALUE;
    TW_UINT16 item_type_ = twain::TWTY_UINT16;
    TWValue one_;
    uint32_t min_ = 0, max_ = 0, step_ = 0, current_ = 0, default_ = 0;
    std::vector<std::unique_ptr<TWValue>> enumeration_;
    std::vector<std::unique_ptr<TWValue>> array_;
    int32_t count_ = 0;
};

// Frees a container handle as the protocol asks (skipping a bad handle, unlocking while the lock
// count is 1 to 9, freeing a block of non-zero size).
void TWReleaseContainer(TW_HANDLE handle);

class TWCapability {
public:
    // Null when no source is open.
    static std::unique_ptr<TWCapability> Create(TW_UINT16 cap, const char* name);

    void Reset();
    void Set();
    void Get();
    void GetCurrent();
    void GetDefault();

    TWContainer& Container() { return container_; }
    TW_UINT16 Id() const { return id_; }
    const char* Name() const { return name_; }

private:
    TWCapability(TW_UINT16 cap, const char* name)
        : id_(cap)
        , name_(name)
    {
    }
    void Exchange(TW_UINT16 msg, const char* failure);
    TWContainer container_;
    TW_UINT16 id_;
    const char* name_;
    TW_CAPABILITY record_ {};
};

// ---- the image sink -----------------------------------------------------------------------------
class TWSource;
class TWImageSink {
public:
    virtual ~TWImageSink() = default;
    TW_UINT16 file_format = twain::TWFF_TIFF;
    std::string file_name;
    int transfer_mode = 0; // 0 native, 1 file, 2 memory
    int transfer_count = 0; // 0: leave CAP_XFERCOUNT; -1: all images
    int compression = 0;
    int pixel_type = -1; // -1: leave ICAP_PIXELTYPE

    virtual void Open() = 0;
    // After the last image; `complete` is false when an image failed or was cancelled, and the
    // sink then keeps nothing of this acquisition.
    virtual void Close(bool complete) = 0;
    virtual void BeginImage() = 0;
    virtual void ImageInfo(const TW_IMAGEINFO& info, TWSource& source) = 0;
    virtual void ImageLayout(const TW_IMAGELAYOUT& layout) = 0;
    virtual void PutMemStrip(const TW_IMAGEMEMXFER& block) = 0;
    virtual void EndImage() = 0;
    // The sink owns the handle from here on.
    virtual void NativeImage(TW_HANDLE handle) = 0;
    virtual void FileDone() = 0;
};

// ---- the DSM connection and its sources ------------------------------------------------------------
class TWSource;
class TWSourceManager {
public:
    static constexpr int kMaxSources = 32;
    // Fills the application identity, loads the DSM, resolves DSM_Entry and opens the DSM.
    TWSourceManager(uint32_t parent_window, const std::string& version_text, const std::string& manufacturer,
        const std::string& product_name, const std::string& product_family, int version_number, int language,
        int country);
    ~TWSourceManager();
    TWSourceManager(const TWSourceManager&) = delete;
    TWSourceManager& operator=(const TWSourceManager&) = delete;

    void OpenDSM();
    void CloseDSM();
    bool EnumerateSources();
    int SourceCount() const { return count_; }
    const TW_IDENTITY& SourceIdentity(int i) const { return sources_[i]; }
    int DefaultSourceIndex();
    void SetDefaultSource(int i);
    // Null when i is not below the count (a negative i is taken as 0).
    std::unique_ptr<TWSource> CreateSource(int i);
    uint32_t ParentWindow() const { return parent_; }

    // Where the DSM is loaded from: $KEX_TWAIN_DSM, else kex/kexdsm.so beside the library.
    static std::string DSMPath();

private:
    TW_IDENTITY sources_[kMaxSources] {};
    int count_ = 0;
    uint32_t parent_ = 0;
};

class TWSource {
public:
    TWSource(uint32_t parent_window, TW_IDENTITY& identity)
        : parent_(parent_window)
        , identity_(identity)
    {
    }
    ~TWSource();
    TWSource(const TWSource&) = delete;
    TWSource& operator=(const TWSource&) = delete;

    void Open();
    void Close();
    bool Enable(bool show_ui);
    bool Disable();

    bool SetTransferMechanism(int mode);
    bool SetTransferCount(int n);
    bool SetPixelType(int t);
    bool RestrictPixelTypes(uint32_t mask);
    bool SetBitDepths(uint32_t mask);
    bool SetCompressions(uint32_t mask);
    bool SetCompression(int c);
    int GetPixelFlavor();

    // 1 when the transfer completed, 0 when enabling or a transfer step failed, -1 when the user
    // closed the source without transferring or the message loop ended.
    int Acquire(TWImageSink* sink, bool show_ui);

    const TW_IDENTITY& Identity() const { return identity_; }

    // Bounds of the transfer loops.
    static constexpr uint32_t kMaxBufferSize = 64u << 20;
    static constexpr int kMaxImages = 1000;
    static constexpr int kMaxIdleBlocks = 1000;

private:
    int MemoryTransfer(TWImageSink& sink);
    int NativeTransfer(TWImageSink& sink);
    int FileTransfer(TWImageSink& sink);
    bool SetupBuffer(TW_IMAGEMEMXFER& block, TW_HANDLE* handle);
    // MSG_ENDXFER; the pending count, or 0 when it fails.
    uint16_t EndTransfer();
    void ResetPending();
    int EndlessFeed(bool& guard_active, TWImageSink& sink);
    // MSG_ENDXFER, then MSG_RESET of the images still pending: the source goes back to state 5.
    void EndAndDrop();
    uint32_t parent_;
    TW_IDENTITY& identity_;
};

// The DSM entry and the process-wide records, for the layers above (the wizard's probes) and
// tests: a call with the application identity as origin and the open source (or null).
TW_UINT16 TWCallSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
TW_UINT16 TWCallDSM(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
bool TWSourceIsOpen();
bool TWSourceIsEnabled();
bool TWDSMIsOpen();
const TW_IDENTITY& TWApplicationIdentity();
