/*
 * Drives the H.264 encoder backend against the real FFmpeg libraries and checks what comes out at
 * each stage. Some slots open a backend and read the settings back from its codec context, and
 * others feed drawn pictures through libx264 and decode the result to compare it with the input.
 * The refusal slots count on a machine without vendor hardware, so that the hardware encoders fail
 * to open and their error texts can be compared. The last slots write to FFmpeg's log directly to
 * test the log capture behind those errors. A backend must be opened before it encodes, and the
 * slots also check the refusal when that open failed.
 */
#include "video/encoder_diagnostics.h"
#include "video/video_codec.h"

#include "tests/support/h264_reference.h"
#include "tests/support/test_main.h"
#include "tests/support/video_pattern.h"

#include <QTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

// Baseline for most slots: memory input, since gpuDevice is left unset, and keyframes only on
// request. A bitrate of 0 leaves the choice to the picture size, as the rate rows below show.
// Slots change single fields afterwards.
VideoEncoderSettings settingsOf(QSize size, int fps = 30, int bitrateKbps = 0)
{
    VideoEncoderSettings settings;
    settings.size = size;
    settings.fps = fps;
    settings.crf = 20;
    settings.keyframesOnDemand = true;
    settings.bitrateKbps = bitrateKbps;
    return settings;
}

} // namespace

// Qt Test runs a slot with a _data sibling once per row. A failed check returns from the slot at
// once, so backends and decoders are local objects that clean up after themselves.
class TestFfmpegVideoBackend : public QObject
{
    Q_OBJECT

private slots:
    // The rate limits and group of pictures as libavcodec holds them after the open.
    void rateAndGopReadBack_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("bitrateKbps");
        QTest::addColumn<bool>("onDemand");
        QTest::addColumn<int>("keyInterval");
        // The rate columns are qint64, and Qt Test insists on the exact column type, hence the
        // casts in the rows; a plain int would stop the run.
        QTest::addColumn<qint64>("peak");
        QTest::addColumn<qint64>("average");
        QTest::addColumn<int>("buffer");
        QTest::addColumn<int>("gop");
        // The expected values follow from the peak rate: the average is three quarters of it, and
        // the buffer holds two frames' worth. Here 6000000 * 3 / 4 = 4500000 and 6000000 * 2 / 30
        // = 400000. With keys on demand the group of pictures is an hour long: 3600 * 30 = 108000.
        QTest::newRow("1280x720: first row") << QSize(1280, 720) << 30 << 0 << true << 1 << qint64(6000000)
                                             << qint64(4500000) << 400000 << 108000;
        // Two pixels more width than the row above is enough to move to the next rate. The buffer
        // is rounded down: 10000000 * 2 / 30 = 666666.
        QTest::newRow("1282x720: second row") << QSize(1282, 720) << 30 << 0 << true << 1 << qint64(10000000)
                                              << qint64(7500000) << 666666 << 108000;
        QTest::newRow("1920x1080: second row") << QSize(1920, 1080) << 60 << 0 << true << 1 << qint64(10000000)
                                               << qint64(7500000) << 333333 << 216000;
        // Eight lines above 1080 select the third rate. With periodic keys the group is the
        // interval times the frame rate, 2 * 30 = 60, instead of an hour.
        QTest::newRow("1920x1088: third row") << QSize(1920, 1088) << 30 << 0 << false << 2 << qint64(18000000)
                                              << qint64(13500000) << 1200000 << 60;
        // An explicit bitrate replaces the one chosen by size and becomes the peak, not the
        // average: 2500 kbit/s gives a peak of 2500000 and an average of 1875000.
        QTest::newRow("2500 kbit/s") << QSize(640, 360) << 30 << 2500 << true << 1 << qint64(2500000)
                                     << qint64(1875000) << 166666 << 108000;
        QTest::newRow("periodic keys, 2 s at 60 fps") << QSize(640, 360) << 60 << 0 << false << 2 << qint64(6000000)
                                                      << qint64(4500000) << 200000 << 120;
    }

    void rateAndGopReadBack()
    {
        QFETCH(QSize, size);
        QFETCH(int, fps);
        QFETCH(int, bitrateKbps);
        QFETCH(bool, onDemand);
        QFETCH(int, keyInterval);
        QFETCH(qint64, peak);
        QFETCH(qint64, average);
        QFETCH(int, buffer);
        QFETCH(int, gop);
        std::unique_ptr<VideoEncoderBackend> backend = VideoEncoder::createBackend("libx264");
        VideoEncoderSettings settings = settingsOf(size, fps, bitrateKbps);
        settings.keyframesOnDemand = onDemand;
        settings.keyIntervalSeconds = keyInterval;
        QVERIFY2(backend->open(settings), qPrintable(backend->error()));
        // The pointer reaches into the backend's own context, so it is read only while the backend
        // is alive and open.
        const AVCodecContext* context = ffmpegCodecContext(*backend);
        QVERIFY(context);
        QCOMPARE(qint64(context->rc_max_rate), peak);
        QCOMPARE(qint64(context->bit_rate), average);
        QCOMPARE(context->rc_buffer_size, buffer);
        QCOMPARE(context->gop_size, gop);
        // B-frames would hold pictures back until later ones arrive. Without them, and with the
        // low-delay flag, each input can yield its output at once, which the encoding slot below
        // relies on.
        QCOMPARE(context->max_b_frames, 0);
        QCOMPARE(context->thread_count, 2);
        QVERIFY(context->flags & AV_CODEC_FLAG_LOW_DELAY);
        QCOMPARE(context->pix_fmt, AV_PIX_FMT_YUV420P);
        QCOMPARE(context->width, size.width());
        QCOMPARE(context->height, size.height());
        // One tick of the time base is one frame, so presentation times count frames and not
        // milliseconds.
        QCOMPARE(context->time_base.num, 1);
        QCOMPARE(context->time_base.den, fps);
        QCOMPARE(context->framerate.num, fps);
    }

    void encoderNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error"); // a prefix for hardware encoders
        // An encoder that exists but does not produce H.264 gets the same answer as a name FFmpeg
        // does not know.
        QTest::newRow("mpeg4") << "mpeg4" << "H.264 backend unavailable in this FFmpeg build";
        QTest::newRow("unknown name") << "h264_nothing" << "H.264 backend unavailable in this FFmpeg build";
        QTest::newRow("h264_amf") << "h264_amf" << "H.264 backend unavailable in this FFmpeg build";
        QTest::newRow("h264_vaapi") << "h264_vaapi" << "No validated low-latency profile for this backend";
    }

    void encoderNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        // The expected text for this row comes after the encoder lookup. A build without the
        // encoder would answer "unavailable" instead, so the row is skipped there.
        if (name == "h264_vaapi" && !avcodec_find_encoder_by_name("h264_vaapi"))
            QSKIP("this FFmpeg build has no VAAPI encoder");
        std::unique_ptr<VideoEncoderBackend> backend = VideoEncoder::createBackend(name);
        QVERIFY(!backend->open(settingsOf(QSize(640, 360))));
        QCOMPARE(backend->error(), error);
        EncodedVideoFrame out;
        // Encoding after a failed open must be refused, and the new error replaces the one from
        // the open.
        QVERIFY(!backend->encode(testsupport::renderPattern(QSize(640, 360), 0), out, false, 0));
        QCOMPARE(backend->error(), QString("Encoder is not ready for CPU input"));
    }

    // Without the hardware the vendor encoders accept their options and fail to open; the
    // error carries what FFmpeg logged about it.
    void hardwareErrorsCarryTheLibraryLog_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("logged");
        QTest::newRow("h264_nvenc") << "h264_nvenc" << "Cannot load libcuda.so.1";
        QTest::newRow("h264_qsv") << "h264_qsv" << "MFX session";
    }

    void hardwareErrorsCarryTheLibraryLog()
    {
        QFETCH(QString, name);
        QFETCH(QString, logged);
        if (!avcodec_find_encoder_by_name(name.toLatin1().constData()))
            QSKIP("this FFmpeg build lacks the encoder");
        std::unique_ptr<VideoEncoderBackend> backend = VideoEncoder::createBackend(name);
        QVERIFY(!backend->open(settingsOf(QSize(1280, 720))));
        const QString error = backend->error();
        // An error starting with "Option " would mean that a setting was rejected before the
        // encoder tried the hardware, which is a different failure from the one wanted here.
        QVERIFY2(!error.startsWith("Option "), qPrintable(error));
        QVERIFY2(error.contains(": [" + name + " @ "), qPrintable(error)); // the log line's own prefix
        QVERIFY2(error.contains(logged), qPrintable(error));
        // The bound allows 64 characters for the text before the log, two for the ": " between
        // them and MaxText for the captured log.
        QVERIFY(error.size() <= 64 + 2 + FfmpegDiagnostics::MaxText);
    }

    // Walks the automatic candidate list on a machine where the three hardware encoders cannot
    // open, so that the software encoder is reached last. The failures are expected in the order
    // the candidates were tried.
    void automaticChoiceEndsOnLibx264()
    {
        VideoEncoder encoder;
        QVERIFY(encoder.open(QSize(1280, 720), 30, 20, VideoEncoder::automaticCandidates(), 1, true, 0, nullptr,
                             true));
        QCOMPARE(encoder.encoderName(), QString("libx264"));
        QVERIFY(encoder.usedFallback());
        QStringList failures;
        {
            // The diagnostics are static and shared, so they are read under their mutex. The list
            // is copied out, and the checks on it run after the lock is released.
            QMutexLocker lock(&EncoderDiagnostics::mutex);
            failures = EncoderDiagnostics::failures;
            QCOMPARE(EncoderDiagnostics::selected, QString("libx264"));
        }
        QCOMPARE(failures.size(), 3);
        QVERIFY(failures[0].startsWith("h264_nvenc: "));
        QVERIFY(failures[0].contains("libcuda"));
        QVERIFY(failures[1].startsWith("h264_qsv: "));
        QCOMPARE(failures[2], QString("h264_amf: H.264 backend unavailable in this FFmpeg build"));
        QCOMPARE(encoder.takeDiagnostics().last(), QString("Selected H.264 encoder: libx264"));
    }

    void gpuInputNeedsNvencAndADevice_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        // Each row stops at a different check: libx264 is turned away because of its name, while
        // NVENC passes that check and fails on the empty device, before any driver is needed.
        QTest::newRow("libx264") << "libx264" << "GPU textures require NVENC";
        QTest::newRow("h264_nvenc") << "h264_nvenc" << "Capture D3D11 device is not ready";
    }

    void gpuInputNeedsNvencAndADevice()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        std::unique_ptr<VideoEncoderBackend> backend = VideoEncoder::createBackend(name);
        VideoEncoderSettings settings = settingsOf(QSize(640, 360));
        settings.gpuDevice = std::make_shared<GpuVideoDevice>();
        QVERIFY(!backend->open(settings));
        QCOMPARE(backend->error(), error);
        EncodedVideoFrame out;
        // The frame carries the very device that was given to open(), yet it is refused as foreign
        // because the open failed.
        auto frame = std::make_shared<GpuVideoFrame>(GpuVideoFrame{settings.gpuDevice, QSize(640, 360), {}});
        QVERIFY(!backend->encodeGpu(frame, out, true, 0));
        QCOMPARE(backend->error(), QString("GPU frame belongs to a different capture device"));
        QVERIFY(!backend->encode(testsupport::renderPattern(QSize(640, 360), 0), out, false, 0));
        QCOMPARE(backend->error(), QString("Encoder is not ready for CPU input"));
    }

    // The opposite case to the slot above: the open succeeds, but for pictures in memory, so there
    // is no device that a GPU frame could match.
    void gpuFramesAreRefusedByAMemoryOpen()
    {
        std::unique_ptr<VideoEncoderBackend> backend = VideoEncoder::createBackend("libx264");
        QVERIFY(backend->open(settingsOf(QSize(640, 360))));
        EncodedVideoFrame out;
        auto frame = std::make_shared<GpuVideoFrame>(GpuVideoFrame{std::make_shared<GpuVideoDevice>(), QSize(640, 360), {}});
        QVERIFY(!backend->encodeGpu(frame, out, true, 0));
        QCOMPARE(backend->error(), QString("GPU frame belongs to a different capture device"));
    }

    // Real libx264: a keyframe first and on request, every output stamped with its input's
    // time, pictures of any format and size converted to the encoder's.
    void encodesWhatTheDecoderShows_data()
    {
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<QSize>("inputSize");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("minimumPsnr");
        const QSize wide(640, 360);
        QTest::newRow("RGB32") << QImage::Format_RGB32 << wide << wide << 36.0;
        QTest::newRow("ARGB32") << QImage::Format_ARGB32 << wide << wide << 36.0;
        QTest::newRow("RGB888") << QImage::Format_RGB888 << wide << wide << 36.0;
        // The bar is lower where the input is harder to match: a palette picture here, and in the
        // next row a reference scaled by Qt and not by the encoder's own converter.
        QTest::newRow("Indexed8") << QImage::Format_Indexed8 << wide << wide << 20.0;
        QTest::newRow("larger picture, scaled down") << QImage::Format_RGB32 << QSize(1280, 720) << wide << 20.0;
        // Rows that end inside the converter's vectors, in the capture and in the encoder's planes.
        QTest::newRow("portrait 360x640") << QImage::Format_RGB32 << QSize(360, 640) << QSize(360, 640) << 36.0;
        // A row of 12 pixels is 48 bytes in RGB32, 12 in the luma plane and 6 in each chroma
        // plane, all short of a 64-byte block.
        QTest::newRow("12x14") << QImage::Format_RGB32 << QSize(12, 14) << QSize(12, 14) << 30.0;
    }

    void encodesWhatTheDecoderShows()
    {
        QFETCH(QImage::Format, format);
        QFETCH(QSize, inputSize);
        QFETCH(QSize, size);
        QFETCH(double, minimumPsnr);
        std::unique_ptr<VideoEncoderBackend> backend = VideoEncoder::createBackend("libx264");
        QVERIFY(backend->open(settingsOf(size)));
        // One decoder serves all eight pictures, since those between keyframes are predicted from
        // earlier ones and cannot be decoded alone.
        testsupport::ReferenceH264Decoder decoder;
        for (int n = 0; n < 8; ++n) {
            const QImage input = testsupport::renderPattern(inputSize, quint32(n)).convertToFormat(format);
            EncodedVideoFrame out;
            // Keys are asked for at pictures 0 and 5. The isKey comparison below works both ways,
            // so a keyframe nobody requested, say at picture 3, fails as well.
            const bool forceKey = n == 0 || n == 5;
            QVERIFY2(backend->encode(input, out, forceKey, 1000 + n * 33), qPrintable(backend->error()));
            QVERIFY(!out.data.isEmpty()); // zero latency: one output per input
            QCOMPARE(out.timestamp, 1000 + n * 33);
            QCOMPARE(out.isKey, forceKey);
            // The id is still 0 on the last picture, so the backend leaves frame numbering to its
            // caller.
            QCOMPARE(out.frameId, 0u);
            const QImage decoded = decoder.decode(out.data);
            QVERIFY2(!decoded.isNull(), qPrintable(decoder.lastError()));
            QCOMPARE(decoded.size(), size);
            QCOMPARE(decoder.lastWasKey(), forceKey);
            // The reference goes through the same format conversion as the input, so colours lost
            // to a palette are not charged to the encoder. Scaling changes nothing when both sizes
            // are equal.
            const QImage reference = testsupport::renderPattern(inputSize, quint32(n)).convertToFormat(format)
                                         .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            const double psnr = testsupport::rgbPsnr(decoded, reference);
            QVERIFY2(psnr >= minimumPsnr, qPrintable(QString("frame %1: %2 dB").arg(n).arg(psnr)));
        }
    }

    // Opens the same backend twice without closing it and sends the same time, 7, in both rounds.
    // The second round must begin a new stream, not continue the first one's numbering.
    void reopenRestartsPresentationNumbers()
    {
        std::unique_ptr<VideoEncoderBackend> backend = VideoEncoder::createBackend("libx264");
        EncodedVideoFrame out;
        for (int round = 0; round < 2; ++round) {
            QVERIFY(backend->open(settingsOf(QSize(320, 240))));
            // A fresh decoder per round knows nothing of the earlier stream, so the first output
            // of each round must be decodable by itself.
            testsupport::ReferenceH264Decoder decoder;
            QVERIFY(backend->encode(testsupport::renderPattern(QSize(320, 240), 0), out, true, 7));
            QVERIFY(out.isKey);
            QVERIFY(!decoder.decode(out.data).isNull());
        }
    }

    void diagnosticsCaptureOnlyItsContext()
    {
        // These contexts are never opened. They serve as two distinct log sources, which av_log
        // names in its line prefix.
        AVCodecContext* mine = avcodec_alloc_context3(nullptr);
        AVCodecContext* other = avcodec_alloc_context3(nullptr);
        QString outer;
        {
            FfmpegDiagnostics::Capture capture(mine);
            av_log(mine, AV_LOG_ERROR, "first %d\n", 1);
            av_log(mine, AV_LOG_WARNING, "second\n");
            av_log(mine, AV_LOG_INFO, "not a warning\n");
            av_log(other, AV_LOG_ERROR, "someone else's\n");
            {
                // While the inner capture lives it takes over from the outer one, even for lines
                // from the outer's own context: "outer while nested" ends up in neither text. When
                // this scope closes, the outer capture resumes and receives "third".
                FfmpegDiagnostics::Capture inner(other);
                av_log(other, AV_LOG_ERROR, "inner\n");
                av_log(mine, AV_LOG_ERROR, "outer while nested\n");
                QVERIFY(inner.text().endsWith("inner"));
                QVERIFY(!inner.text().contains("outer"));
            }
            av_log(mine, AV_LOG_ERROR, "third\n");
            // The text is copied out while the capture still exists, and the checks below use the
            // copy.
            outer = capture.text();
        }
        QVERIFY2(outer.contains("first 1\n"), qPrintable(outer));
        QVERIFY(outer.contains("] first 1")); // with the context's prefix
        QVERIFY(outer.contains("second"));
        // The message was logged with a line break, so this also shows that the text's trailing
        // one is trimmed.
        QVERIFY(outer.endsWith("third"));
        QVERIFY(!outer.contains("not a warning"));
        QVERIFY(!outer.contains("someone else's"));
        QVERIFY(!outer.contains("outer while nested"));
        avcodec_free_context(&mine);
        avcodec_free_context(&other);
    }

    // Twenty lines of 1500 characters make 30000, well past the limit of 8192, so the capture has
    // to cut.
    void diagnosticsTextIsBounded()
    {
        AVCodecContext* context = avcodec_alloc_context3(nullptr);
        const QByteArray longLine(1500, 'x');
        {
            FfmpegDiagnostics::Capture capture(context);
            for (int i = 0; i < 20; ++i)
                av_log(context, AV_LOG_ERROR, "%s\n", longLine.constData());
            av_log(context, AV_LOG_ERROR, "marker after the limit\n");
            // Cut at 8192 characters (one fewer when the cut falls on a line end that is trimmed).
            QVERIFY(capture.text().size() >= FfmpegDiagnostics::MaxText - 1);
            QVERIFY(capture.text().size() <= FfmpegDiagnostics::MaxText);
            // The marker is logged last, so its absence shows that the beginning of the log is
            // kept and later lines are dropped.
            QVERIFY(!capture.text().contains("marker"));
        }
        // The context is freed only once the capture bound to it has gone out of scope.
        avcodec_free_context(&context);
    }
};

// The class is declared in a source file, so its generated meta-object code has to be included
// below it; without that, the slots would not link.
QUORLANE_GUILESS_TEST_MAIN(TestFfmpegVideoBackend)
#include "tst_ffmpeg_video_backend.moc"
