#include "audio/audio_engine.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/device_test_main.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>
#include <QProcess>
#include <QSignalSpy>

#include <cmath>
#include <cstring>

namespace {

QAudioFormat format(QAudioFormat::SampleFormat sampleFormat, int rate, int channels)
{
    QAudioFormat f = voicePcmFormat(channels, rate);
    f.setSampleFormat(sampleFormat);
    return f;
}

QAudioDevice findDevice(const QList<QAudioDevice>& devices, const QByteArray& id)
{
    for (const QAudioDevice& d : devices)
        if (d.id() == id)
            return d;
    return {};
}

// Endless sine in the voice format, for a sink in pull mode.
class ToneSource : public QIODevice
{
public:
    explicit ToneSource(double hz) : hz(hz) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return 1 << 16; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const int samples = int(std::min<qint64>(maxSize / 2, 1 << 15));
        const QByteArray pcm = testsupport::sinePcm(hz, 12000, samples, index);
        std::memcpy(data, pcm.constData(), pcm.size());
        index += samples;
        return pcm.size();
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    double hz;
    qint64 index = 0;
};

int pactlLoad(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), QStringList{QStringLiteral("load-module")} + args);
    if (!p.waitForFinished(5000) || p.exitCode() != 0)
        return -1;
    return p.readAllStandardOutput().trimmed().toInt();
}

void pactlUnload(int module)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::number(module)});
    p.waitForFinished(5000);
}

} // namespace

class TestAudioEngine : public QObject
{
    Q_OBJECT

    std::unique_ptr<testsupport::LogCapture> log;

    QAudioDevice vmic() { return findDevice(QMediaDevices::audioInputs(), "vmic"); }

private slots:
    void init() { log = std::make_unique<testsupport::LogCapture>(); }
    void cleanup() { log.reset(); }

    void packetSize_data()
    {
        QTest::addColumn<QAudioFormat>("format");
        QTest::addColumn<int>("bytes");
        QTest::newRow("voice") << voicePcmFormat() << 1920;
        QTest::newRow("44.1 kHz stereo 16-bit") << format(QAudioFormat::Int16, 44100, 2) << 3528;
        QTest::newRow("48 kHz stereo float") << format(QAudioFormat::Float, 48000, 2) << 7680;
        QTest::newRow("16 kHz mono 8-bit") << format(QAudioFormat::UInt8, 16000, 1) << 320;
        QTest::newRow("unknown sample format") << format(QAudioFormat::Unknown, 48000, 1) << 0;
    }
    void packetSize()
    {
        QFETCH(QAudioFormat, format);
        QFETCH(int, bytes);
        QCOMPARE(Audio_Engine::packetBytes(format), bytes);
    }

    // Bytes arriving in uneven pieces between ticks: the packets follow the bytes, not the ticks.
    void packetsFollowTheAudio_data()
    {
        QTest::addColumn<QList<int>>("arrivals"); // bytes arriving before each tick
        QTest::addColumn<QList<int>>("packetsPerTick");
        QTest::newRow("steady") << QList<int>{1920, 1920, 1920} << QList<int>{1, 1, 1};
        QTest::newRow("100 ms in one late tick") << QList<int>{9600} << QList<int>{5};
        QTest::newRow("100 ms in small pieces")
            << QList<int>{1000, 1000, 1000, 0, 3000, 3600} << QList<int>{0, 1, 0, 0, 2, 2};
        QTest::newRow("tick with nothing") << QList<int>{0, 0, 1919, 1} << QList<int>{0, 0, 0, 1};
    }
    void packetsFollowTheAudio()
    {
        QFETCH(QList<int>, arrivals);
        QFETCH(QList<int>, packetsPerTick);
        QByteArray pending;
        quint8 counter = 0;
        QByteArray all;
        for (qsizetype tick = 0; tick < arrivals.size(); ++tick) {
            for (int i = 0; i < arrivals[tick]; ++i)
                pending.append(char(counter++));
            all.append(pending.right(arrivals[tick]));
            const QList<QByteArray> packets = Audio_Engine::takeWholePackets(pending, 1920);
            QCOMPARE(packets.size(), packetsPerTick[tick]);
            for (const QByteArray& p : packets) {
                QCOMPARE(p.size(), 1920);
                QCOMPARE(p, all.left(1920)); // oldest first, nothing skipped
                all.remove(0, 1920);
            }
        }
        QByteArray untouched("abc");
        QVERIFY(Audio_Engine::takeWholePackets(untouched, 0).isEmpty());
        QCOMPARE(untouched, QByteArray("abc"));
    }

    void nullDeviceCannotStart()
    {
        Audio_Engine engine(voicePcmFormat());
        QSignalSpy changed(&engine, &Audio_Engine::InputDeviceChanged);
        engine.Set_Input_Device(QAudioDevice());
        QCOMPARE(changed.size(), 1);
        QVERIFY(!engine.Start_Capture());
        QVERIFY(!engine.isCapturing());
        QCOMPARE(engine.Get_Bytes_Per_Packet(), 1920); // a null device keeps the requested format
        QVERIFY(log->messages().contains("[bool Audio_Engine::Start_Capture()] - m_inputDeviceInfo is Null"));
        engine.Stop_Capture(); // idle stop still runs and logs
        QVERIFY(log->messages().contains("[void Audio_Engine::Stop_Capture()] — Stop capturing"));
    }

    // A tone played into the null sink comes back from its monitor microphone as whole voice
    // frames of exactly 1920 bytes.
    void capturesToneFromVirtualMicrophone()
    {
        const QAudioDevice mic = vmic();
        const QAudioDevice sinkDevice = findDevice(QMediaDevices::audioOutputs(), "vsink");
        QUORLANE_REQUIRE_DEVICE(!mic.isNull() && !sinkDevice.isNull(), "PulseAudio vsink/vmic");

        Audio_Engine engine(voicePcmFormat());
        QSignalSpy formats(&engine, &Audio_Engine::CaptureFormatChanged);
        engine.Set_Input_Device(mic);
        QCOMPARE(formats.size(), 0); // vmic takes the voice format as it is
        QCOMPARE(engine.captureFormat().sampleRate(), 48000);
        QCOMPARE(engine.captureFormat().channelCount(), 1);
        QCOMPARE(engine.captureFormat().sampleFormat(), QAudioFormat::Int16);

        ToneSource tone(1000.0);
        QAudioSink sink(sinkDevice, voicePcmFormat());
        sink.start(&tone);
        // Stopped however the test ends: Qt's PulseAudio sink left running to its destructor can
        // abort in the server library.
        auto stopTone = qScopeGuard([&] { sink.stop(); });

        // Each packet judged once, as it arrives: judged again on every look, they kept this
        // thread, which also feeds the sink, too busy to feed it on a busy machine.
        const auto carriesTone = [](const QByteArray& p) {
            const auto samples = testsupport::samplesOf(p);
            return testsupport::toneAmplitude(samples, 1000.0) > 6000
                   && std::abs(testsupport::dominantFrequency(samples, 200, 4000) - 1000.0) < 30.0;
        };
        QList<QByteArray> packets;
        int toneFrames = 0;
        connect(&engine, &Audio_Engine::packetReady, this, [&](const QByteArray& p) {
            packets.append(p);
            toneFrames += carriesTone(p) ? 1 : 0;
        });
        QVERIFY(engine.Start_Capture());
        QVERIFY(engine.Start_Capture()); // already capturing: nothing new
        QCOMPARE(engine.findChildren<QAudioSource*>().size(), 1);
        QCOMPARE(log->count(QStringLiteral("[bool Audio_Engine::Start_Capture()] - Mic capture started VirtualMic")), 1);
        QCOMPARE(log->count(QStringLiteral("[bool Audio_Engine::Start_Capture()] — audio fromat: 2, rate -- 48000, "
                                           "channels-- 1, bytePerSample -- 2 ")),
                 1);

        QVERIFY2(QTest::qWaitFor([&] { return toneFrames >= 25; }, 15000),
                 qPrintable(QStringLiteral("%1 packets, %2 with the tone").arg(packets.size()).arg(toneFrames)));
        sink.stop();
        for (const QByteArray& p : packets)
            QCOMPARE(p.size(), 1920);

        // A restart begins with fresh audio only: nothing from before the stop is left over.
        engine.Stop_Capture();
        QVERIFY(!engine.isCapturing());
        // The closed source is deleted from the event loop.
        QVERIFY(QTest::qWaitFor([&] { return engine.findChildren<QAudioSource*>().isEmpty(); }, 5000));
        packets.clear();
        QVERIFY(engine.Start_Capture());
        QVERIFY(QTest::qWaitFor([&] { return packets.size() >= 5; }, 10000));
        for (const QByteArray& p : packets)
            QCOMPARE(p.size(), 1920);

        // Switching the device while capturing stops, switches and starts again.
        QSignalSpy changed(&engine, &Audio_Engine::InputDeviceChanged);
        log->clear();
        engine.Set_Input_Device(mic);
        QCOMPARE(changed.size(), 1);
        QVERIFY(engine.isCapturing());
        QVERIFY(log->contains("Stop capturing"));
        QVERIFY(log->contains("Mic capture started VirtualMic"));
        engine.Stop_Capture();
    }

    void switchingWhileIdleDoesNotStart()
    {
        const QAudioDevice mic = vmic();
        QUORLANE_REQUIRE_DEVICE(!mic.isNull(), "PulseAudio vmic");
        Audio_Engine engine(voicePcmFormat());
        engine.Set_Input_Device(mic);
        QVERIFY(!engine.isCapturing());
        QVERIFY(engine.findChildren<QAudioSource*>().isEmpty());
        QCOMPARE(engine.inputDevice().id(), QByteArray("vmic"));
    }

    // A microphone that is unplugged mid-capture: no crash, and the engine can start again.
    void deviceDisappearsMidCapture()
    {
        QUORLANE_REQUIRE_DEVICE(!vmic().isNull(), "PulseAudio vmic");
        const int module = pactlLoad({QStringLiteral("module-remap-source"), QStringLiteral("master=vsink.monitor"),
                                      QStringLiteral("source_name=vanishing"),
                                      QStringLiteral("source_properties=device.description=Vanishing")});
        QVERIFY(module >= 0);
        QMediaDevices devices; // keeps the device list current
        QVERIFY(QTest::qWaitFor([] { return !findDevice(QMediaDevices::audioInputs(), "vanishing").isNull(); }, 5000));

        Audio_Engine engine(voicePcmFormat());
        engine.Set_Input_Device(findDevice(QMediaDevices::audioInputs(), "vanishing"));
        int packets = 0;
        int badSizes = 0;
        connect(&engine, &Audio_Engine::packetReady, this, [&](const QByteArray& p) {
            ++packets;
            badSizes += p.size() != 1920;
        });
        QVERIFY(engine.Start_Capture());
        QVERIFY(QTest::qWaitFor([&] { return packets >= 3; }, 10000));

        pactlUnload(module);
        QVERIFY(QTest::qWaitFor([] { return findDevice(QMediaDevices::audioInputs(), "vanishing").isNull(); }, 5000));
        QTest::qWait(500);
        QCOMPARE(badSizes, 0);
        // Either the server moved the stream elsewhere (still capturing) or the source failed
        // and the engine went idle with the error logged; both must leave it usable.
        qInfo("after unplugging: %s", engine.isCapturing() ? "still capturing" : "idle");
        if (!engine.isCapturing())
            QVERIFY(log->contains("Audio source stopped with error"));
        engine.Stop_Capture();
        engine.Set_Input_Device(vmic());
        packets = 0;
        QVERIFY(engine.Start_Capture());
        QVERIFY(QTest::qWaitFor([&] { return packets >= 3; }, 10000));
        QCOMPARE(badSizes, 0);
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestAudioEngine)
#include "tst_audio_engine.moc"
