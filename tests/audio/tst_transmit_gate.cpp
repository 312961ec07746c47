#include "audio/transmit_gate.h"
#include "audio/voice_pcm_format.h"

#include "audio/audio_encoder.h"
#include "audio/audio_handoff.h"
#include "audio/audio_noise_suppressor.h"
#include "audio/audio_serializer.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <QSignalSpy>

#include <cmath>

namespace {

QByteArray loud(qint64 start = 0) { return testsupport::voicePcm(960, start, 8000); }

struct Sent
{
    QByteArray data;
    uint sequence;
    quint64 ticket;
};

// The capture chain's tail as the voice engine wires it: gate -> encoder -> serializer ->
// stamping, with a controllable clock.
struct Chain
{
    qint64 now = 1'000'000;
    std::shared_ptr<AudioGate> gate = std::make_shared<AudioGate>();
    AudioTransmission transmission;
    Audio_Encoder encoder{voicePcmFormat()};
    Audio_Serializer serializer;
    TransmitGate transmit{transmission, gate, &encoder, [this] { return now; }};
    QList<Sent> sent;
    QList<QVariantList> levels;
    int speaking = 0;

    Chain()
    {
        gate->captureOpen = true;
        transmission.gate = gate;
        QObject::connect(&encoder, &Audio_Encoder::Encoded_Ready, &serializer, &Audio_Serializer::Pack);
        QObject::connect(&serializer, &Audio_Serializer::Packet_Serialized, &transmit, &TransmitGate::stampPacket,
                         Qt::DirectConnection);
        QObject::connect(&transmit, &TransmitGate::Send_Gated_Audio_Packet,
                         [this](const QByteArray& d, uint s, qulonglong t) { sent.append({d, s, t}); });
        QObject::connect(&transmit, &TransmitGate::MicrophoneLevel,
                         [this](double db, double th, bool tx) { levels.append({db, th, tx}); });
        QObject::connect(&transmit, &TransmitGate::Speaking, [this](const QString& name) {
            QVERIFY(name.isEmpty());
            ++speaking;
        });
    }
    void frame(const QByteArray& pcm, qint64 step = 20)
    {
        now += step;
        transmit.onProcessedFrame(pcm);
    }
    quint64 generation()
    {
        std::lock_guard lock(gate->mutex);
        return gate->captureGeneration;
    }
    void enableVoiceActivation()
    {
        std::lock_guard lock(transmission.mutex);
        transmission.gatingEnabled = true;
    }
};

// What a freshly created encoder makes of these frames.
QList<QByteArray> freshlyEncoded(const QList<QByteArray>& frames)
{
    Audio_Encoder fresh(voicePcmFormat());
    QList<QByteArray> packets;
    QObject::connect(&fresh, &Audio_Encoder::Encoded_Ready, [&](const QByteArray& p) { packets.append(p); });
    for (const QByteArray& f : frames)
        fresh.Encode(f);
    return packets;
}

} // namespace

class TestTransmitGate : public QObject
{
    Q_OBJECT

private slots:
    void ungatedFramesAreAllEncodedAndStamped()
    {
        Chain c;
        for (int i = 0; i < 10; ++i)
            c.frame(i % 2 ? loud(i * 960) : QByteArray(1920, '\0'));
        QCOMPARE(c.sent.size(), 10);
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(c.sent[i].sequence, uint(i));
            QCOMPARE(c.sent[i].ticket, quint64(1));
        }
        QVERIFY(c.sent[1].data.size() > 20); // the loud frame was encoded as captured
        QCOMPARE(c.levels.size(), 2);           // at 100 and 200 ms
        QCOMPARE(c.levels[0][1].toDouble(), -50.0);
        QCOMPARE(c.levels[0][0].toDouble(), -96.0);
    }

    // The end of a spurt advances the capture generation once, resets the encoder right before
    // the first silent frame, and the silence that follows is sent under the new ticket.
    void stopEdgeResetsTheEncoderAndMovesTheTicket()
    {
        Chain c;
        c.enableVoiceActivation();
        for (int i = 0; i < 10; ++i)
            c.frame(loud(i * 960));
        QCOMPARE(c.sent.last().ticket, quint64(1));
        const qsizetype spurt = c.sent.size();
        for (int i = 0; i < 12; ++i) // 240 ms of hang-over
            c.frame(QByteArray(1920, '\0'));
        QCOMPARE(c.generation(), quint64(1));
        c.frame(QByteArray(1920, '\0')); // 260 ms after the last loud frame
        QCOMPARE(c.generation(), quint64(2));
        QCOMPARE(c.sent.last().ticket, quint64(2));
        QList<QByteArray> afterStop{QByteArray(1920, '\0')};
        for (int i = 0; i < 5; ++i) {
            afterStop.append(loud(i * 960));
            c.frame(afterStop.last()); // a new spurt: no further advance until it ends
        }
        QCOMPARE(c.generation(), quint64(2));
        QCOMPARE(c.sent.size(), spurt + 18);
        // From the stop frame on, the encoder runs exactly as a fresh one: it was reset.
        QList<QByteArray> sentAfterStop;
        for (qsizetype i = spurt + 12; i < c.sent.size(); ++i) {
            QCOMPARE(c.sent[i].ticket, quint64(2));
            sentAfterStop.append(c.sent[i].data);
        }
        QCOMPARE(sentAfterStop, freshlyEncoded(afterStop));
    }

    // What the controller and the protocol's send queue do with the tickets: a packet stamped
    // before a mute, a room change or the end of a talk spurt never leaves.
    void staleTicketsAreNeverSent_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("mute") << "mute";
        QTest::newRow("room change") << "room";
        QTest::newRow("end of talk spurt") << "spurt";
        QTest::newRow("capture stop") << "stop";
    }
    void staleTicketsAreNeverSent()
    {
        QFETCH(QString, change);
        Chain c;
        c.enableVoiceActivation();
        AudioHandoff sendQueue([&c] { return c.now; });
        QObject::connect(&c.transmit, &TransmitGate::Send_Gated_Audio_Packet,
                         [&](const QByteArray& d, uint s, qulonglong t) {
                             std::lock_guard lock(c.gate->mutex); // gate before the queue
                             if (c.gate->passesLocked(AudioGate::Side::Capture, t))
                                 sendQueue.push({QString(), d, s, t, c.now});
                         });
        for (int i = 0; i < 4; ++i)
            c.frame(loud(i * 960));
        const uint lastBefore = c.sent.last().sequence;

        if (change == "mute") {
            std::lock_guard lock(c.gate->mutex);
            c.gate->captureOpen = false;
            ++c.gate->captureGeneration;
            ++c.gate->playbackGeneration;
        } else if (change == "room") {
            std::lock_guard lock(c.gate->mutex);
            ++c.gate->captureGeneration;
            ++c.gate->playbackGeneration;
        } else if (change == "spurt") {
            for (int i = 0; i < 13; ++i)
                c.frame(QByteArray(1920, '\0'));
        } else {
            c.transmission.releaseReset();
        }
        c.frame(change == "spurt" ? QByteArray(1920, '\0') : loud());

        QList<uint> delivered;
        drainThroughGate(*c.gate, AudioGate::Side::Capture, sendQueue, c.now,
                         [&](const AudioHandoff::Packet& p) { delivered.append(p.sequence); });
        for (uint seq : delivered)
            QVERIFY2(seq > lastBefore, qPrintable(QStringLiteral("sequence %1 from before the change").arg(seq)));
        if (change == "mute") {
            QVERIFY(delivered.isEmpty());
            QCOMPARE(c.sent.last().ticket, quint64(0));
        } else {
            QVERIFY(!delivered.isEmpty());
        }
    }

    void levelReportsComeEveryHundredMilliseconds()
    {
        Chain c;
        for (int i = 1; i <= 20; ++i)
            c.frame(loud(i * 960));
        QCOMPARE(c.levels.size(), 4); // frames at 100, 200, 300, 400 ms
        QCOMPARE(c.speaking, 4);      // each with a level report, audible and above 0.008 RMS
        QVERIFY(c.levels[0][2].toBool());

        // A late frame after a stall reports at once; the next one waits another 100 ms.
        c.frame(loud(), 500);
        QCOMPARE(c.levels.size(), 5);
        c.frame(loud(), 99);
        QCOMPARE(c.levels.size(), 5);
        c.frame(loud(), 1);
        QCOMPARE(c.levels.size(), 6);
    }

    void speakingNeedsAnAudibleFrame_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<QByteArray>("pcm");
        QTest::addColumn<int>("speaking");
        QTest::newRow("loud and open") << true << loud() << 1;
        QTest::newRow("closed gate") << false << loud() << 0;
        QTest::newRow("quiet") << true << testsupport::constantPcm(200, 960) << 0;
    }
    void speakingNeedsAnAudibleFrame()
    {
        QFETCH(bool, open);
        QFETCH(QByteArray, pcm);
        QFETCH(int, speaking);
        Chain c;
        c.gate->captureOpen = open;
        c.frame(pcm, 100);
        QCOMPARE(c.levels.size(), 1);
        QCOMPARE(c.levels[0][2].toBool(), open);
        QCOMPARE(c.speaking, speaking);
    }

    void speechProbabilityFollowsTheSuppressor()
    {
        Chain c;
        Audio_NoiseSuppressor suppressor;
        c.transmit.setSuppressor(&suppressor);
        c.transmit.onSpeechProbability(0.25f);
        QCOMPARE(c.transmission.speechProbability, 0.25f);
        suppressor.SetStrength(0);
        c.transmit.onSpeechProbability(0.25f);
        QCOMPARE(c.transmission.speechProbability, -1.0f);
        suppressor.SetStrength(80);
        suppressor.SetMode(1);
        c.transmit.onSpeechProbability(0.25f);
        QCOMPARE(c.transmission.speechProbability, -1.0f);
    }

    // Frames the encoder cannot take are dropped by it (and logged when the library refuses),
    // never crash the gate, and leave the sequence unbroken.
    void badFramesDoNotBreakTheChain_data()
    {
        QTest::addColumn<QByteArray>("pcm");
        QTest::addColumn<bool>("libraryError");
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("one byte") << QByteArray(1, '\x10') << false;
        QTest::newRow("odd length") << loud().left(1919) << false;
        QTest::newRow("ten frames") << testsupport::voicePcm(9600) << true;
    }
    void badFramesDoNotBreakTheChain()
    {
        QFETCH(QByteArray, pcm);
        QFETCH(bool, libraryError);
        testsupport::LogCapture log;
        Chain c;
        c.frame(loud());
        c.frame(pcm, 100);
        QCOMPARE(c.sent.size(), 1);
        QCOMPARE(c.levels.size(), 1);
        QVERIFY(std::isfinite(c.levels[0][0].toDouble()));
        QCOMPARE(log.contains("Opus encoding failed"), libraryError);
        c.frame(loud());
        QCOMPARE(c.sent.size(), 2);
        QCOMPARE(c.sent[1].sequence, 1u);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestTransmitGate)
#include "tst_transmit_gate.moc"
