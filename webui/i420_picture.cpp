#include "webui/i420_picture.h"

#include <QtEndian>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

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

QByteArray I420Picture::message(quint64 bufferId, quint64 sequence) const
{
    QByteArray copy(reinterpret_cast<const char*>(bytes()), size());
    auto* header = reinterpret_cast<uchar*>(copy.data());
    qToLittleEndian<quint64>(bufferId, header + 40);
    qToLittleEndian<quint64>(sequence, header + 48);
    return copy;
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

namespace {

// BT.709 limited range from full-range RGB in Q15 fixed point: luma per pixel, chroma from the
// sum of a 2x2 block (hence two more bits of shift). Each chroma row sums to zero, so grey stays
// at 128. The vector and the scalar path compute the same numbers bit for bit.
constexpr int YR = 5983, YG = 20127, YB = 2032;
constexpr int UR = -3298, UG = -11094, UB = 14392;
constexpr int VR = 14392, VG = -13073, VB = -1319;
constexpr int LumaBias = (16 << 15) + (1 << 14);
constexpr int ChromaBias = (128 << 17) + (1 << 16);

inline uint8_t lumaOf(const uchar* bgra)
{
    return uint8_t((YR * bgra[2] + YG * bgra[1] + YB * bgra[0] + LumaBias) >> 15);
}

// One 2x2 block from its corners; at an odd width or height the right or lower ones repeat the
// left or upper ones, so the edge's chroma comes from its own pixels.
inline void chromaOf(const uchar* a, const uchar* b, const uchar* c, const uchar* d, uint8_t* u, uint8_t* v)
{
    const int bs = a[0] + b[0] + c[0] + d[0];
    const int gs = a[1] + b[1] + c[1] + d[1];
    const int rs = a[2] + b[2] + c[2] + d[2];
    *u = uint8_t((UR * rs + UG * gs + UB * bs + ChromaBias) >> 17);
    *v = uint8_t((VR * rs + VG * gs + VB * bs + ChromaBias) >> 17);
}

#if defined(__SSE2__)
// Eight BGRA pixels as 16-bit lanes per channel.
struct Channels
{
    __m128i b, g, r;
};

inline Channels channelsOf(const uchar* pixels)
{
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16));
    const __m128i byte = _mm_set1_epi32(0xff);
    // Values below 256 never saturate the signed packs.
    const auto channel = [&](int shift) {
        return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(low, shift), byte), _mm_and_si128(_mm_srli_epi32(high, shift), byte));
    };
    return {channel(0), channel(8), channel(16)};
}

// (xy.first * x + xy.second * y + z0.first * z + bias) >> Shift for eight 16-bit lanes.
template <int Shift>
inline __m128i weighted(__m128i x, __m128i y, __m128i z, __m128i xy, __m128i z0, __m128i bias)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x, y), xy), _mm_madd_epi16(_mm_unpacklo_epi16(z, zero), z0)), bias);
    const __m128i high = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x, y), xy), _mm_madd_epi16(_mm_unpackhi_epi16(z, zero), z0)), bias);
    return _mm_packs_epi32(_mm_srai_epi32(low, Shift), _mm_srai_epi32(high, Shift));
}

inline __m128i pairOf(int first, int second)
{
    return _mm_set1_epi32(int(uint32_t(uint16_t(first)) | (uint32_t(uint16_t(second)) << 16)));
}
#endif

// Two rows of BGRA (the lower may be the upper again) into two luma rows and one row of each
// chroma plane.
void convertRows(const uchar* top, const uchar* bottom, int width, uint8_t* lumaTop, uint8_t* lumaBottom, uint8_t* u, uint8_t* v)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i yRG = pairOf(YR, YG), yB = pairOf(YB, 0), lumaBias = _mm_set1_epi32(LumaBias);
    const __m128i uRG = pairOf(UR, UG), uB = pairOf(UB, 0), vRG = pairOf(VR, VG), vB = pairOf(VB, 0);
    const __m128i chromaBias = _mm_set1_epi32(ChromaBias);
    const __m128i ones = _mm_set1_epi16(1);
    for (; x + 16 <= width; x += 16) {
        __m128i lumaT[2], lumaB[2], rs[2], gs[2], bs[2];
        for (int half = 0; half < 2; ++half) {
            const Channels t = channelsOf(top + 4 * (x + 8 * half));
            const Channels b = channelsOf(bottom + 4 * (x + 8 * half));
            lumaT[half] = weighted<15>(t.r, t.g, t.b, yRG, yB, lumaBias);
            lumaB[half] = weighted<15>(b.r, b.g, b.b, yRG, yB, lumaBias);
            // Each 2x2 block's sum: the two rows added, then neighbouring lanes.
            rs[half] = _mm_madd_epi16(_mm_add_epi16(t.r, b.r), ones);
            gs[half] = _mm_madd_epi16(_mm_add_epi16(t.g, b.g), ones);
            bs[half] = _mm_madd_epi16(_mm_add_epi16(t.b, b.b), ones);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaTop + x), _mm_packus_epi16(lumaT[0], lumaT[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaBottom + x), _mm_packus_epi16(lumaB[0], lumaB[1]));
        const __m128i r = _mm_packs_epi32(rs[0], rs[1]);
        const __m128i g = _mm_packs_epi32(gs[0], gs[1]);
        const __m128i b = _mm_packs_epi32(bs[0], bs[1]);
        const __m128i us = weighted<17>(r, g, b, uRG, uB, chromaBias);
        const __m128i vs = weighted<17>(r, g, b, vRG, vB, chromaBias);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(us, us));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(vs, vs));
    }
#endif
    for (; x < width; x += 2) {
        const int right = std::min(x + 1, width - 1);
        const uchar* a = top + 4 * x;
        const uchar* b = top + 4 * right;
        const uchar* c = bottom + 4 * x;
        const uchar* d = bottom + 4 * right;
        lumaTop[x] = lumaOf(a);
        lumaBottom[x] = lumaOf(c);
        lumaTop[right] = lumaOf(b);
        lumaBottom[right] = lumaOf(d);
        chromaOf(a, b, c, d, u + x / 2, v + x / 2);
    }
}

} // namespace

namespace {

// The whole picture to I420 at its own size.
void convertPlanes(const QImage& image, uint8_t* const planes[], const int strides[])
{
    const int height = image.height();
    for (int y = 0; y < height; y += 2) {
        // An odd height's last chroma row comes from its last row alone.
        const int lower = std::min(y + 1, height - 1);
        convertRows(image.constScanLine(y), image.constScanLine(lower), image.width(), planes[0] + qsizetype(y) * strides[0],
                    planes[0] + qsizetype(lower) * strides[0], planes[1] + qsizetype(y / 2) * strides[1],
                    planes[2] + qsizetype(y / 2) * strides[2]);
    }
}

} // namespace

// Scalers for the pictures wanted smaller than they are, kept among the last few sizes.
struct I420Converter::Scaling
{
    struct Scaler
    {
        QSize from, to;
        SwsContext* context = nullptr;
    };

    Scaler scalers[Scalers];
    int next = 0;
    scaler::Planes full; // the picture at its own size, on its way to a smaller one
    QSize fullSize;
    qint64 fullKey = 0; // the cache key of the picture in `full`

    ~Scaling()
    {
        for (Scaler& s : scalers)
            sws_freeContext(s.context);
    }

    SwsContext* scalerFor(QSize from, QSize to)
    {
        for (Scaler& s : scalers)
            if (s.context && s.from == from && s.to == to)
                return s.context;
        Scaler& slot = scalers[next];
        next = (next + 1) % Scalers;
        sws_freeContext(slot.context);
        slot = Scaler{from, to, sws_getContext(from.width(), from.height(), AV_PIX_FMT_YUV420P, to.width(), to.height(),
                                               AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr)};
        return slot.context;
    }
};

I420Converter::I420Converter() : pool(std::make_shared<Pool>()), scaling(std::make_unique<Scaling>())
{
    pool->spares.reserve(SpareBuffers + 1);
}

I420Converter::~I420Converter() = default;

bool I420Converter::convertible(QSize size)
{
    const scaler::Layout layout = scaler::layout(AV_PIX_FMT_YUV420P, size.width(), size.height());
    return layout.isValid() && layout.planes == 3;
}

std::shared_ptr<const I420Picture> I420Converter::convert(const QImage& source, QSize wanted)
{
    if (source.isNull())
        return nullptr;
    const QImage image = source.format() == QImage::Format_RGB32 || source.format() == QImage::Format_ARGB32
                             ? source
                             : source.convertToFormat(QImage::Format_RGB32);
    if (image.isNull())
        return nullptr;
    const bool scaled = wanted.isValid() && !wanted.isEmpty() && wanted.width() <= image.width()
                        && wanted.height() <= image.height() && wanted != image.size();
    const QSize size = scaled ? wanted : image.size();
    const scaler::Layout layout = scaler::layout(AV_PIX_FMT_YUV420P, size.width(), size.height());
    if (!layout.isValid() || layout.planes != 3)
        return nullptr;
    const qsizetype bytes = I420Picture::FrameHeaderBytes + layout.bytes;
    std::unique_ptr<uint8_t, I420Picture::Free> memory = pool->take(bytes);
    if (!memory)
        return nullptr;
    uint8_t* planes[4] = {};
    layout.pointers(memory.get() + I420Picture::FrameHeaderBytes, planes);
    if (scaled) {
        // Converted at full size first, then the planes scaled: far quicker than the scaler's own
        // conversion from RGB.
        scaler::Planes& full = scaling->full;
        if (scaling->fullSize != image.size()) {
            scaling->fullSize = QSize();
            scaling->fullKey = 0;
            if (!full.allocate(AV_PIX_FMT_YUV420P, image.width(), image.height())) {
                pool->give(std::move(memory), bytes);
                return nullptr;
            }
            scaling->fullSize = image.size();
        }
        // Views of two sizes ask for the same picture one after the other.
        if (scaling->fullKey != image.cacheKey() || scaling->fullKey == 0) {
            convertPlanes(image, full.data, full.linesize);
            scaling->fullKey = image.cacheKey();
        }
        SwsContext* context = scaling->scalerFor(image.size(), size);
        if (!context || sws_scale(context, full.data, full.linesize, 0, image.height(), planes, layout.strides) < 1) {
            pool->give(std::move(memory), bytes);
            return nullptr;
        }
    } else {
        convertPlanes(image, planes, layout.strides);
    }

    uchar* header = memory.get();
    std::memset(header, 0, size_t(I420Picture::FrameHeaderBytes));
    const quint32 fields[] = {I420Picture::Magic,
                              quint32(I420Picture::FrameHeaderBytes),
                              quint32(size.width()),
                              quint32(size.height()),
                              quint32(layout.strides[0]),
                              quint32(layout.strides[1]),
                              quint32(I420Picture::FrameHeaderBytes + layout.offsets[0]),
                              quint32(I420Picture::FrameHeaderBytes + layout.offsets[1]),
                              quint32(I420Picture::FrameHeaderBytes + layout.offsets[2])};
    for (size_t i = 0; i < std::size(fields); ++i)
        qToLittleEndian<quint32>(fields[i], header + 4 * i);

    // The memory goes back to the spares when the last holder lets go of the picture.
    auto* picture = new I420Picture;
    picture->w = size.width();
    picture->h = size.height();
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
