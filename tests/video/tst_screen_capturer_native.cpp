// The capture thread's side of the pipeline: sessions over a duplicated screen (with and
// without GPU pictures) and over a window, with the platform layers replaced by doubles.

#include "video/screen_capturer.h"

#include "tests/support/gui_test_main.h"
#include "tests/video/capture_rig.h"
#include "tests/video/fake_desktop_duplication.h"
#include "tests/video/fake_window_system.h"

#include <QTest>

using Output = FakeEncoderScript::Output;

namespace {

QImage filled(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Sets an environment variable (or unsets it for a null value) for one test.
class Environment
{
public:
    Environment(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~Environment()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

// Capture ticks, 34 ms of the test's clock apart, until the condition holds; the capture
// thread runs in real time meanwhile.
bool tickUntil(CaptureRig& rig, const std::function<bool()>& condition)
{
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        rig.advanceMs(34);
        if (!rig.tick())
            return false;
        QTest::qWait(2);
    }
    return condition();
}

constexpr quint64 Window = 0x3200011;

} // namespace

class TestScreenCapturerNative : public QObject
{
    Q_OBJECT

private slots:
    // GPU pictures are used only when NVENC is tried first, the source has a GPU device and
    // QUORLANE_NVENC_GPU_FRAMES is not exactly "0".
    void whenGpuPicturesAreUsed_data()
    {
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<QByteArray>("gpuFrames");
        QTest::addColumn<QByteArray>("spatialAqVariable");
        QTest::addColumn<bool>("device");
        QTest::addColumn<bool>("gpu");
        QTest::addColumn<bool>("spatialAq");
        const QStringList automatic = VideoEncoder::automaticCandidates();
        QTest::newRow("automatic") << automatic << QByteArray() << QByteArray() << true << true << true;
        QTest::newRow("GPU frames \"0\"") << automatic << QByteArray("0") << QByteArray() << true << false << true;
        QTest::newRow("GPU frames \"false\"") << automatic << QByteArray("false") << QByteArray() << true << true << true;
        QTest::newRow("GPU frames empty") << automatic << QByteArray("") << QByteArray() << true << true << true;
        QTest::newRow("spatial AQ \"0\"") << automatic << QByteArray() << QByteArray("0") << true << true << false;
        QTest::newRow("spatial AQ \"false\"") << automatic << QByteArray() << QByteArray("false") << true << true << true;
        QTest::newRow("NVENC not first") << QStringList{"h264_qsv", "h264_nvenc"} << QByteArray() << QByteArray()
                                         << true << false << true;
        QTest::newRow("no candidates") << QStringList{} << QByteArray() << QByteArray() << true << false << true;
        QTest::newRow("no GPU device") << automatic << QByteArray() << QByteArray() << false << false << true;
    }

    void whenGpuPicturesAreUsed()
    {
        QFETCH(QStringList, candidates);
        QFETCH(QByteArray, gpuFrames);
        QFETCH(QByteArray, spatialAqVariable);
        QFETCH(bool, device);
        QFETCH(bool, gpu);
        QFETCH(bool, spatialAq);
        Environment frames("QUORLANE_NVENC_GPU_FRAMES", gpuFrames);
        Environment aq("QUORLANE_NVENC_SPATIAL_AQ", spatialAqVariable);
        auto output = std::make_shared<FakeOutput>();
        output->gpuDevice = device;
        FakeDesktopDuplication::Installed installed(output);
        CaptureRig rig(false, false);
        rig.capturer->setEncoderCandidates(candidates);
        output->present(filled(output->rect.size(), Qt::cyan), 10);
        QVERIFY(rig.start());
        QVERIFY(rig.probe().nativeSessionRuns());
        QCOMPARE(rig.probe().sessionInGpuMode(), gpu);
        QCOMPARE(rig.probe().spatialAq(), spatialAq);
        QVERIFY(tickUntil(rig, [&] { return rig.script->callCount() >= 2; }));
        const QList<FakeEncoderScript::Call> calls = rig.script->takeCalls();
        QCOMPARE(calls.first().gpu, gpu);
        QVERIFY(calls.first().forceKey);
        QCOMPARE(rig.script->openSettings.first().gpuDevice != nullptr, gpu);
        QCOMPARE(rig.script->openSettings.first().spatialAq, spatialAq);
        QCOMPARE(rig.captures.first().backend, QString("DXGI"));
        QVERIFY(rig.errors.isEmpty());
    }

    // A GPU encode that fails ends at turning GPU pictures off: one log line, the capture goes on
    // with memory pictures, and the next frame is a keyframe.
    void failedGpuEncodeKeepsCapturing()
    {
        auto output = std::make_shared<FakeOutput>();
        output->gpuDevice = true;
        FakeDesktopDuplication::Installed installed(output);
        CaptureRig rig(false, false);
        rig.script->script("h264_nvenc", {Output{Output::Frame, 1000, 1, {}}, Output{Output::Fail, 0, -1, "NV_ENC_ERR_DEVICE_LOST"}},
                           true);
        output->present(filled(output->rect.size(), Qt::cyan), 10);
        QVERIFY(rig.start());
        QVERIFY(rig.probe().sessionInGpuMode());
        QVERIFY(tickUntil(rig, [&] { return rig.script->callCount() >= 2; }));
        QVERIFY(rig.probe().gpuFramesDisabled());
        QVERIFY(!rig.probe().sessionInGpuMode());
        QVERIFY(rig.probe().nativeSessionRuns());
        QVERIFY(rig.probe().capturing());
        QVERIFY(rig.errors.isEmpty());
        QCOMPARE(rig.logs.count("D3D11 NVENC path unavailable; using CPU capture: NV_ENC_ERR_DEVICE_LOST"), 1);
        QCOMPARE(rig.logs.filter("D3D11 NVENC path unavailable").size(), 1);

        // The session now reads memory pictures.
        output->present(filled(output->rect.size(), Qt::darkRed), 20);
        QVERIFY(tickUntil(rig, [&] { return rig.script->callCount() >= 4; }));
        const QList<FakeEncoderScript::Call> calls = rig.script->takeCalls();
        QVERIFY(calls[0].gpu && calls[1].gpu);
        QVERIFY(!calls[2].gpu && !calls[3].gpu);
        QVERIFY(calls[2].forceKey);
        QVERIFY(!calls[3].forceKey);
        QVERIFY(!rig.script->openSettings.last().gpuDevice);
        QVERIFY(rig.errors.isEmpty());
        rig.advanceMs(1);
        const QList<EncodedVideoFrame> frames = rig.sentFrames();
        QVERIFY(frames.size() >= 3);
        QVERIFY(frames[0].isKey);
        QVERIFY(frames[1].isKey); // the first memory picture

        // GPU pictures stay off for the rest of this capture, and come back with the next one.
        QVERIFY(tickUntil(rig, [&] { return rig.script->callCount() >= 3; }));
        for (const FakeEncoderScript::Call& call : rig.script->takeCalls())
            QVERIFY(!call.gpu);
        rig.capturer->StopCapture();
        QVERIFY(rig.start());
        QVERIFY(rig.probe().sessionInGpuMode());
    }

    void failedMemoryEncodeStopsTheCapture()
    {
        auto output = std::make_shared<FakeOutput>();
        FakeDesktopDuplication::Installed installed(output);
        CaptureRig rig(false, false);
        rig.capturer->setEncoderCandidates({"libx264"});
        rig.script->script("libx264", {Output{Output::Frame, 1000, 1, {}}, Output{Output::Fail, 0, -1, "x264 broke"}});
        output->present(filled(output->rect.size(), Qt::cyan), 10);
        QVERIFY(rig.start());
        QVERIFY(tickUntil(rig, [&] { return !rig.errors.isEmpty(); }));
        QCOMPARE(rig.errors, QStringList{"x264 broke"});
        QVERIFY(!rig.probe().capturing());
        QVERIFY(!rig.probe().nativeSessionRuns());
    }

    // The duplication goes: the session ends and the Qt grab delivers.
    void lostDuplicationFallsBackToTheGrab()
    {
        auto output = std::make_shared<FakeOutput>();
        output->gpuDevice = true;
        FakeDesktopDuplication::Installed installed(output);
        CaptureRig rig(false, false);
        output->present(filled(output->rect.size(), Qt::cyan), 10);
        QVERIFY(rig.start());
        QVERIFY(tickUntil(rig, [&] { return rig.script->callCount() >= 1; }));
        output->setLost(true);
        QVERIFY(tickUntil(rig, [&] { return !rig.probe().nativeSessionRuns(); }));
        QCOMPARE(rig.logs.count("DXGI capture unavailable; falling back to Qt capture"), 1);
        QVERIFY(rig.probe().gpuFramesDisabled()); // it was in GPU mode
        rig.captures.clear();
        QVERIFY(rig.tick());
        QCOMPARE(rig.captures.size(), 1);
        QCOMPARE(rig.captures.first().backend, QString("Qt"));
        QVERIFY(rig.errors.isEmpty());
        QVERIFY(rig.probe().capturing());
        rig.statistics.clear();
        rig.capturer->statisticsTickForTesting();
        QVERIFY2(rig.statistics.first().contains("новые DXGI — "), qPrintable(rig.statistics.first()));
    }

    void statisticsCountNewDuplicatedFrames()
    {
        auto output = std::make_shared<FakeOutput>();
        FakeDesktopDuplication::Installed installed(output);
        CaptureRig rig(false, false);
        output->present(filled(output->rect.size(), Qt::cyan), 10);
        QVERIFY(rig.start());
        QVERIFY(tickUntil(rig, [&] { return rig.script->callCount() >= 1; }));
        rig.capturer->statisticsTickForTesting();
        // Three new desktop frames, each seen by at least one tick, then ticks with nothing new.
        for (qint64 present = 20; present <= 40; present += 10) {
            output->present(filled(output->rect.size(), QColor(int(present), 0, 0)), present);
            // Acquired is not yet published: the capture thread hands the picture over after
            // converting it.
            QVERIFY(tickUntil(rig, [&] { return rig.probe().publishedRevision() == quint64(present); }));
            QVERIFY(rig.tick()); // sees the new picture
        }
        rig.advanceMs(5);
        rig.capturer->statisticsTickForTesting();
        const QString line = rig.statistics.last();
        QVERIFY2(line.contains(QRegularExpression(" · новые DXGI \\d+\\.\\d · ")), qPrintable(line));
        QVERIFY2(!line.contains("новые DXGI 0.0"), qPrintable(line));
    }

    // A window that goes away for a while: its last picture keeps being sent, without an error,
    // and the stream follows it again when it is back.
    void windowMinimisedKeepsItsLastPicture()
    {
        FakeWindowSystem windows;
        windows.put(Window, FakeWindowSystem::otherProcessWindow(QSize(320, 180)), filled(QSize(320, 180), Qt::blue));
        CaptureRig rig(false, false);
        QVERIFY(rig.start(Screen_Capturer::CaptureWindow, Window));
        QVERIFY(rig.probe().nativeSessionRuns());
        QCOMPARE(rig.probe().sourceBackend(), QString("Window surface"));
        QVERIFY(tickUntil(rig, [&] { return rig.script->callCount() >= 2; }));

        windows.change(Window, [](FakeWindowSystem::Window& w) {
            w.state.minimised = true;
            w.content = filled(QSize(320, 180), Qt::red);
        });
        // The capture thread may have looked at the window just before it went and grab it yet:
        // once it has looked again, that grab is done.
        const int looked = windows.looks(Window);
        QVERIFY(tickUntil(rig, [&] { return windows.looks(Window) > looked; }));
        const int grabs = windows.grabs(Window);
        rig.script->takeCalls();
        QVERIFY(tickUntil(rig, [&] { return rig.script->callCount() >= 5; }));
        QCOMPARE(windows.grabs(Window), grabs); // nothing read while minimised
        QVERIFY(rig.errors.isEmpty());
        QVERIFY(rig.probe().capturing());

        windows.change(Window, [](FakeWindowSystem::Window& w) {
            w.state.minimised = false;
            w.content = filled(QSize(640, 360), Qt::red);
        });
        QVERIFY(tickUntil(rig, [&] {
            const QList<FakeEncoderScript::Call> calls = rig.script->takeCalls();
            return !calls.isEmpty() && calls.last().inputSize == QSize(640, 360);
        }));
        QVERIFY(rig.errors.isEmpty());
    }

    void windowGoneKeepsItsLastPicture()
    {
        FakeWindowSystem windows;
        windows.put(Window, FakeWindowSystem::otherProcessWindow(QSize(320, 180)), filled(QSize(320, 180), Qt::blue));
        CaptureRig rig(false, false);
        QVERIFY(rig.start(Screen_Capturer::CaptureWindow, Window));
        QVERIFY(tickUntil(rig, [&] { return rig.script->callCount() >= 2; }));
        windows.change(Window, [](FakeWindowSystem::Window& w) { w.state = platform::WindowState{}; });
        rig.script->takeCalls();
        QVERIFY(tickUntil(rig, [&] { return rig.script->callCount() >= 5; }));
        QVERIFY(rig.errors.isEmpty());
        QVERIFY(rig.probe().capturing());
    }
};

QUORLANE_GUI_TEST_MAIN(TestScreenCapturerNative)
#include "tst_screen_capturer_native.moc"
