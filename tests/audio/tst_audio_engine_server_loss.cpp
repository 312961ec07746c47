#include "audio/audio_engine.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/device_test_main.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_devices.h"

#include <QTest>

#include <QAudioSink>
#include <QMediaDevices>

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
// The test runs an audio server of its own (of the kind the run uses) so the shared one is never
// disturbed.
class TestAudioEngineServerLoss : public QObject
{
    Q_OBJECT

    testsupport::PrivatePulse server;

private slots:
    void serverDiesMidCapture()
    {
        // Qt Multimedia connects on first use, to the server start() names; nothing touched it yet.
        QUORLANE_REQUIRE_DEVICE(server.start(), testsupport::PrivatePulse::serverKind());
        testsupport::LogCapture log;
        QVERIFY(!server.addSink(QStringLiteral("lsink"), 1).isEmpty());
        QVERIFY(!server.addRemapSource(QStringLiteral("lsink.monitor"), QStringLiteral("lmic")).isEmpty());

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

    void cleanupTestCase() { server.kill(); }
};

QUORLANE_DEVICE_TEST_MAIN(TestAudioEngineServerLoss)
#include "tst_audio_engine_server_loss.moc"
