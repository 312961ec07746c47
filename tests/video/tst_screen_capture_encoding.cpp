// The pipeline with the real encoders (libx264 after the hardware ones fail here) and pictures
// from the override, on the test's clock; what leaves is reassembled and decoded by a bare
// libavcodec decoder.

#include "video/encoder_diagnostics.h"
#include "video/screen_capturer.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/h264_reference.h"
#include "tests/support/video_pattern.h"
#include "tests/video/capture_rig.h"

#include <QTest>

namespace {

// One decoded frame. `key` is what the decoder found in the stream itself, apart from the sender's
// own `isKey` flag, so a keyframe is confirmed from the coded data.
struct Decoded
{
    QImage picture;
    bool key;
    qint64 timestamp;
};

// Decodes every frame that left so far (in order) with one decoder.
QList<Decoded> decodeAll(const QList<EncodedVideoFrame>& frames, testsupport::ReferenceH264Decoder& decoder)
{
    // The result has one entry per input frame, in the same order, so an index means the same
    // frame in both lists. Inter frames build on the ones before them, which is why a single
    // decoder takes the whole list and why a list cut with `mid` has to begin at a keyframe.
    QList<Decoded> decoded;
    for (const EncodedVideoFrame& frame : frames) {
        const QImage picture = decoder.decode(frame.data);
        // `lastWasKey` speaks of the latest `decode` call, so the picture is decoded on its own
        // line before the entry is put together.
        decoded.append({picture, decoder.lastWasKey(), frame.timestamp});
    }
    return decoded;
}

} // namespace

class TestScreenCaptureEncoding : public QObject
{
    Q_OBJECT

private slots:
    // Sizes as the viewer decodes them: capped by the preset, never scaled up, even.
    void qualityCapsOnTheDecodedSize_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<int>("quality");
        QTest::addColumn<QSize>("decoded");
        // The height is capped at 480 here: 3840 * 480 / 2160 = 853.3, which goes down to the even
        // 852. Odd sizes below the cap go down too, 1001x601 to 1000x600.
        QTest::newRow("3840x2160 at Low") << QSize(3840, 2160) << 0 << QSize(852, 480);
        QTest::newRow("3840x2160 at Medium") << QSize(3840, 2160) << 1 << QSize(1280, 720);
        QTest::newRow("1366x768 at Medium") << QSize(1366, 768) << 1 << QSize(1280, 720);
        QTest::newRow("1920x1200 at High") << QSize(1920, 1200) << 2 << QSize(1728, 1080);
        QTest::newRow("1280x720 at High stays") << QSize(1280, 720) << 2 << QSize(1280, 720);
        QTest::newRow("1001x601") << QSize(1001, 601) << 1 << QSize(1000, 600);
        QTest::newRow("3x3") << QSize(3, 3) << 1 << QSize(2, 2);
    }

    void qualityCapsOnTheDecodedSize()
    {
        QFETCH(QSize, picture);
        QFETCH(int, quality);
        QFETCH(QSize, decoded);
        CaptureRig rig(true);
        rig.capturer->setQuality(quality);
        rig.picture = testsupport::renderPattern(picture, 3);
        QVERIFY(rig.start());
        QVERIFY(rig.tick());
        QVERIFY(rig.flush());
        QVERIFY2(rig.errors.isEmpty(), qPrintable(rig.errors.join("; ")));
        testsupport::ReferenceH264Decoder decoder;
        const QList<Decoded> frames = decodeAll(rig.sentFrames(), decoder);
        // `start` takes the first capture and `tick` the second at the same time on the clock,
        // hence two frames.
        QCOMPARE(frames.size(), 2);
        for (const Decoded& frame : frames)
            QCOMPARE(frame.picture.size(), decoded);
        QVERIFY(frames[0].key);
    }

    // The encoder reopens for a new size, and the new stream starts with a keyframe that a
    // decoder can start from.
    void sizeChangeStartsWithAKeyframe()
    {
        CaptureRig rig(true);
        rig.picture = testsupport::renderPattern(QSize(640, 360), 0);
        QVERIFY(rig.start());
        QVERIFY(rig.tick());
        rig.picture = testsupport::renderPattern(QSize(800, 450), 1);
        QVERIFY(rig.runCaptureTimer());
        QVERIFY(rig.runCaptureTimer());
        QVERIFY(rig.flush());
        const QList<EncodedVideoFrame> frames = rig.sentFrames();
        QCOMPARE(frames.size(), 4);
        QVERIFY(frames[0].isKey && !frames[1].isKey && frames[2].isKey && !frames[3].isKey);
        testsupport::ReferenceH264Decoder fresh;
        // This decoder sees nothing of the 640x360 stream. It can only give a picture if frame 2
        // brings its own parameter sets and refers to no earlier frame.
        const QList<Decoded> decoded = decodeAll(frames.mid(2), fresh);
        QCOMPARE(decoded[0].picture.size(), QSize(800, 450));
        QVERIFY(!decoded[1].picture.isNull());
    }

    // A key request 100 ms after a forced keyframe: the first capture at least 250 ms after that
    // keyframe is coded as one, and a decoder that joins there shows the stream from it on.
    void requestedKeyframeStartsAFreshDecoder()
    {
        CaptureRig rig(true);
        const QSize size(640, 360);
        quint32 n = 0;
        rig.picture = testsupport::renderPattern(size, n);
        QVERIFY(rig.start());
        const qint64 keyAt = rig.nowMs();
        // Captures fall at 0, 34, 67, 100, 134, 167, 200, 234, 267 ms and so on to 400, since
        // periods of 33,333 µs are waited out in whole milliseconds. Each takes a new pattern
        // number, so a decoded frame tells which picture it came from.
        while (rig.nowMs() < keyAt + 400) {
            rig.picture = testsupport::renderPattern(size, ++n);
            QVERIFY(rig.runCaptureTimer());
            if (rig.nowMs() >= keyAt + 100 && rig.nowMs() < keyAt + 134)
                rig.capturer->ApplyFeedback(1, true);
        }
        QVERIFY(rig.flush());
        QVERIFY(rig.errors.isEmpty());
        const QList<EncodedVideoFrame> frames = rig.sentFrames();
        QList<qint64> keys;
        qsizetype joinAt = -1;
        for (qsizetype i = 0; i < frames.size(); ++i) {
            if (!frames[i].isKey)
                continue;
            keys.append(frames[i].timestamp - keyAt);
            // The opening keyframe at 0 is passed over; `joinAt` takes the first later one and
            // stays there.
            if (frames[i].timestamp > keyAt)
                joinAt = joinAt < 0 ? i : joinAt;
        }
        QCOMPARE(keys, (QList<qint64>{0, 267}));

        testsupport::ReferenceH264Decoder fresh;
        const QList<Decoded> decoded = decodeAll(frames.mid(joinAt), fresh);
        // Captures at 267, 300, 334, 367 and 400 ms remain from the join point on. The count is
        // checked so that the loop below can't pass on an empty list.
        QVERIFY(decoded.size() >= 4);
        for (const Decoded& frame : decoded) {
            QVERIFY(!frame.picture.isNull());
            const std::optional<quint32> shown = testsupport::readPatternNumber(frame.picture);
            QVERIFY(shown);
            // The reference is drawn again from the number read off the decoded frame, so the
            // check doesn't depend on which picture is expected at which index.
            const double psnr = testsupport::rgbPsnr(frame.picture, testsupport::renderPattern(size, *shown));
            QVERIFY2(psnr >= 36, qPrintable(QString("frame %1: %2 dB").arg(*shown).arg(psnr)));
        }
    }

    void picturesOfOtherFormatsEncode_data()
    {
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<double>("minimumPsnr");
        QTest::newRow("RGB888") << QImage::Format_RGB888 << 36.0;
        // The limit for the palette format is far lower than for the others. The decoded frame is
        // measured against the converted picture, so the colours lost in `convertToFormat` don't
        // count towards it.
        QTest::newRow("Indexed8") << QImage::Format_Indexed8 << 20.0;
        QTest::newRow("ARGB32 premultiplied") << QImage::Format_ARGB32_Premultiplied << 36.0;
        QTest::newRow("Grayscale8") << QImage::Format_Grayscale8 << 36.0;
    }

    void picturesOfOtherFormatsEncode()
    {
        QFETCH(QImage::Format, format);
        QFETCH(double, minimumPsnr);
        CaptureRig rig(true);
        const QImage picture = testsupport::renderPattern(QSize(640, 360), 7).convertToFormat(format);
        QCOMPARE(picture.format(), format);
        rig.picture = picture;
        QVERIFY(rig.start());
        QVERIFY(rig.runCaptureTimer());
        QVERIFY(rig.flush());
        QVERIFY2(rig.errors.isEmpty(), qPrintable(rig.errors.join("; ")));
        testsupport::ReferenceH264Decoder decoder;
        const QList<Decoded> decoded = decodeAll(rig.sentFrames(), decoder);
        QCOMPARE(decoded.size(), 2);
        const double psnr = testsupport::rgbPsnr(decoded[1].picture, picture);
        QVERIFY2(psnr >= minimumPsnr, qPrintable(QString("%1 dB").arg(psnr)));
    }

    void automaticChoiceIsAnnouncedOnce()
    {
        CaptureRig rig(true);
        rig.picture = testsupport::renderPattern(QSize(320, 180), 0);
        QVERIFY(rig.start());
        QVERIFY(rig.runCaptureTimer());
        QVERIFY(rig.runCaptureTimer());
        QCOMPARE(rig.encoderChanges, QStringList{"libx264 fallback"});
        // Holds only where NVENC can't load its CUDA library; with a working hardware encoder the
        // choice would end before it reached libx264.
        QVERIFY(rig.logs.filter(QRegularExpression("^h264_nvenc: .*libcuda")).size() == 1);
        QVERIFY(rig.logs.filter(QRegularExpression("^h264_qsv: ")).size() == 1);
        QVERIFY(rig.logs.contains("h264_amf: H.264 backend unavailable in this FFmpeg build"));
        QVERIFY(rig.logs.contains("Selected H.264 encoder: libx264"));
        // The diagnostics are static and shared by the captures in this process, so they are read
        // under their mutex. There are three failures although earlier tests here went through the
        // same candidates: the list stands for one selection and doesn't grow.
        QMutexLocker lock(&EncoderDiagnostics::mutex);
        QCOMPARE(EncoderDiagnostics::selected, QString("libx264"));
        QCOMPARE(EncoderDiagnostics::failures.size(), 3);
    }
};

QUORLANE_GUI_TEST_MAIN(TestScreenCaptureEncoding)
#include "tst_screen_capture_encoding.moc"
