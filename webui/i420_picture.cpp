#include "webui/i420_picture.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <QtEndian>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr int ScalerFlags = SWS_BILINEAR;

uint8_t* allocate(qsizetype bytes)
{
    // Header and planes are whole multiples of the alignment, so the planes stay aligned.
    return static_cast<uint8_t*>(std::aligned_alloc(scaler::StrideAlignment, size_t(bytes)));
}

} // namespace

void I420Picture::Free::operator()(uint8_t* p) const
{
    std::free(p);
}

void I420Picture::stamp(quint64 bufferId, quint64 sequence) const
{
    uchar* header = memory.get();
    qToLittleEndian<quint64>(bufferId, header + 40);
    qToLittleEndian<quint64>(sequence, header + 48);
}

// Spare memory, shared with the pictures: they hand their memory back from whichever thread lets
// go of them last.
struct I420Converter::Pool
{
    struct Spare
    {
        qsizetype bytes = 0;
        std::unique_ptr<uint8_t, I420Picture::Free> memory;
    };

    std::mutex lock;
    std::vector<Spare> spares;

    std::unique_ptr<uint8_t, I420Picture::Free> take(qsizetype bytes)
    {
        {
            const std::lock_guard<std::mutex> held(lock);
            for (auto spare = spares.begin(); spare != spares.end(); ++spare) {
                if (spare->bytes == bytes) {
                    std::unique_ptr<uint8_t, I420Picture::Free> memory = std::move(spare->memory);
                    spares.erase(spare);
                    return memory;
                }
            }
        }
        return std::unique_ptr<uint8_t, I420Picture::Free>(allocate(bytes));
    }

    void give(std::unique_ptr<uint8_t, I420Picture::Free> memory, qsizetype bytes)
    {
        if (!memory)
            return;
        std::unique_ptr<uint8_t, I420Picture::Free> oldest;
        const std::lock_guard<std::mutex> held(lock);
        if (spares.size() >= size_t(SpareBuffers)) {
            // The oldest size is the least likely to come back; freed after the lock is let go.
            oldest = std::move(spares.front().memory);
            spares.erase(spares.begin());
        }
        spares.push_back(Spare{bytes, std::move(memory)});
    }
};

struct I420Converter::State
{
    struct Scaler
    {
        QSize size;
        SwsContext* context = nullptr;
    };

    Scaler scalers[Scalers];
    int nextScaler = 0;
    QByteArray sourceScratch;

    ~State()
    {
        for (Scaler& s : scalers)
            sws_freeContext(s.context);
    }

    // A scaler for this size, kept among the last few: views of several sizes take turns.
    SwsContext* scalerFor(QSize size)
    {
        for (Scaler& s : scalers)
            if (s.context && s.size == size)
                return s.context;
        Scaler& slot = scalers[nextScaler];
        nextScaler = (nextScaler + 1) % Scalers;
        sws_freeContext(slot.context);
        slot.size = size;
        slot.context = sws_getContext(size.width(), size.height(), AV_PIX_FMT_BGRA, size.width(), size.height(),
                                      AV_PIX_FMT_YUV420P, ScalerFlags, nullptr, nullptr, nullptr);
        if (slot.context) {
            // Full-range RGB in, BT.709 limited range out: what the page's shader undoes.
            const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
            sws_setColorspaceDetails(slot.context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        } else {
            slot.size = QSize();
        }
        return slot.context;
    }

    // The scaler takes the chroma of an odd width's last column from that pixel and the one after
    // it: a copy whose rows repeat their last pixel keeps that column's colour.
    scaler::SourceRows oddWidthRows(const QImage& image)
    {
        const qsizetype rowBytes = qsizetype(image.width()) * 4;
        const qsizetype stride = scaler::paddedStride(rowBytes + 4);
        const qsizetype bytes = stride * image.height();
        if (sourceScratch.size() != bytes)
            sourceScratch = QByteArray(bytes, '\0');
        auto* rows = reinterpret_cast<uchar*>(sourceScratch.data());
        for (int y = 0; y < image.height(); ++y) {
            uchar* row = rows + qsizetype(y) * stride;
            std::memcpy(row, image.constScanLine(y), size_t(rowBytes));
            std::memcpy(row + rowBytes, row + rowBytes - 4, 4);
        }
        return {rows, int(stride)};
    }
};

I420Converter::I420Converter() : d(std::make_unique<State>()), pool(std::make_shared<Pool>())
{
    pool->spares.reserve(SpareBuffers + 1);
}

I420Converter::~I420Converter() = default;

bool I420Converter::convertible(QSize size)
{
    const scaler::Layout layout = scaler::layout(AV_PIX_FMT_YUV420P, size.width(), size.height());
    return layout.isValid() && layout.planes == 3;
}

std::shared_ptr<const I420Picture> I420Converter::convert(const QImage& source)
{
    if (source.isNull())
        return nullptr;
    const QImage image = source.format() == QImage::Format_RGB32 || source.format() == QImage::Format_ARGB32
                             ? source
                             : source.convertToFormat(QImage::Format_RGB32);
    const scaler::Layout layout = scaler::layout(AV_PIX_FMT_YUV420P, image.width(), image.height());
    if (image.isNull() || !layout.isValid() || layout.planes != 3)
        return nullptr;
    SwsContext* context = d->scalerFor(image.size());
    const scaler::SourceRows rows = image.width() % 2 ? d->oddWidthRows(image) : scaler::sourceRows(image, d->sourceScratch);
    if (!context || !rows.data)
        return nullptr;

    const qsizetype bytes = I420Picture::FrameHeaderBytes + layout.bytes;
    std::unique_ptr<uint8_t, I420Picture::Free> memory = pool->take(bytes);
    if (!memory)
        return nullptr;
    uint8_t* planes[4] = {};
    layout.pointers(memory.get() + I420Picture::FrameHeaderBytes, planes);
    const uint8_t* const sourcePlanes[1] = {rows.data};
    const int sourceStrides[1] = {rows.stride};
    if (sws_scale(context, sourcePlanes, sourceStrides, 0, image.height(), planes, layout.strides) < 1) {
        pool->give(std::move(memory), bytes);
        return nullptr;
    }

    uchar* header = memory.get();
    std::memset(header, 0, size_t(I420Picture::FrameHeaderBytes));
    const quint32 fields[] = {I420Picture::Magic,
                              quint32(I420Picture::FrameHeaderBytes),
                              quint32(image.width()),
                              quint32(image.height()),
                              quint32(layout.strides[0]),
                              quint32(layout.strides[1]),
                              quint32(I420Picture::FrameHeaderBytes + layout.offsets[0]),
                              quint32(I420Picture::FrameHeaderBytes + layout.offsets[1]),
                              quint32(I420Picture::FrameHeaderBytes + layout.offsets[2])};
    for (size_t i = 0; i < std::size(fields); ++i)
        qToLittleEndian<quint32>(fields[i], header + 4 * i);

    // The memory goes back to the spares when the last holder lets go of the picture.
    auto* picture = new I420Picture;
    picture->w = image.width();
    picture->h = image.height();
    picture->planes = layout;
    picture->memory = std::move(memory);
    std::weak_ptr<Pool> spares = pool;
    return std::shared_ptr<const I420Picture>(picture, [spares, bytes](const I420Picture* done) {
        auto* owned = const_cast<I420Picture*>(done);
        if (const std::shared_ptr<Pool> alive = spares.lock())
            alive->give(std::move(owned->memory), bytes);
        delete owned;
    });
}
