// Every conversion the project hands libswscale, run into destinations laid out by the scaler
// helper with guard bytes right after each plane's last row: no byte past a picture's rows may
// change. The library is not instrumented, so the sanitizers cannot see such a write.
#include "tests/support/test_main.h"
#include "video/scaler_destination.h"

#include <QTest>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

Q_DECLARE_METATYPE(AVPixelFormat)

namespace {

constexpr qsizetype GuardBytes = 256;
constexpr uint8_t Guard = 0xa5;

struct ScalerDeleter
{
    void operator()(SwsContext* c) const { sws_freeContext(c); }
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// The sizes the checks run over: every width from 1 to 64 at a few heights (one row, even and
// odd), and a portrait stream.
QList<QSize> checkedSizes()
{
    QList<QSize> sizes;
    for (int width = 1; width <= 64; ++width)
        for (int height : {1, 14, 17})
            sizes << QSize(width, height);
    sizes << QSize(360, 640);
    return sizes;
}

// A source as the codec hands it out (libavutil's padded frame buffers), filled with in-range
// samples that vary along the row, so every vector carries different values.
std::unique_ptr<AVFrame, ScalerDeleter> sourceFrame(AVPixelFormat format, QSize size)
{
    std::unique_ptr<AVFrame, ScalerDeleter> frame(av_frame_alloc());
    frame->format = format;
    frame->width = size.width();
    frame->height = size.height();
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return {};
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    const int depth = descriptor->comp[0].depth;
    const int planes = av_pix_fmt_count_planes(format);
    for (int p = 0; p < planes; ++p) {
        const int rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(size.height(), descriptor->log2_chroma_h) : size.height();
        for (int y = 0; y < rows; ++y) {
            uint8_t* row = frame->data[p] + qsizetype(y) * frame->linesize[p];
            if (depth > 8) {
                auto* samples = reinterpret_cast<uint16_t*>(row);
                for (int x = 0; x < frame->linesize[p] / 2; ++x)
                    samples[x] = uint16_t((x * 37 + y * 11 + p * 50) % (1 << depth));
            } else {
                for (int x = 0; x < frame->linesize[p]; ++x)
                    row[x] = uint8_t(x * 37 + y * 11 + p * 50);
            }
        }
    }
    return frame;
}

QImage sourceImage(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] = qRgb(x * 37 + y, x * 5 + y * 13, 255 - x * 3);
    }
    return image;
}

// One destination plane in memory of its own: the plane's rows, then guard bytes.
struct GuardedPlane
{
    std::vector<uint8_t> memory;
    qsizetype rowsBytes = 0;

    explicit GuardedPlane(qsizetype bytes) : memory(size_t(bytes + GuardBytes), 0), rowsBytes(bytes)
    {
        std::memset(memory.data() + bytes, Guard, GuardBytes);
    }
    // Bytes of the guard the conversion changed.
    int changedGuardBytes() const
    {
        int changed = 0;
        for (qsizetype i = rowsBytes; i < qsizetype(memory.size()); ++i)
            changed += memory[size_t(i)] != Guard;
        return changed;
    }
};

// Strides of a destination with no padding: each row exactly its bytes.
scaler::Layout tightLayout(AVPixelFormat format, QSize size)
{
    scaler::Layout layout = scaler::layout(format, size.width(), size.height());
    int rowBytes[4] = {};
    av_image_fill_linesizes(rowBytes, format, size.width());
    for (int p = 0; p < layout.planes; ++p) {
        layout.planeBytes[p] = layout.planeBytes[p] / layout.strides[p] * rowBytes[p];
        layout.strides[p] = rowBytes[p];
    }
    return layout;
}

struct Conversion
{
    AVPixelFormat source = AV_PIX_FMT_NONE;
    AVPixelFormat destination = AV_PIX_FMT_NONE;
    int flags = SWS_FAST_BILINEAR;
    bool fullRange = false;
    bool scaled = false; // the source is larger than the destination
};

// Converts one picture of `size` into planes laid out by `layout`, each followed by guard bytes;
// the planes whose guard changed are described in the result ("plane 0: 16 bytes").
QStringList spills(const Conversion& c, QSize size, const scaler::Layout& layout)
{
    const QSize sourceSize = c.scaled ? QSize(size.width() * 3 / 2 + 1, size.height() * 3 / 2 + 1) : size;
    std::unique_ptr<AVFrame, ScalerDeleter> frame;
    QImage image;
    QByteArray scratch;
    const uint8_t* sourcePlanes[4] = {};
    int sourceStrides[4] = {};
    if (c.source == AV_PIX_FMT_BGRA) {
        // Packed pictures reach the scaler through the helper, as the encoder hands them over.
        image = sourceImage(sourceSize);
        const scaler::SourceRows rows = scaler::sourceRows(image, scratch);
        sourcePlanes[0] = rows.data;
        sourceStrides[0] = rows.stride;
    } else {
        frame = sourceFrame(c.source, sourceSize);
        if (!frame)
            return {QStringLiteral("no source frame")};
        for (int p = 0; p < 4; ++p) {
            sourcePlanes[p] = frame->data[p];
            sourceStrides[p] = frame->linesize[p];
        }
    }

    std::unique_ptr<SwsContext, ScalerDeleter> context(sws_getContext(sourceSize.width(), sourceSize.height(),
                                                                      c.source, size.width(), size.height(),
                                                                      c.destination, c.flags, nullptr, nullptr,
                                                                      nullptr));
    if (!context)
        return {QStringLiteral("no scaler")};
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(context.get(), coefficients, c.fullRange ? 1 : 0, coefficients,
                             c.destination == AV_PIX_FMT_BGRA ? 1 : 0, 0, 1 << 16, 1 << 16);

    std::vector<GuardedPlane> planes;
    uint8_t* destination[4] = {};
    for (int p = 0; p < layout.planes; ++p) {
        planes.emplace_back(layout.planeBytes[p]);
        destination[p] = planes.back().memory.data();
    }
    if (sws_scale(context.get(), sourcePlanes, sourceStrides, 0, sourceSize.height(), destination, layout.strides) !=
        size.height())
        return {QStringLiteral("conversion failed")};
    QStringList out;
    for (int p = 0; p < layout.planes; ++p) {
        if (const int changed = planes[size_t(p)].changedGuardBytes())
            out << QStringLiteral("plane %1: %2 bytes").arg(p).arg(changed);
    }
    return out;
}

QString sizeText(QSize size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// The strides each hand-over of the helper gives for this size, against its layout.
QString strideMismatch(AVPixelFormat format, QSize size, const scaler::Layout& layout)
{
    if (format == AV_PIX_FMT_BGRA) {
        const QImage image = scaler::image(size.width(), size.height());
        if (image.size() != size || image.bytesPerLine() != layout.strides[0])
            return QStringLiteral("image %1 has %2 bytes per line").arg(sizeText(image.size())).arg(image.bytesPerLine());
    }
    std::unique_ptr<AVFrame, ScalerDeleter> frame(av_frame_alloc());
    scaler::Planes planes;
    if (scaler::writableFrame(frame.get(), format, size.width(), size.height()) < 0 ||
        !planes.allocate(format, size.width(), size.height()))
        return QStringLiteral("no frame or planes");
    for (int p = 0; p < 4; ++p) {
        if (frame->linesize[p] != layout.strides[p] || planes.linesize[p] != layout.strides[p])
            return QStringLiteral("plane %1: frame %2, planes %3, layout %4")
                .arg(p)
                .arg(frame->linesize[p])
                .arg(planes.linesize[p])
                .arg(layout.strides[p]);
    }
    return {};
}

} // namespace

class TestScalerDestination : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Quiet: the full-range YUVJ formats draw a deprecation note each, the refused sizes an error.
        av_log_set_level(AV_LOG_FATAL);
    }

    // The conversions of the project: the stream decoder (every format the H.264 decoder gives,
    // both ranges), the reference decoder of the tests, the encoder (capture pictures into the
    // encoders' formats, at their size and scaled down), the tests' clip maker, and planar YUV
    // to I420 as the page's frames will need it.
    void rowsStayInTheirStride_data()
    {
        QTest::addColumn<AVPixelFormat>("source");
        QTest::addColumn<AVPixelFormat>("destination");
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("fullRange");
        QTest::addColumn<bool>("scaled");
        const AVPixelFormat decoded[] = {AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUVJ420P,    AV_PIX_FMT_YUV422P,
                                         AV_PIX_FMT_YUVJ422P,    AV_PIX_FMT_YUV444P,     AV_PIX_FMT_YUVJ444P,
                                         AV_PIX_FMT_GRAY8,       AV_PIX_FMT_GBRP,        AV_PIX_FMT_YUV420P9LE,
                                         AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE,
                                         AV_PIX_FMT_YUV420P12LE, AV_PIX_FMT_GRAY10LE,    AV_PIX_FMT_GBRP10LE};
        for (AVPixelFormat format : decoded)
            for (bool full : {false, true})
                QTest::addRow("decoder %s to bgra, %s range", av_get_pix_fmt_name(format), full ? "full" : "limited")
                    << format << AV_PIX_FMT_BGRA << int(SWS_FAST_BILINEAR) << full << false;
        QTest::newRow("reference decoder yuv420p to bgra") << AV_PIX_FMT_YUV420P << AV_PIX_FMT_BGRA << int(SWS_POINT)
                                                           << false << false;
        for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12})
            for (bool scaled : {false, true})
                QTest::addRow("encoder bgra to %s%s", av_get_pix_fmt_name(format), scaled ? ", scaled" : "")
                    << AV_PIX_FMT_BGRA << format << int(SWS_FAST_BILINEAR) << true << scaled;
        QTest::newRow("test clips bgra to yuv420p") << AV_PIX_FMT_BGRA << AV_PIX_FMT_YUV420P << int(SWS_BICUBIC)
                                                    << true << false;
        for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                     AV_PIX_FMT_YUV444P, AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUV420P10LE})
            for (bool scaled : {false, true})
                QTest::addRow("i420 from %s%s", av_get_pix_fmt_name(format), scaled ? ", scaled" : "")
                    << format << AV_PIX_FMT_YUV420P << int(SWS_FAST_BILINEAR) << false << scaled;
    }

    void rowsStayInTheirStride()
    {
        QFETCH(AVPixelFormat, source);
        QFETCH(AVPixelFormat, destination);
        QFETCH(int, flags);
        QFETCH(bool, fullRange);
        QFETCH(bool, scaled);
        const Conversion conversion{source, destination, flags, fullRange, scaled};
        QStringList failures;
        for (const QSize size : checkedSizes()) {
            const scaler::Layout layout = scaler::layout(destination, size.width(), size.height());
            QVERIFY(layout.isValid());
            if (const QString mismatch = strideMismatch(destination, size, layout); !mismatch.isEmpty())
                failures << sizeText(size) + QStringLiteral(": ") + mismatch;
            const QStringList spilled = spills(conversion, size, layout);
            if (!spilled.isEmpty())
                failures << sizeText(size) + QStringLiteral(" wrote past its rows: ") + spilled.join(QStringLiteral(", "));
        }
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 failures, the first:\n").arg(failures.size()) +
                                                failures.mid(0, 8).join(QLatin1Char('\n'))));
    }

    // The fault the padding mends, seen by the same check: rows of exactly their pixels spill
    // into the next row and the last one past the picture. Only the library's vector code does.
    void unpaddedRowsSpill()
    {
        if (!(av_get_cpu_flags() & AV_CPU_FLAG_SSSE3))
            QSKIP("this processor runs libswscale's plain C converters");
        const Conversion conversion{AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA};
        for (const QSize size : {QSize(12, 14), QSize(360, 640)}) {
            const QStringList spilled = spills(conversion, size, tightLayout(AV_PIX_FMT_BGRA, size));
            QVERIFY2(!spilled.isEmpty(), qPrintable(sizeText(size)));
        }
    }

    // A packed source whose last padded row ends where the readable memory ends: a read past it
    // stops the test. The helper hands over an image's own rows once their stride has the room,
    // else a padded copy.
    void packedSourcesAreReadInsideTheirRows()
    {
        const long page = sysconf(_SC_PAGESIZE);
        for (const QSize size : checkedSizes()) {
            const qsizetype stride = scaler::paddedStride(qsizetype(size.width()) * 4);
            const qsizetype bytes = stride * size.height();
            const size_t mapped = size_t((bytes + page - 1) / page * page + page);
            auto* base = static_cast<uint8_t*>(
                mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            QVERIFY(base != MAP_FAILED);
            QCOMPARE(mprotect(base + mapped - size_t(page), size_t(page), PROT_NONE), 0);
            uint8_t* rows = base + mapped - size_t(page) - size_t(bytes);
            QImage picture(rows, size.width(), size.height(), stride, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);

            QByteArray scratch;
            const scaler::SourceRows source = scaler::sourceRows(picture, scratch);
            QCOMPARE(source.data, rows);
            QVERIFY(scratch.isEmpty());
            // Into the encoders' formats at the capture's size and scaled down to a smaller encoder.
            const QSize smaller(qMax(1, size.width() * 2 / 3), qMax(1, size.height() * 2 / 3));
            for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
                for (const QSize target : {size, smaller}) {
                    std::unique_ptr<SwsContext, ScalerDeleter> context(
                        sws_getContext(size.width(), size.height(), AV_PIX_FMT_BGRA, target.width(), target.height(),
                                       format, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
                    scaler::Planes planes;
                    QVERIFY(context && planes.allocate(format, target.width(), target.height()));
                    QCOMPARE(sws_scale(context.get(), &source.data, &source.stride, 0, size.height(), planes.data,
                                       planes.linesize),
                             target.height());
                }
            }
            picture = QImage();
            munmap(base, mapped);

            // An image of unpadded rows goes over as a padded copy of its pixels.
            const QImage tight = sourceImage(size);
            const scaler::SourceRows copy = scaler::sourceRows(tight, scratch);
            if (tight.bytesPerLine() < stride) {
                QCOMPARE(copy.stride, int(stride));
                QCOMPARE(scratch.size(), bytes);
                QCOMPARE(copy.data, reinterpret_cast<const uint8_t*>(scratch.constData()));
                for (int y = 0; y < size.height(); ++y)
                    QCOMPARE(std::memcmp(copy.data + y * stride, tight.constScanLine(y), size_t(size.width()) * 4), 0);
            } else {
                QCOMPARE(copy.data, tight.constBits());
            }
        }
    }

    void layoutRefusesWhatItCannotLayOut_data()
    {
        QTest::addColumn<AVPixelFormat>("format");
        QTest::addColumn<QSize>("size");
        QTest::newRow("no width") << AV_PIX_FMT_BGRA << QSize(0, 4);
        QTest::newRow("negative height") << AV_PIX_FMT_YUV420P << QSize(4, -1);
        QTest::newRow("beyond the library's size check") << AV_PIX_FMT_BGRA << QSize(65536, 65536);
        QTest::newRow("no format") << AV_PIX_FMT_NONE << QSize(16, 16);
        QTest::newRow("paletted") << AV_PIX_FMT_PAL8 << QSize(16, 16);
        QTest::newRow("hardware surface") << AV_PIX_FMT_VAAPI << QSize(16, 16);
    }

    void layoutRefusesWhatItCannotLayOut()
    {
        QFETCH(AVPixelFormat, format);
        QFETCH(QSize, size);
        QVERIFY(!scaler::layout(format, size.width(), size.height()).isValid());
        scaler::Planes planes;
        QVERIFY(!planes.allocate(format, size.width(), size.height()));
        QVERIFY(planes.data[0] == nullptr);
        std::unique_ptr<AVFrame, ScalerDeleter> frame(av_frame_alloc());
        QVERIFY(scaler::writableFrame(frame.get(), format, size.width(), size.height()) < 0);
        if (format == AV_PIX_FMT_BGRA)
            QVERIFY(scaler::image(size.width(), size.height()).isNull());
    }

    // Users see a picture of the true width; the padding is only in its stride, and the buffer
    // lives as long as the last copy of the image.
    void imageHasTheTrueSize()
    {
        QImage image = scaler::image(13, 5);
        QCOMPARE(image.size(), QSize(13, 5));
        QCOMPARE(image.format(), QImage::Format_RGB32);
        QCOMPARE(image.bytesPerLine(), 64);
        image.fill(qRgb(1, 2, 3));
        QImage copy = image;
        image = QImage();
        QCOMPARE(copy.pixel(12, 4), qRgb(1, 2, 3));
        const uchar* before = copy.constBits();
        copy.setPixel(0, 0, qRgb(9, 9, 9)); // sole owner: written in place, not copied
        QCOMPARE(copy.constBits(), before);
        const QImage detached = copy.copy();
        QCOMPARE(detached.size(), QSize(13, 5));
        QCOMPARE(detached.pixel(0, 0), qRgb(9, 9, 9));
    }

    // The encoder calls this before every conversion: it keeps its buffers while it owns them
    // alone, and takes fresh padded ones when the codec still holds a reference or the size moved.
    void writableFrameKeepsOwnBuffersOnly()
    {
        std::unique_ptr<AVFrame, ScalerDeleter> frame(av_frame_alloc());
        QCOMPARE(scaler::writableFrame(frame.get(), AV_PIX_FMT_YUV420P, 30, 20), 0);
        const uint8_t* first = frame->data[0];
        QCOMPARE(frame->linesize[0], 64);
        QCOMPARE(frame->linesize[1], 64);
        QCOMPARE(scaler::writableFrame(frame.get(), AV_PIX_FMT_YUV420P, 30, 20), 0);
        QCOMPARE(frame->data[0], first);

        std::unique_ptr<AVFrame, ScalerDeleter> held(av_frame_alloc());
        QCOMPARE(av_frame_ref(held.get(), frame.get()), 0);
        QCOMPARE(scaler::writableFrame(frame.get(), AV_PIX_FMT_YUV420P, 30, 20), 0);
        QVERIFY(frame->data[0] != held->data[0]);
        QVERIFY(av_frame_is_writable(frame.get()));
        QCOMPARE(frame->linesize[0], 64);

        QCOMPARE(scaler::writableFrame(frame.get(), AV_PIX_FMT_NV12, 100, 20), 0);
        QCOMPARE(frame->format, int(AV_PIX_FMT_NV12));
        QCOMPARE(frame->width, 100);
        QCOMPARE(frame->linesize[0], 128);
        QCOMPARE(frame->linesize[1], 128);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestScalerDestination)
#include "tst_scaler_destination.moc"
