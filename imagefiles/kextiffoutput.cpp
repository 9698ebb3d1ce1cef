// KEXTiffOutput over the TIFF handles of kextiffio.
#include "imagefiles/kextiffoutput.h"

#include "imagefiles/internal/kextiffio.h"

std::unique_ptr<KEXTiffOutput> KEXTiffOutput::Open(const std::string& path, const char* mode)
{
    auto h = kextiff::TiffHandle::OpenWrite(path, mode);
    // The reason stays in LastOpenError() for the calling thread.
    if (!h)
        return nullptr;
    return std::unique_ptr<KEXTiffOutput>(new KEXTiffOutput(std::move(h)));
}

const std::string& KEXTiffOutput::LastOpenError()
{
    return kextiff::TiffHandle::LastOpenError();
}

KEXTiffOutput::KEXTiffOutput(std::unique_ptr<kextiff::TiffHandle> h)
    : h_(std::move(h))
{
}

KEXTiffOutput::~KEXTiffOutput()
{
    // Without this, the handle's own destructor would call TIFFClose and flush the pending data.
    // An output dropped without Close() therefore writes nothing more, though what already reached
    // the file remains.
    if (h_ && h_->IsOpen())
        h_->Discard();
}

TIFF* KEXTiffOutput::get()
{
    return h_->get();
}

const std::string& KEXTiffOutput::LastError() const
{
    return h_->LastError();
}

bool KEXTiffOutput::Close()
{
    return h_->Close();
}

void KEXTiffOutput::Discard()
{
    h_->Discard();
}
