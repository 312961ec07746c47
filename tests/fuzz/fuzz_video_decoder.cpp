// Encoded frames as they come out of reassembly, fed to one stream's decoder. The input is split
// at the bytes FF FE FD FC into up to eight frames decoded in turn on one open codec, so that
// later frames meet the state earlier ones left; every input starts on a closed decoder.

#include "video/scaler_destination.h"
#include "video/video_codec.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VideoDecoder decoder;
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;

    decoder.reset();
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const QByteArray separator("\xff\xfe\xfd\xfc", 4);
    qsizetype start = 0;
    for (int frame = 0; frame < 8 && start <= input.size(); ++frame) {
        qsizetype end = input.indexOf(separator, start);
        if (end < 0 || frame == 7)
            end = input.size();
        QImage image;
        if (decoder.decode(input.mid(start, end - start), image)) {
            // A picture must be what the decoder promises: RGB32 within the size limits, its rows
            // with room for the converter's vectors (libswscale is not instrumented, so a write past
            // them shows only as heap corruption, at random, later).
            if (image.format() != QImage::Format_RGB32 || image.width() > VideoDecoder::MaxWidth ||
                image.height() > VideoDecoder::MaxHeight ||
                image.bytesPerLine() < scaler::paddedStride(qsizetype(image.width()) * 4))
                __builtin_trap();
        }
        start = end + separator.size();
    }
    return 0;
}
