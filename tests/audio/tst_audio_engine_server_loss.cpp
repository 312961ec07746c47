#include "audio/audio_engine.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/device_test_main.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_devices.h"

#include <QtTest/QtTest>

#include <QAudioSink>
#include <QMediaDevices>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>

namespace {

// Endless quiet noise so the private sink runs with low latency while the test captures.
class Hiss : public QIODevice
{
public:
    Hiss() { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return 1 << 16; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        for (qint64 i = 0; i + 1 < maxSize; i += 2) {
            const qint16 s = qint16((i * 7919) % 200 - 100);
            std::memcpy(data + i, &s, 2);
        }
        return maxSize & ~qint64(1);
    }
    qint64 writeData(const char*, qint64) override { return -1; }
};

QAudioDevice findDevice(const QList<QAudioDevice>& devices, const QByteArray& id)
{
    for (const QAudioDevice& d : devices)
        if (d.id() == id)
            return d;
    return {};
}

} // namespace

// The audio server dies under a running capture: every device vanishes at once. The engine
// must log the failure, go idle and refuse to start on the vanished device, without crashing.
// The test runs its own PulseAudio server so the shared one is never disturbed.
class TestAudioEngineServerLoss : public QObject
{
    Q_OBJECT

    QTemporaryDir root;
    QProcess server;


private slots:
    void serverDiesMidCapture()
    {
        const QString pulse = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        QUORLANE_REQUIRE_DEVICE(!pulse.isEmpty(), "pulseaudio executable");
        QVERIFY(root.isValid());
        testsupport::LogCapture log;

        const QString socket = root.path() + QStringLiteral("/native");
        server.setProgram(pulse);
        server.setArguments({QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                             QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=false"),
                             QStringLiteral("--log-target=stderr"), QStringLiteral("--log-level=0"),
                             QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket),
                             QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=lsink rate=48000 channels=1"),
                             QStringLiteral("-L"), QStringLiteral("module-remap-source master=lsink.monitor source_name=lmic")});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.path());
        server.setProcessEnvironment(env);
        server.start();
        QVERIFY(server.waitForStarted(5000));
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(socket); }, 10000));
        // Qt Multimedia connects on first use; until now nothing has touched it.
        qputenv("PULSE_SERVER", QByteArray("unix:") + socket.toUtf8());

        QVERIFY(QTest::qWaitFor([] { return !findDevice(QMediaDevices::audioInputs(), "lmic").isNull(); }, 10000));
        const QAudioFormat voice = voicePcmFormat();

        Hiss hiss;
        QAudioSink keeper(findDevice(QMediaDevices::audioOutputs(), "lsink"), voice);
        keeper.setBufferSize(1920 * 2);
        keeper.start(&hiss);

        Audio_Engine engine(voice);
        engine.Set_Input_Device(findDevice(QMediaDevices::audioInputs(), "lmic"));
        int packets = 0;
        connect(&engine, &Audio_Engine::packetReady, this, [&](const QByteArray& p) {
            QCOMPARE(p.size(), 1920);
            ++packets;
        });
        QVERIFY(engine.Start_Capture());
        QVERIFY(QTest::qWaitFor([&] { return packets >= 3; }, 15000));

        server.kill();
        QVERIFY(server.waitForFinished(5000));
        QVERIFY(QTest::qWaitFor([&] { return !engine.isCapturing(); }, 10000));
        QVERIFY(log.contains("[void Audio_Engine::onSourceStateChanged(QAudio::State)] - Audio source stopped with error"));
        QVERIFY(engine.findChildren<QAudioSource*>().isEmpty() || QTest::qWaitFor([&] {
            return engine.findChildren<QAudioSource*>().isEmpty();
        }, 2000));

        const int before = packets;
        QVERIFY(!engine.Start_Capture()); // the device is gone with its server
        QTest::qWait(100);
        QCOMPARE(packets, before);
        engine.Stop_Capture();
        keeper.stop();
    }

    void cleanupTestCase()
    {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(5000);
        }
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestAudioEngineServerLoss)
#include "tst_audio_engine_server_loss.moc"
