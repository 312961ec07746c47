// Files as another member may send them, through the header reader the loopback media server asks
// before a chat picture goes to the page. Besides crashes and reads past the input it checks what
// the server relies on: a picture that fits has a size of at least one pixel and at most the limit,
// and its type is named.

#include "chat/picture_header.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const PictureHeader header = readPictureHeader(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!header.readable()) {
        if (pictureFitsInline(header) || !header.mimeType().isEmpty())
            std::abort();
        return 0;
    }
    if (header.width < 0 || header.height < 0 || header.pixels() < 0 || header.mimeType().isEmpty())
        std::abort();
    if (pictureFitsInline(header) &&
        (header.width < 1 || header.height < 1 || header.pixels() > MaxInlinePicturePixels))
        std::abort();
    return 0;
}
