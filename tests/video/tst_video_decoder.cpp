/*
 * Runs H.264 clips encoded in memory through VideoDecoder and checks the pictures, the refusals
 * and the reuse of picture memory. A decode takes one encoded frame and fills a QImage; when it
 * returns false the image is null, and lastError keeps its earlier text if the input size was
 * refused or the data merely held no picture. The codec opens with the first input of acceptable
 * size and stays open until reset, so frames have to be fed in stream order, beginning with a key
 * frame.
 */
#include "video/scaler_destination.h"
#include "video/video_codec.h"

#include "tests/support/h264_clip.h"
#include "tests/support/test_main.h"

#include <QSet>
#include <QTest>

using testsupport::H264ClipOptions;
using testsupport::encodeH264Clip;

namespace {

// The parameter sets of a key frame and an end of sequence, without a picture: the codec takes
// them and gives nothing, which is no error.
QByteArray withoutPicture(const QByteArray& keyFrame)
{
    // Walks the stream from one three-byte start code to the next and copies only the units
    // wanted. The low five bits of the byte after a start code give the unit type: 0x67 gives 7
    // and 0x68 gives 8, the two parameter sets, while 0x65 gives 5, a key picture, which is
    // dropped.
    QByteArray out;
    qsizetype at = keyFrame.indexOf(QByteArray("\0\0\1", 3));
    while (at >= 0) {
        const qsizetype next = keyFrame.indexOf(QByteArray("\0\0\1", 3), at + 3);
        // A start code at the very end has no type byte; type 0 makes the loop skip it instead of
        // reading past the data.
        const int type = at + 3 < keyFrame.size() ? keyFrame.at(at + 3) & 0x1f : 0;
        if (type == 7 || type == 8)
            out += QByteArray("\0", 1) + keyFrame.mid(at, next < 0 ? -1 : next - at);
        // No further start code gives -1, which ends the loop; the copy above has then taken
        // everything up to the end of the data.
        at = next;
    }
    // 0x0a is unit type 10, the end of sequence. The explicit length matters, since the literal
    // begins with zero bytes and would otherwise be taken as an empty string.
    return out + QByteArray("\0\0\0\1\x0a", 5);
}

// Stays 160x96 even for clips of another size; being one flat colour, it still has the same
// expected colour at the centre.
QImage solid(QColor colour)
{
    QImage image(160, 96, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The largest difference of any one channel, not a sum: (200, 40, 90) against (197, 42, 90) gives
// 3.
int colourDistance(QColor a, QColor b)
{
    return qMax(qAbs(a.red() - b.red()), qMax(qAbs(a.green() - b.green()), qAbs(a.blue() - b.blue())));
}

} // namespace

class TestVideoDecoder : public QObject
{
    Q_OBJECT

private slots:
    void roundTripKeepsSizeAndColour_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("bt709");
        QTest::addColumn<bool>("fullRange");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("BT.601 unflagged, limited") << QSize(160, 96) << false << false << QColor(200, 40, 90);
        QTest::newRow("BT.709 flagged, limited") << QSize(160, 96) << true << false << QColor(30, 200, 60);
        QTest::newRow("BT.709 flagged, full range") << QSize(160, 96) << true << true << QColor(60, 90, 220);
        // Limited-range black and white must come out at the ends of the full range.
        QTest::newRow("limited black") << QSize(160, 96) << false << false << QColor(0, 0, 0);
        QTest::newRow("limited white") << QSize(160, 96) << true << false << QColor(255, 255, 255);
        QTest::newRow("odd size") << QSize(174, 98) << false << false << QColor(128, 128, 128);
        // Cropped from whole macroblocks; rows of 12 and 360 pixels end inside a 16-pixel group.
        QTest::newRow("12x14, cropped") << QSize(12, 14) << false << false << QColor(200, 40, 90);
        QTest::newRow("360x640, portrait") << QSize(360, 640) << true << false << QColor(30, 200, 60);
        QTest::newRow("2x2") << QSize(2, 2) << false << true << QColor(60, 90, 220);
    }

    void roundTripKeepsSizeAndColour()
    {
        QFETCH(QSize, size);
        QFETCH(bool, bt709);
        QFETCH(bool, fullRange);
        QFETCH(QColor, colour);
        H264ClipOptions options;
        options.size = size;
        // Conversion and flag are set together here, so the decoder is told the truth about the
        // samples; colourFlagChoosesCoefficients separates the two.
        options.convertBt709 = options.flagBt709 = bt709;
        options.fullRange = fullRange;
        options.picture = [&](int) { return solid(colour); };
        const auto clip = encodeH264Clip(options);
        QCOMPARE(clip.size(), 1);

        VideoDecoder decoder;
        QImage image;
        QVERIFY(decoder.decode(clip.first().data, image));
        QCOMPARE(image.size(), size);
        QCOMPARE(image.format(), QImage::Format_RGB32);
        // Room for the converter's whole vectors (tst_scaler_destination shows it needs it).
        QCOMPARE(image.bytesPerLine(), scaler::paddedStride(qsizetype(size.width()) * 4));
        const QColor decoded = testsupport::centreColour(image);
        // The encoding is lossy and YUV conversion rounds, so each channel may be off by up to 4.
        QVERIFY2(colourDistance(decoded, colour) <= 4,
                 qPrintable(QStringLiteral("decoded %1 for %2").arg(decoded.name(), colour.name())));
    }

    // The same YUV samples read with the flag's coefficients: only the BT.709-flagged stream
    // gives back the colour they were made from.
    void colourFlagChoosesCoefficients()
    {
        const QColor colour(30, 200, 60);
        // Indexed by the flag itself: false is element 0, true is element 1.
        QColor decoded[2];
        for (bool flagged : {false, true}) {
            H264ClipOptions options;
            options.convertBt709 = true;
            options.flagBt709 = flagged;
            options.picture = [&](int) { return solid(colour); };
            const auto clip = encodeH264Clip(options);
            QCOMPARE(clip.size(), 1);
            VideoDecoder decoder;
            QImage image;
            QVERIFY(decoder.decode(clip.first().data, image));
            decoded[flagged] = testsupport::centreColour(image);
        }
        QVERIFY(colourDistance(decoded[true], colour) <= 4);
        // The lower bound proves that the flag has an effect; a decoder using one fixed matrix
        // would give two nearly equal colours and fail one of these checks.
        QVERIFY2(colourDistance(decoded[false], colour) >= 15, qPrintable(decoded[false].name()));
    }

    void inputSizeLimits_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("opens");
        QTest::newRow("empty") << 0 << false;
        QTest::newRow("3276801 bytes") << 3276801 << false;
        QTest::newRow("3276800 bytes") << 3276800 << true;
    }

    void inputSizeLimits()
    {
        QFETCH(int, size);
        QFETCH(bool, opens);
        VideoDecoder decoder;
        decoder.lastError = QStringLiteral("earlier");
        // Starts out non-null, so the null check below proves that decode cleared it and did not
        // just leave it alone.
        QImage image(4, 4, QImage::Format_RGB32);
        QVERIFY(!decoder.decode(QByteArray(size, '\0'), image));
        QVERIFY(image.isNull());
        QCOMPARE(decoder.isOpen(), opens); // the largest input reaches the codec, which refuses it
        // Sizes refused up front neither open the codec nor touch the error. At 3276800 bytes the
        // codec is reached, so the text is not compared there.
        if (!opens)
            QCOMPARE(decoder.lastError, QStringLiteral("earlier"));
    }

    void pictureDimensionLimits_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("error"); // empty: decodes
        // The limit is 3840 x 2160 = 8294400 pixels. 4096 x 2016 is 8257536, which passes that
        // limit and is refused by the separate check on dimensions; 3840 x 2162 is 8302080 and
        // already exceeds it.
        QTest::newRow("3840x2160") << QSize(3840, 2160) << QString();
        QTest::newRow("4096x2016, under the pixel limit") << QSize(4096, 2016) << QStringLiteral("Unsupported video dimensions");
        QTest::newRow("3840x2162") << QSize(3840, 2162) << QStringLiteral("*"); // refused by the codec's pixel limit
        QTest::newRow("3842x2160") << QSize(3842, 2160) << QStringLiteral("*");
        QTest::newRow("7680x4320") << QSize(7680, 4320) << QStringLiteral("*");
    }

    void pictureDimensionLimits()
    {
        QFETCH(QSize, size);
        QFETCH(QString, error);
        H264ClipOptions options;
        options.size = size;
        options.flatGrey = true;
        options.crf = 40;
        const auto clip = encodeH264Clip(options);
        QCOMPARE(clip.size(), 1);

        VideoDecoder decoder;
        QImage image;
        const bool decoded = decoder.decode(clip.first().data, image);
        if (error.isEmpty()) {
            QVERIFY(decoded);
            QCOMPARE(image.size(), size);
            return;
        }
        QVERIFY(!decoded);
        QVERIFY(image.isNull());
        QVERIFY(!decoder.lastError.isEmpty());
        // The asterisk stands for some error other than the decoder's own message about
        // dimensions, which shows that the refusal came from the earlier pixel limit. The codec's
        // wording is not pinned.
        if (error != QStringLiteral("*"))
            QCOMPARE(decoder.lastError, error);
        else
            QVERIFY2(decoder.lastError != QStringLiteral("Unsupported video dimensions"), qPrintable(decoder.lastError));
        QVERIFY(decoder.isOpen()); // failures of an open decoder leave it open

        // The same decoder takes an ordinary stream after a reset.
        decoder.reset();
        // The default options give a 416x240 clip, so the size check also shows that nothing of
        // the large stream's dimensions survives the reset.
        const auto small = encodeH264Clip(H264ClipOptions{});
        QVERIFY(decoder.decode(small.first().data, image));
        QCOMPARE(image.size(), QSize(416, 240));
    }

    void noPictureLeavesLastError()
    {
        const auto clip = encodeH264Clip(H264ClipOptions{});
        // Data with parameter sets but no picture makes decode return false without being a
        // failure, so callers cannot read false alone as an error.
        const QByteArray headers = withoutPicture(clip.first().data);
        QVERIFY(!headers.isEmpty());
        VideoDecoder decoder;
        decoder.lastError = QStringLiteral("earlier");
        QImage image;
        QVERIFY(!decoder.decode(headers, image));
        QVERIFY(image.isNull());
        QVERIFY(decoder.isOpen());
        QCOMPARE(decoder.lastError, QStringLiteral("earlier"));
        // The picture that follows the parameter sets decodes on the same open codec.
        QVERIFY(decoder.decode(clip.first().data, image));
    }

    void resetClosesAndNextDecodeReopens()
    {
        H264ClipOptions options;
        options.frames = 3;
        // Frame 2 has to be a key frame: reset discards the reference pictures, and a delta frame
        // could not be decoded by the codec opened next.
        options.keyFrames = {0, 2};
        const auto clip = encodeH264Clip(options);
        QCOMPARE(clip.size(), 3);
        QVERIFY(clip[0].isKey && !clip[1].isKey && clip[2].isKey);

        VideoDecoder decoder;
        QVERIFY(!decoder.isOpen());
        QImage image;
        QVERIFY(decoder.decode(clip[0].data, image));
        // The default clip picture carries its frame number as a readable pattern, so this proves
        // which frame came out, not merely that one did.
        QCOMPARE(testsupport::readPatternNumber(image), std::optional<quint32>(0));
        QVERIFY(decoder.decode(clip[1].data, image));
        QCOMPARE(testsupport::readPatternNumber(image), std::optional<quint32>(1));
        decoder.reset();
        QVERIFY(!decoder.isOpen());
        QVERIFY(decoder.decode(clip[2].data, image));
        QVERIFY(decoder.isOpen());
        QCOMPARE(testsupport::readPatternNumber(image), std::optional<quint32>(2));
    }

    // Pictures are written again once nobody holds them: one still held (shown, or being
    // converted for the page) keeps its pixels however many frames follow.
    void heldPicturesAreNeverWrittenAgain()
    {
        H264ClipOptions options;
        options.frames = 8;
        const auto clip = encodeH264Clip(options);
        QCOMPARE(clip.size(), 8);

        VideoDecoder decoder;
        QList<QImage> held;
        for (int i = 0; i < 6; ++i) {
            QImage image;
            QVERIFY(decoder.decode(clip[i].data, image));
            // Copying a QImage shares its pixels, so the list keeps the decoder's own memory in
            // use after the local image is gone.
            held << image;
        }
        // Checked only after all six decodes, when any reuse of a held picture would already have
        // overwritten its number.
        for (int i = 0; i < held.size(); ++i)
            QCOMPARE(testsupport::readPatternNumber(held[i]), std::optional<quint32>(i));

        // Let go of all but the newest: the next pictures reuse the memory of those let go.
        const uchar* newest = held.last().constBits();
        // constBits is needed for these addresses: bits would detach a shared image and return the
        // address of a new copy.
        QSet<const uchar*> released;
        for (int i = 0; i + 1 < held.size(); ++i)
            released << held[i].constBits();
        // Drops the references to frames 0 to 4 and keeps frame 5, leaving five blocks the decoder
        // may write to.
        held = {held.last()};
        QImage next;
        // Frame 6 must land in one of the five released blocks; a fresh allocation would fail the
        // first check, and writing over frame 5 the second.
        QVERIFY(decoder.decode(clip[6].data, next));
        QVERIFY(released.contains(next.constBits()));
        QVERIFY(next.constBits() != newest);
        QCOMPARE(testsupport::readPatternNumber(next), std::optional<quint32>(6));
        QCOMPARE(testsupport::readPatternNumber(held.first()), std::optional<quint32>(5));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestVideoDecoder)
#include "tst_video_decoder.moc"
