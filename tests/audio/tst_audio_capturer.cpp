/*
 * Tests the microphone capturer from raw PCM to numbered Opus packets. Most tests need no device:
 * prepareFedCapture puts the capturer in its running state, the test appends bytes to its buffer
 * and calls processAudioBuffer itself, and collect gathers the emitted packets. The last test runs
 * the whole path with real audio devices, from a played tone to decoded packets. A fresh
 * LogCapture per test lets the tests check log lines and their counts.
 */
#include "audio/audio_capturer.h"

#include "tests/support/device_test_main.h"
#include "tests/support/log_capture.h"
#include "tests/support/opus_reference.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>

using namespace testsupport;

namespace {

// One audioPacketReady emission; the fields stand in the order of the signal's arguments, which
// the brace initialisation in collect relies on.
struct Packet
{
    QByteArray data;
    int sampleRate = 0;
    int channels = 0;
    int bitrate = 0;
    qulonglong sequence = 0;
};

} // namespace

class TestAudioCapturer : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;

    // A capturer that runs its encoder and packet cutting on fed bytes, as after a start on a
    // 48 kHz mono 16-bit microphone.
    static void prepareFedCapture(Audio_Capturer& capturer)
    {
        // The format has to be set before bytesPerPacket is asked: 48000 Hz for 20 ms is 960 mono
        // samples, or 1920 bytes. No audio source is opened, so nothing but the test fills the
        // buffer.
        capturer.format.setSampleRate(48000);
        capturer.format.setChannelCount(1);
        capturer.format.setSampleFormat(QAudioFormat::Int16);
        capturer.packetSize = capturer.bytesPerPacket();
        QVERIFY(capturer.initOpusEncoder());
        capturer.capturing = true;
    }

    static void collect(Audio_Capturer& capturer, QList<Packet>& packets)
    {
        // The list is captured by reference and filled while the signal is emitted, so the fed
        // tests can read it right after processAudioBuffer without running an event loop.
        connect(&capturer, &Audio_Capturer::audioPacketReady, &capturer,
                [&packets](const QByteArray& data, int rate, int channels, int bitrate, qulonglong sequence) {
                    packets.append({data, rate, channels, bitrate, sequence});
                });
    }

private slots:
    void init() { log = std::make_unique<LogCapture>(); }
    void cleanup() { log.reset(); }

    // With voice detection, a talk spurt is sent whole, then at most its first silent frame;
    // the end of voice is reported on the fifth silent frame. Packet numbers have no holes.
    void voiceDetectionSendsSpeechAndOneSilentFrame()
    {
        Audio_Capturer capturer;
        prepareFedCapture(capturer);
        capturer.SetVadEnabled(true);
        QList<Packet> packets;
        collect(capturer, packets);
        QSignalSpy activity(&capturer, &Audio_Capturer::voiceActivityDetected);

        // The last argument moves the sine's start on by 960 samples per frame, so the tone runs
        // on across frame borders.
        for (int i = 0; i < 10; ++i)
            capturer.buffer.append(sinePcm(300, 8000, 960, qint64(i) * 960));
        for (int i = 0; i < 4; ++i)
            capturer.buffer.append(QByteArray(1920, 0));
        capturer.buffer.append(QByteArray(100, 0)); // less than a packet stays for the next tick
        capturer.processAudioBuffer();
        QCOMPARE(capturer.buffer.size(), 100);
        QCOMPARE(activity.size(), 1);
        QCOMPARE(activity.first().first().toBool(), true);

        // The 100 bytes left over plus these 1820 make exactly one packet of 1920.
        capturer.buffer.append(QByteArray(1820, 0)); // the fifth silent frame
        capturer.processAudioBuffer();
        QCOMPARE(activity.size(), 2);
        QCOMPARE(activity.last().first().toBool(), false);

        // Ten speech frames, plus the first silent frame if its encoded packet is long enough to
        // be sent.
        QVERIFY2(packets.size() == 10 || packets.size() == 11, qPrintable(QString::number(packets.size())));
        for (int i = 0; i < packets.size(); ++i) {
            QCOMPARE(packets[i].sequence, qulonglong(i));
            QCOMPARE(packets[i].sampleRate, 48000);
            QCOMPARE(packets[i].channels, 1);
            QCOMPARE(packets[i].bitrate, 64000);
            QVERIFY(packets[i].data.size() > 9);
        }
        ReferenceOpusDecoder reference(1);
        // Decoded size in bytes: 960 mono samples of 16 bits, the length of one input frame.
        QCOMPARE(reference.decode(packets.first().data).size(), 1920);
    }

    // Without voice detection every frame counts as voice, yet the encoder's silence frames of a
    // byte or two are kept back without using up a number.
    void shortPacketsAreNeverSentNorNumbered()
    {
        Audio_Capturer capturer;
        prepareFedCapture(capturer);
        QList<Packet> packets;
        collect(capturer, packets);
        for (int i = 0; i < 20; ++i)
            capturer.buffer.append(sinePcm(300, 8000, 960, qint64(i) * 960));
        for (int i = 0; i < 60; ++i)
            capturer.buffer.append(QByteArray(1920, 0));
        capturer.processAudioBuffer();
        // All 20 tone frames must arrive, while fewer than 80 packets in total proves that some of
        // the 60 silent frames were held back.
        QVERIFY2(packets.size() >= 20 && packets.size() < 80, qPrintable(QString::number(packets.size())));
        for (int i = 0; i < packets.size(); ++i) {
            QCOMPARE(packets[i].sequence, qulonglong(i));
            QVERIFY(packets[i].data.size() > 9);
        }
    }

    void settersKeepTheirRanges()
    {
        Audio_Capturer capturer;
        // Values outside a range are ignored, not moved to the nearest limit: each pair tries one
        // value below and one above, and the fields keep their defaults with nothing logged.
        capturer.SetBitRate(5999);
        capturer.SetBitRate(510001);
        capturer.SetVadThreshold(-0.1f);
        capturer.SetVadThreshold(1.5f);
        capturer.SetPacketDurationMs(9);
        capturer.SetPacketDurationMs(61);
        QCOMPARE(capturer.bitrate, 64000);
        QCOMPARE(capturer.vadThreshold, 0.01f);
        QCOMPARE(capturer.packetDurationMs, 20);
        QCOMPARE(log->messages().size(), 0);

        capturer.SetBitRate(6000);
        capturer.SetVadThreshold(0.5f);
        capturer.SetVadEnabled(false);
        QVERIFY(log->contains(QStringLiteral("[void Audio_Capturer::SetBitRate(int)] — Bitrate changed to 6 kbps")));
        QVERIFY(log->contains(QStringLiteral("[void Audio_Capturer::SetVadThreshold(float)] — VAD threshold set to 0.5")));
        QVERIFY(log->contains(QStringLiteral("[void Audio_Capturer::SetVadEnabled(bool)] — VAD disabled")));

        // While capturing a new duration changes the size of the next packets at once.
        prepareFedCapture(capturer);
        QCOMPARE(capturer.packetSize, 1920);
        capturer.SetPacketDurationMs(40);
        // 40 ms at 48 samples per millisecond is 1920 samples, or 3840 bytes.
        QCOMPARE(capturer.packetSize, 3840);
        QCOMPARE(capturer.bytesPerPacket(), 3840);

        const QByteArray half = constantPcm(16384, 100);
        QCOMPARE(Audio_Capturer::calculateRMS(reinterpret_cast<const short*>(half.constData()), 100), 0.5f);
        // An empty block gives 0 instead of a division by zero, and the null pointer is not read.
        QCOMPARE(Audio_Capturer::calculateRMS(nullptr, 0), 0.0f);
    }

    // No device offers neither the voice format nor a 48 kHz 16-bit preferred one.
    void refusesADeviceWithoutTheVoiceFormat()
    {
        Audio_Capturer capturer;
        capturer.SetInputDevice(QAudioDevice());
        QSignalSpy errors(&capturer, &Audio_Capturer::errorOccurred);
        QSignalSpy devices(&capturer, &Audio_Capturer::InputDeviceChanged);
        QVERIFY(!capturer.StartCapture());
        // The spies are attached after SetInputDevice, so this one change signal comes from
        // StartCapture itself.
        QCOMPARE(devices.size(), 1);
        // The specific reason is reported first, then the general failure of the setup step;
        // afterwards no encoder exists and the capturer is not running.
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[0].first().toString(), QStringLiteral("Audio format not compatible with Opus (needs 48kHz, Int16)"));
        QCOMPARE(errors[1].first().toString(), QStringLiteral("Failed to setup audio format"));
        QVERIFY(!capturer.capturing);
        QVERIFY(!capturer.encoder);
    }

    // A tone played into the null sink comes back from its monitor microphone as numbered
    // packets of 20 ms frames that decode to the same tone.
    void capturesTheVirtualMicrophone()
    {
        const QAudioDevice mic = findAudioDevice(QMediaDevices::audioInputs(), "vmic");
        const QAudioDevice output = findAudioDevice(QMediaDevices::audioOutputs(), "vsink");
        QUORLANE_REQUIRE_DEVICE(!mic.isNull() && !output.isNull(), QStringLiteral("PulseAudio vsink/vmic"));

        QAudioFormat format;
        format.setSampleRate(48000);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        // Twenty seconds of tone outlast the 15-second wait below, so the source does not run dry.
        // QBuffer reads this array in place, so the array has to outlive the sink.
        QByteArray tone = sinePcm(1000, 12000, 48000 * 20);
        QBuffer toneSource(&tone);
        toneSource.open(QIODevice::ReadOnly);
        QAudioSink sink(output, format);
        sink.start(&toneSource);

        Audio_Capturer capturer;
        capturer.SetInputDevice(mic);
        QList<Packet> packets;
        collect(capturer, packets);
        QVERIFY(capturer.StartCapture());
        // A second start succeeds without doing the work again, which the single start and encoder
        // log lines below confirm.
        QVERIFY(capturer.StartCapture()); // already running
        QCOMPARE(capturer.bytesPerPacket(), 1920);
        QCOMPARE(log->count(QStringLiteral("[bool Audio_Capturer::StartCapture()] — Mic capture started VirtualMic")), 1);
        QCOMPARE(log->count(QStringLiteral("[bool Audio_Capturer::initOpusEncoder()] — Opus encoder initialized: 64 kbps, 48000 Hz")), 1);

        ReferenceOpusDecoder reference(1);
        int toneFrames = 0;
        qsizetype decodedUpTo = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         // An Opus decoder keeps state between packets, so each packet is decoded
                         // once and in order; decodedUpTo remembers the position between polls.
                         // qWaitFor runs the event loop meanwhile, which lets new packets arrive.
                         for (; decodedUpTo < packets.size(); ++decodedUpTo) {
                             const auto samples = samplesOf(reference.decode(packets[decodedUpTo].data));
                             // Half the played amplitude of 12000 is enough, and leading packets
                             // without the tone are simply not counted. The wait ends after 25
                             // matching frames, half a second of sound.
                             if (samples.size() == 960 && toneAmplitude(samples, 1000.0) > 6000)
                                 ++toneFrames;
                         }
                         return toneFrames >= 25;
                     },
                     15000),
                 qPrintable(QStringLiteral("%1 packets, %2 with the tone").arg(packets.size()).arg(toneFrames)));
        sink.stop();
        for (int i = 0; i < packets.size(); ++i)
            QCOMPARE(packets[i].sequence, qulonglong(i));

        capturer.StopCapture();
        QVERIFY(log->contains(QStringLiteral("[void Audio_Capturer::StopCapture()] — Stop capturing")));
        const qsizetype stoppedAt = packets.size();
        // Five packet lengths with the event loop running: a capture still active would have added
        // packets by then.
        QTest::qWait(100);
        QCOMPARE(packets.size(), stoppedAt);
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestAudioCapturer)
#include "tst_audio_capturer.moc"
