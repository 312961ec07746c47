/*
 * Drives VideoEncoder through scripted backends, so that backend choice, failover and output
 * checks run without a real encoder or GPU. A FakeEncoderScript, shared by the test and the
 * factory given to the encoder, decides which backends exist, which fail to open and what their
 * encode calls yield, and records attempts, settings and calls. With memory input the encoder
 * walks its candidates, ends at libx264 and falls back to it while streaming; with GPU input it
 * opens h264_nvenc alone and leaves failures to its caller. Failures and the selected name also
 * reach the process-wide EncoderDiagnostics.
 */
#include "video/encoder_diagnostics.h"
#include "video/video_codec.h"

#include "tests/support/test_main.h"
#include "tests/video/fake_encoder_backend.h"

#include <QTest>

using Output = FakeEncoderScript::Output;

namespace {

// Even and well inside the accepted range, so tests that use it can fail only for the reason they
// set up.
const QSize Size(640, 360);
// Taken from the encoder, so these tests follow a change of the list; automaticOrder is the one
// that pins its contents.
const QStringList Auto = VideoEncoder::automaticCandidates();

QImage picture()
{
    QImage image(Size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

// key is 1 for a key frame and 0 for a delta frame, even where the encoder asked for a key frame;
// that is how the invalid first outputs are made. The default of 1000 bytes is far below the size
// limit.
Output frame(int key, int size = 1000)
{
    return Output{Output::Frame, size, key, {}};
}
// Stands for a backend that took the picture but has nothing to hand out yet, which is not an
// error in itself.
Output empty()
{
    return Output{Output::Empty, 0, -1, {}};
}
Output failure(const QString& error)
{
    return Output{Output::Fail, 0, -1, error};
}

// Returns a copy made under the lock, because the record is shared by all encoders in the process
// and its mutex guards it.
QStringList failures()
{
    QMutexLocker lock(&EncoderDiagnostics::mutex);
    return EncoderDiagnostics::failures;
}

QString selected()
{
    QMutexLocker lock(&EncoderDiagnostics::mutex);
    return EncoderDiagnostics::selected;
}

} // namespace

class TestVideoEncoder : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeEncoderScript> script;

    // Opens for memory input, as the null device says: 30 fps, crf 20, a key interval of 1 second,
    // key frames on demand, automatic bitrate (0) and spatial AQ on. Tests that need other values
    // call open themselves.
    bool openCpu(VideoEncoder& encoder, const QStringList& candidates)
    {
        return encoder.open(Size, 30, 20, candidates, 1, true, 0, nullptr, true);
    }

private slots:
    // Qt Test runs this before each test function and each data row, so attempts, calls and
    // scripted errors do not carry over from one row to the next.
    void init() { script = std::make_shared<FakeEncoderScript>(); }

    void automaticOrder()
    {
        QCOMPARE(VideoEncoder::automaticCandidates(),
                 QStringList({"h264_nvenc", "h264_qsv", "h264_amf", "libx264"}));
    }

    void refusesSettingsOutOfRange_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("keyInterval");
        QTest::addColumn<int>("crf");
        QTest::addColumn<bool>("valid");
        // The valid rows sit on the limits: up to 3840 x 2160 with both sides even, 1 to 144 fps,
        // a key interval of 1 to 10 seconds and crf 0 to 51. Each invalid row breaks one of these
        // by the smallest step, such as 3842 for the width or 145 for the rate.
        QTest::newRow("3840 x 2160") << QSize(3840, 2160) << 30 << 1 << 23 << true;
        QTest::newRow("2 x 2, 144 fps, 10 s, crf 0") << QSize(2, 2) << 144 << 10 << 0 << true;
        QTest::newRow("crf 51") << Size << 1 << 1 << 51 << true;
        QTest::newRow("3842 x 2160") << QSize(3842, 2160) << 30 << 1 << 23 << false;
        QTest::newRow("3840 x 2162") << QSize(3840, 2162) << 30 << 1 << 23 << false;
        QTest::newRow("odd width") << QSize(1281, 720) << 30 << 1 << 23 << false;
        QTest::newRow("odd height") << QSize(1280, 719) << 30 << 1 << 23 << false;
        QTest::newRow("invalid size") << QSize() << 30 << 1 << 23 << false;
        QTest::newRow("fps 0") << Size << 0 << 1 << 23 << false;
        QTest::newRow("fps 145") << Size << 145 << 1 << 23 << false;
        QTest::newRow("key interval 0") << Size << 30 << 0 << 23 << false;
        QTest::newRow("key interval 11") << Size << 30 << 11 << 23 << false;
        QTest::newRow("crf -1") << Size << 30 << 1 << -1 << false;
        QTest::newRow("crf 52") << Size << 30 << 1 << 52 << false;
    }

    void refusesSettingsOutOfRange()
    {
        QFETCH(QSize, size);
        QFETCH(int, fps);
        QFETCH(int, keyInterval);
        QFETCH(int, crf);
        QFETCH(bool, valid);
        // Puts an old entry into the record, so that finding it empty after open means that open
        // cleared it.
        EncoderDiagnostics::failed("h264_qsv", "from an earlier stream");
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QCOMPARE(encoder.open(size, fps, crf, {"libx264"}, keyInterval, false, 0, nullptr, true), valid);
        // The record is emptied by every open, before anything is checked.
        QVERIFY(failures().isEmpty());
        if (valid) {
            QCOMPARE(encoder.encoderName(), QString("libx264"));
        } else {
            QCOMPARE(encoder.lastError(), QString("Invalid encoder dimensions or settings"));
            // Refused settings end the open before a backend is tried, so the error is neither a
            // backend's nor followed by a fallback.
            QVERIFY(script->attempts().isEmpty());
            QVERIFY(encoder.encoderName().isEmpty());
        }
    }

    void clampsTheBitrate_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("stored");
        // Zero means automatic and passes through unclamped. Other values are brought into 100 to
        // 20000, negative ones included: -5 becomes 100, not automatic.
        QTest::newRow("automatic") << 0 << 0;
        QTest::newRow("50") << 50 << 100;
        QTest::newRow("-5") << -5 << 100;
        QTest::newRow("2500") << 2500 << 2500;
        QTest::newRow("25000") << 25000 << 20000;
    }

    void clampsTheBitrate()
    {
        QFETCH(int, requested);
        QFETCH(int, stored);
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(encoder.open(Size, 60, 20, {"libx264"}, 2, true, requested, nullptr, false));
        QCOMPARE(script->openSettings.size(), 1);
        // The remaining fields show that open passes its arguments on unchanged and in the right
        // places; 60, 20 and 2 differ from each other, so swapped ones would be noticed.
        const VideoEncoderSettings settings = script->openSettings.first();
        QCOMPARE(settings.bitrateKbps, stored);
        QCOMPARE(settings.size, Size);
        QCOMPARE(settings.fps, 60);
        QCOMPARE(settings.crf, 20);
        QCOMPARE(settings.keyIntervalSeconds, 2);
        QVERIFY(settings.keyframesOnDemand);
        QVERIFY(!settings.spatialAq);
        QVERIFY(!settings.gpuDevice);
    }

    // Which backends a memory-input open tries, in order, when every one but libx264 fails.
    void triesCandidatesThenLibx264_data()
    {
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<QStringList>("tried");
        // libx264 moves to the end wherever it is listed, and a repeated name is tried once, so
        // three entries lead to two attempts.
        QTest::newRow("libx264 first and a repeat") << QStringList{"libx264", "h264_qsv", "h264_qsv"}
                                                    << QStringList{"h264_qsv", "libx264"};
        QTest::newRow("empty list") << QStringList{} << QStringList{"libx264"};
        QTest::newRow("automatic") << Auto << QStringList{"h264_nvenc", "h264_qsv", "h264_amf", "libx264"};
        QTest::newRow("a name outside the list") << QStringList{"h264_vaapi"} << QStringList{"h264_vaapi", "libx264"};
    }

    void triesCandidatesThenLibx264()
    {
        QFETCH(QStringList, candidates);
        QFETCH(QStringList, tried);
        // Failing every name but libx264 makes the encoder walk its whole list; stopping at an
        // earlier success would hide the rest of the order.
        for (const QString& name : tried) {
            if (name != "libx264")
                script->openErrors.insert(name, "no device");
        }
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, candidates));
        QCOMPARE(script->attempts(), tried);
        QCOMPARE(encoder.encoderName(), QString("libx264"));
        // With a single attempt nothing was skipped, so this is no fallback. With four attempts
        // there are three recorded failures, and the last attempt is the one selected.
        QCOMPARE(encoder.usedFallback(), tried.size() > 1);
        QCOMPARE(selected(), QString("libx264"));
        QCOMPARE(failures().size(), tried.size() - 1);
        // A successful open leaves no error behind, even after failed candidates; their reasons
        // remain in the diagnostics and the record.
        QVERIFY(encoder.lastError().isEmpty());
        QVERIFY(!encoder.gpuInput());
    }

    void secondCandidateOpens()
    {
        script->openErrors.insert("h264_nvenc", "Operation not permitted: Cannot load libcuda.so.1");
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, Auto));
        QCOMPARE(encoder.encoderName(), QString("h264_qsv"));
        // Fallback means that an earlier candidate failed, not that software encoding is in use:
        // h264_qsv counts as one here.
        QVERIFY(encoder.usedFallback());
        QCOMPARE(encoder.takeDiagnostics(),
                 QStringList({"h264_nvenc: Operation not permitted: Cannot load libcuda.so.1",
                              "Selected H.264 encoder: h264_qsv"}));
        QVERIFY(encoder.takeDiagnostics().isEmpty()); // taken means emptied
        // Taking the encoder's own lines does not empty the shared record, which still holds the
        // failure.
        QCOMPARE(failures(), QStringList({"h264_nvenc: Operation not permitted: Cannot load libcuda.so.1"}));
    }

    void missingBackendCountsAsFailure()
    {
        // Here no backend exists for the name at all, unlike openErrors, where one exists but
        // refuses to open. Both lead on to libx264.
        script->unknownNames = {"h264_nvenc"};
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, {"h264_nvenc"}));
        QCOMPARE(encoder.takeDiagnostics().first(), QString("h264_nvenc: backend unavailable"));
        QVERIFY(encoder.usedFallback());
    }

    void allFailing()
    {
        script->openErrors.insert("h264_qsv", "no session");
        script->openErrors.insert("libx264", "broken");
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(!openCpu(encoder, {"h264_qsv"}));
        // The error kept is that of the last attempt, with the backend's name in front; the
        // failure of h264_qsv is not what the caller sees here.
        QCOMPARE(encoder.lastError(), QString("libx264: broken"));
        QVERIFY(encoder.encoderName().isEmpty());
        QVERIFY(selected().isEmpty());
        EncodedVideoFrame out;
        // Encoding after a failed open is refused and replaces the open error, so a caller has to
        // read lastError before it tries to encode.
        QVERIFY(!encoder.encode(picture(), out, false, 1));
        QCOMPARE(encoder.lastError(), QString("Encoder is not ready or input image is empty"));
    }

    void gpuInputOpensOnlyNvenc_data()
    {
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<bool>("opened");
        // With GPU input the list only answers whether h264_nvenc is allowed. Its position is
        // irrelevant, and the names are compared with letter case.
        QTest::newRow("nvenc listed last") << QStringList{"h264_qsv", "h264_nvenc"} << true;
        QTest::newRow("nvenc missing") << QStringList{"h264_qsv", "libx264"} << false;
        QTest::newRow("nvenc in other letter case") << QStringList{"H264_NVENC"} << false;
    }

    void gpuInputOpensOnlyNvenc()
    {
        QFETCH(QStringList, candidates);
        QFETCH(bool, opened);
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QCOMPARE(encoder.open(Size, 30, 20, candidates, 1, true, 0, std::make_shared<GpuVideoDevice>(), false),
                 opened);
        // Passing over h264_qsv is no fallback, since it was never a choice for GPU input, and a
        // missing h264_nvenc does not lead to libx264.
        QVERIFY(!encoder.usedFallback());
        if (opened) {
            QCOMPARE(script->attempts(), QStringList{"h264_nvenc"});
            QVERIFY(encoder.gpuInput());
            QCOMPARE(encoder.takeDiagnostics(), QStringList({"Selected H.264 encoder: h264_nvenc",
                                                             "NVENC input: D3D11 GPU NV12; Spatial AQ: off"}));
        } else {
            QVERIFY(script->attempts().isEmpty());
            QCOMPARE(encoder.lastError(), QString("NVENC is not selected"));
        }
    }

    void nvencOnMemoryInputSaysSo()
    {
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, {"h264_nvenc"}));
        QCOMPARE(encoder.takeDiagnostics(),
                 QStringList({"Selected H.264 encoder: h264_nvenc", "NVENC input: CPU NV12; Spatial AQ: on"}));
    }

    void firstInputAsksForAKeyframe()
    {
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, {"libx264"}));
        EncodedVideoFrame out;
        // The caller asks for no key frame, yet the backend is asked for one: a receiver cannot
        // start from a delta frame. The second call passes the caller's false on, and the third
        // its true.
        QVERIFY(encoder.encode(picture(), out, false, 100));
        QVERIFY(out.isKey);
        QCOMPARE(out.timestamp, 100);
        QVERIFY(encoder.encode(picture(), out, false, 133));
        QVERIFY(!out.isKey);
        QVERIFY(encoder.encode(picture(), out, true, 166));
        QVERIFY(out.isKey);
        const QList<FakeEncoderScript::Call> calls = script->takeCalls();
        QCOMPARE(calls.size(), 3);
        QVERIFY(calls[0].forceKey && !calls[1].forceKey && calls[2].forceKey);
    }

    // Calls of a backend in a row and whether the last one is still accepted; libx264 has no
    // fallback, so a refused call closes the front.
    void outputChecks_data()
    {
        QTest::addColumn<QList<Output>>("outputs");
        QTest::addColumn<bool>("lastAccepted");
        QTest::addColumn<QString>("error");
        // The stream operator appends to this very list, so the row with seven entries has to be
        // added before the row that makes it eight. Later rows build their own lists.
        QList<Output> sevenEmpty(7, empty());
        QTest::newRow("seven empty outputs") << sevenEmpty << true << QString();
        QTest::newRow("eighth empty output") << (sevenEmpty << empty()) << false
                                             << QString("Encoder produced no output within the bounded warmup");
        // Fifteen calls with fourteen empty outputs are accepted, because the frame in the middle
        // sets the count back to zero. Without that, the ninth call would be the eighth empty one
        // and be refused.
        QTest::newRow("output resets the count")
            << (QList<Output>(7, empty()) << frame(1) << QList<Output>(7, empty())) << true << QString();
        QTest::newRow("first output not a keyframe") << QList<Output>{frame(0)} << false
                                                     << QString("Encoder did not produce a valid recovery keyframe");
        // Empty outputs do not use up the demand for a key frame: the first output with data is
        // checked, however many calls came before it.
        QTest::newRow("first output after warm-up not a keyframe")
            << QList<Output>{empty(), empty(), frame(0)} << false
            << QString("Encoder did not produce a valid recovery keyframe");
        // The largest accepted output is 3276800 bytes, the same as the largest input the decoder
        // takes; one byte more is reported with the key frame error.
        QTest::newRow("3,276,800 bytes") << QList<Output>{frame(1, 3276800)} << true << QString();
        QTest::newRow("3,276,801 bytes") << QList<Output>{frame(1, 3276801)} << false
                                         << QString("Encoder did not produce a valid recovery keyframe");
        QTest::newRow("later delta frame") << QList<Output>{frame(1), frame(0)} << true << QString();
        QTest::newRow("backend error") << QList<Output>{frame(1), failure("Invalid argument")} << false
                                       << QString("Invalid argument");
    }

    void outputChecks()
    {
        QFETCH(QList<Output>, outputs);
        QFETCH(bool, lastAccepted);
        QFETCH(QString, error);
        script->script("libx264", outputs);
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, {"libx264"}));
        EncodedVideoFrame out;
        // All calls but the last have to be accepted, empty ones too, so true from encode does not
        // promise that out holds data. With a single scripted output this loop does not run.
        for (int i = 0; i + 1 < outputs.size(); ++i)
            QVERIFY2(encoder.encode(picture(), out, false, i), qPrintable(encoder.lastError()));
        QCOMPARE(encoder.encode(picture(), out, false, 99), lastAccepted);
        if (lastAccepted) {
            QVERIFY(encoder.lastError().isEmpty());
            QCOMPARE(encoder.encoderName(), QString("libx264"));
            return;
        }
        // The error is checked before the next encode call, which replaces it with the message
        // about an encoder that is not ready.
        QCOMPARE(encoder.lastError(), error);
        QVERIFY(out.data.isEmpty());
        QVERIFY(encoder.encoderName().isEmpty()); // closed for encoding
        // The record and the diagnostics put the backend's name in front, while lastError holds
        // the bare text.
        QCOMPARE(failures(), QStringList{"libx264: " + error});
        QCOMPARE(encoder.takeDiagnostics().last(), "libx264: " + error);
        QVERIFY(!encoder.encode(picture(), out, false, 100));
        QCOMPARE(encoder.lastError(), QString("Encoder is not ready or input image is empty"));
        // A failing libx264 is not opened a second time: it is itself the last resort.
        QCOMPARE(script->attempts(), QStringList{"libx264"}); // no further fallback
    }

    // A hardware backend that fails while streaming, in any of its ways, is replaced by libx264
    // within the failing call: the same picture comes back encoded as a keyframe.
    void hardwareFailsOverToLibx264_data()
    {
        QTest::addColumn<QList<Output>>("outputs");
        QTest::addColumn<QString>("error");
        QTest::newRow("error") << QList<Output>{frame(1), failure("Device lost")} << QString("Device lost");
        QTest::newRow("first output not a keyframe")
            << QList<Output>{frame(0)} << QString("Encoder did not produce a valid recovery keyframe");
        // Seven silent calls are tolerated and the eighth triggers the switch, so the loop below
        // makes seven calls and the checked call is the eighth.
        QTest::newRow("silent for eight calls") << QList<Output>(8, empty())
                                                << QString("Encoder produced no output within the bounded warmup");
    }

    void hardwareFailsOverToLibx264()
    {
        QFETCH(QList<Output>, outputs);
        QFETCH(QString, error);
        script->script("h264_qsv", outputs);
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, {"h264_qsv"}));
        QVERIFY(!encoder.usedFallback());
        // Discards the lines from opening h264_qsv, so the comparison at the end sees only those
        // of the switch.
        encoder.takeDiagnostics();
        EncodedVideoFrame out;
        for (int i = 0; i + 1 < outputs.size(); ++i)
            QVERIFY(encoder.encode(picture(), out, false, i));
        // Drops the calls made so far; the two counted below both belong to the one encode call
        // that fails over.
        script->takeCalls();

        QVERIFY(encoder.encode(picture(), out, false, 500));
        QVERIFY(out.isKey);
        QCOMPARE(out.timestamp, 500);
        QCOMPARE(encoder.encoderName(), QString("libx264"));
        QVERIFY(encoder.usedFallback());
        QVERIFY(encoder.lastError().isEmpty());
        const QList<FakeEncoderScript::Call> calls = script->takeCalls();
        // The first call is the failed one on h264_qsv, the second the repeat on libx264. The
        // repeat keeps timestamp 500 and forces a key frame, since the new backend's stream shares
        // no references with the old one.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[1].name, QString("libx264"));
        QCOMPARE(calls[1].timestamp, 500);
        QVERIFY(calls[1].forceKey);
        QCOMPARE(failures(), QStringList{"h264_qsv: " + error});
        QCOMPARE(selected(), QString("libx264"));
        QCOMPARE(encoder.takeDiagnostics(),
                 QStringList({"h264_qsv: " + error, "Selected H.264 encoder: libx264"}));
    }

    void softwareFallbackThatStaysSilent()
    {
        script->script("h264_qsv", {frame(1), failure("Device lost")});
        // During a switch libx264 gets no warm-up: one empty output is already a failure, although
        // seven are accepted after an ordinary open. The failing call has to return the picture or
        // report an error.
        script->script("libx264", {empty()});
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, {"h264_qsv"}));
        EncodedVideoFrame out;
        QVERIFY(encoder.encode(picture(), out, false, 1));
        encoder.takeDiagnostics();
        QVERIFY(!encoder.encode(picture(), out, false, 2));
        QCOMPARE(encoder.lastError(), QString("Software fallback produced no keyframe"));
        QVERIFY(encoder.takeDiagnostics().endsWith("libx264: Software fallback produced no keyframe"));
        // The fallback is closed as well, so the caller has to open again before it can encode.
        QVERIFY(encoder.encoderName().isEmpty());
    }

    void softwareFallbackThatCannotOpen()
    {
        script->script("h264_qsv", {frame(1), failure("Device lost")});
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, {"h264_qsv"}));
        // Comes into play only during the switch: the open above stopped at h264_qsv and did not
        // touch libx264.
        script->openErrors.insert("libx264", "out of memory");
        EncodedVideoFrame out;
        QVERIFY(encoder.encode(picture(), out, false, 1));
        QVERIFY(!encoder.encode(picture(), out, false, 2));
        QCOMPARE(encoder.lastError(), QString("libx264: out of memory"));
        QVERIFY(out.data.isEmpty());
        // Both failures are recorded in the order they happened, while lastError keeps only the
        // later one.
        QCOMPARE(failures(), QStringList({"h264_qsv: Device lost", "libx264: out of memory"}));
    }

    void nullPictureIsRefused()
    {
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, {"libx264"}));
        EncodedVideoFrame out;
        // Old content in the result shows that a refused call clears it, so a caller cannot send
        // the previous frame again by mistake.
        out.data = "stale";
        QVERIFY(!encoder.encode(QImage(), out, false, 1));
        QVERIFY(out.data.isEmpty());
        QCOMPARE(encoder.lastError(), QString("Encoder is not ready or input image is empty"));
        // A null picture is the caller's error, not the backend's, so it causes neither a close
        // nor a fallback.
        QCOMPARE(encoder.encoderName(), QString("libx264")); // still open
    }

    void gpuChecks_data()
    {
        QTest::addColumn<QList<Output>>("outputs");
        QTest::addColumn<bool>("lastAccepted");
        QTest::addColumn<QString>("error");
        QTest::newRow("seven empty") << QList<Output>(7, empty()) << true << QString();
        // The limits are those of memory input, seven empty outputs and 3276800 bytes, but the
        // messages differ.
        QTest::newRow("eighth empty") << QList<Output>(8, empty()) << false << QString("GPU encoder input stalled");
        QTest::newRow("first output not a keyframe") << QList<Output>{frame(0)} << false
                                                     << QString("GPU encoder did not produce a recovery keyframe");
        QTest::newRow("3,276,801 bytes") << QList<Output>{frame(1, 3276801)} << false
                                         << QString("GPU encoder did not produce a recovery keyframe");
        QTest::newRow("backend error") << QList<Output>{failure("Missing GPU texture")} << false
                                       << QString("Missing GPU texture");
    }

    void gpuChecks()
    {
        QFETCH(QList<Output>, outputs);
        QFETCH(bool, lastAccepted);
        QFETCH(QString, error);
        script->script("h264_nvenc", outputs, true);
        auto device = std::make_shared<GpuVideoDevice>();
        auto gpuFrame = std::make_shared<GpuVideoFrame>(GpuVideoFrame{device, Size, picture()});
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        // All automatic candidates are offered, yet with a device only h264_nvenc is opened, and
        // that is the backend the outputs were scripted for.
        QVERIFY(encoder.open(Size, 30, 20, Auto, 1, true, 0, device, true));
        EncodedVideoFrame out;
        for (int i = 0; i + 1 < outputs.size(); ++i)
            QVERIFY(encoder.encodeGpu(gpuFrame, out, false, i));
        QCOMPARE(encoder.encodeGpu(gpuFrame, out, false, 99), lastAccepted);
        if (lastAccepted)
            return;
        QCOMPARE(encoder.lastError(), error);
        QVERIFY(out.data.isEmpty());
        // Neither recorded nor answered: the backend stays for the caller to close.
        QVERIFY(failures().isEmpty());
        // Unlike the memory path, a failed GPU call does not close the encoder or repeat the
        // picture on libx264. The caller has to notice the false result and decide what to open
        // next.
        QCOMPARE(encoder.encoderName(), QString("h264_nvenc"));
        QVERIFY(!encoder.usedFallback());
    }

    // An encoder that was never opened and one opened for memory input refuse a GPU frame with the
    // same error; an open backend is not enough.
    void gpuEncodeNeedsAGpuOpen()
    {
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        EncodedVideoFrame out;
        auto gpuFrame = std::make_shared<GpuVideoFrame>(GpuVideoFrame{std::make_shared<GpuVideoDevice>(), Size, {}});
        QVERIFY(!encoder.encodeGpu(gpuFrame, out, false, 1));
        QCOMPARE(encoder.lastError(), QString("GPU encoder is not ready"));
        QVERIFY(openCpu(encoder, {"libx264"}));
        QVERIFY(!encoder.encodeGpu(gpuFrame, out, false, 1));
        QCOMPARE(encoder.lastError(), QString("GPU encoder is not ready"));
    }

    void closeForgetsLinesAndFallback()
    {
        // Makes the open leave something to forget: a diagnostic line and the fallback mark.
        // Without it the checks after close would pass trivially.
        script->openErrors.insert("h264_nvenc", "no device");
        VideoEncoder encoder(FakeEncoderScript::factory(script));
        QVERIFY(openCpu(encoder, Auto));
        QVERIFY(encoder.usedFallback());
        // Diagnostics not taken before close are lost, so a caller that wants to log them has to
        // take them first.
        encoder.close();
        QVERIFY(encoder.takeDiagnostics().isEmpty());
        QVERIFY(!encoder.usedFallback());
        QVERIFY(encoder.encoderName().isEmpty());
        QVERIFY(encoder.lastError().isEmpty());
        // A new open starts with a keyframe request again.
        QVERIFY(openCpu(encoder, {"libx264"}));
        EncodedVideoFrame out;
        script->takeCalls();
        QVERIFY(encoder.encode(picture(), out, false, 1));
        // The caller passed false, so the request comes from the encoder, whose need for a first
        // key frame is renewed by the open.
        QVERIFY(script->takeCalls().first().forceKey);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestVideoEncoder)
#include "tst_video_encoder.moc"
