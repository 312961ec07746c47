/*
 * Feeds synthetic PCM to Audio_Encoder and checks the packets it emits through Encoded_Ready, the
 * lines it logs and the numbers Audio_Serializer gives to payloads. The Opus encoder is created by
 * the first Encode call, so bitrate and log checks depend on what runs before that call. Packets
 * arrive while Encode is still running, which lets the tests read their results straight
 * afterwards without an event loop. Each test builds its own objects, so no codec history passes
 * from one test to the next.
 */
#include "audio/audio_encoder.h"
#include "audio/audio_serializer.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <opus/opus.h>

#include <random>

using namespace testsupport;

namespace {

// Gathers packets through a temporary connection. An input that yields no packet leaves no entry,
// so the size of the result is itself a check.
QList<QByteArray> encodeAll(Audio_Encoder& e, const QList<QByteArray>& frames)
{
    QList<QByteArray> out;
    QObject::connect(&e, &Audio_Encoder::Encoded_Ready, &e, [&out](const QByteArray& p) { out << p; });
    for (const QByteArray& f : frames)
        e.Encode(f);
    // The lambda holds a reference to the local list. Left connected, it would write into a dead
    // object on the next Encode.
    QObject::disconnect(&e, &Audio_Encoder::Encoded_Ready, &e, nullptr);
    return out;
}

// The seed fixes the samples, so two encoders can be given identical noise. The buffer may start
// uninitialized because the loop writes each 16-bit sample.
QByteArray noisePcm(int samples, unsigned seed)
{
    std::mt19937 rng(seed);
    // Loud, yet inside the qint16 range, so the cast below cannot wrap.
    std::uniform_int_distribution<int> d(-30000, 30000);
    QByteArray out(qsizetype(samples) * 2, Qt::Uninitialized);
    auto* s = reinterpret_cast<qint16*>(out.data());
    for (int i = 0; i < samples; ++i)
        s[i] = qint16(d(rng));
    return out;
}

// Filled with the bitrate in kbps and then the sample rate. It mirrors the encoder's log text, so
// rewording that line breaks the test.
const QString InitLine = QStringLiteral("[bool Audio_Encoder::initOpusEncoder()] — Opus encoder initialized: %1 kbps, %2 Hz");

} // namespace

class TestAudioEncoder : public QObject
{
    Q_OBJECT

private slots:
    void firstEncodeCreatesTheEncoderWithItsBitrate_data()
    {
        QTest::addColumn<QList<int>>("requests");
        QTest::addColumn<int>("kbps");
        QTest::newRow("default") << QList<int>{} << 32;
        QTest::newRow("below range ignored") << QList<int>{31999} << 32;
        // A refused value leaves the earlier one in place and is not clamped: 256001 gives 32
        // here, not 256.
        QTest::newRow("above range ignored") << QList<int>{256001} << 32;
        QTest::newRow("accepted before creation") << QList<int>{64000} << 64;
        QTest::newRow("upper bound") << QList<int>{256000} << 256;
        // 48000 is accepted, 1 refused, 96000 accepted and 300000 refused, which leaves 96 kbps.
        QTest::newRow("last valid wins") << QList<int>{48000, 1, 96000, 300000} << 96;
    }

    void firstEncodeCreatesTheEncoderWithItsBitrate()
    {
        QFETCH(QList<int>, requests);
        QFETCH(int, kbps);
        LogCapture log;
        Audio_Encoder e(voicePcmFormat());
        for (int r : requests)
            e.setBitrate(r);
        // Neither the constructor nor setBitrate may create the encoder.
        QVERIFY(!log.contains(QStringLiteral("Opus encoder initialized")));
        QSignalSpy spy(&e, &Audio_Encoder::Encoded_Ready);
        e.Encode(voicePcm(960));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(log.count(InitLine.arg(kbps).arg(48000)), 1);
        // A second frame must reuse the encoder, so the count of creation lines stays at one.
        e.Encode(voicePcm(960, 960));
        QCOMPARE(log.count(QStringLiteral("Opus encoder initialized")), 1);
    }

    // Sizes are bytes of 48 kHz mono 16-bit audio: 1920 / 2 = 960 samples = 20 ms. Opus takes only
    // certain frame lengths, so 1000 bytes (500 samples) and 2880 bytes (30 ms) reach it and fail
    // with a log line. Odd and empty inputs are dropped without one.
    void frameSizeRules_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("packets");
        QTest::addColumn<bool>("failureLogged");
        QTest::newRow("20 ms") << 1920 << 1 << false;
        QTest::newRow("10 ms") << 960 << 1 << false;
        QTest::newRow("60 ms") << 5760 << 1 << false;
        QTest::newRow("odd size") << 1919 << 0 << false;
        QTest::newRow("empty") << 0 << 0 << false;
        QTest::newRow("500 samples") << 1000 << 0 << true;
        QTest::newRow("120 ms") << 11520 << 1 << false;
        QTest::newRow("30 ms") << 2880 << 0 << true;
        QTest::newRow("huge") << 4 * 1024 * 1024 << 0 << true;
    }

    void frameSizeRules()
    {
        QFETCH(int, bytes);
        QFETCH(int, packets);
        QFETCH(bool, failureLogged);
        LogCapture log;
        Audio_Encoder e(voicePcmFormat());
        e.Encode(QByteArray(1920, '\0')); // create first so only the tested call can log
        log.clear();
        QSignalSpy spy(&e, &Audio_Encoder::Encoded_Ready);
        e.Encode(QByteArray(bytes, '\0'));
        QCOMPARE(spy.size(), packets);
        QCOMPARE(log.contains(QStringLiteral("[void Audio_Encoder::Encode(const QByteArray&)] — Opus encoding failed: ")),
                 failureLogged);
        if (!failureLogged)
            QVERIFY(log.messages().isEmpty());
    }

    // Fifty frames of 20 ms make one second of silence. Each frame must still produce a packet
    // that is not empty.
    void silenceStillGivesShortDtxPackets()
    {
        Audio_Encoder e(voicePcmFormat());
        QList<QByteArray> frames;
        for (int i = 0; i < 50; ++i)
            frames << QByteArray(1920, '\0');
        const QList<QByteArray> packets = encodeAll(e, frames);
        QCOMPARE(packets.size(), 50);
        for (const QByteArray& p : packets)
            QVERIFY(!p.isEmpty());
        // Once DTX has settled, silent frames shrink to one or two bytes.
        for (int i = 40; i < 50; ++i)
            QVERIFY2(packets.at(i).size() <= 2, qPrintable(QString::number(packets.at(i).size())));
    }

    void packetsNeverExceedTheCap()
    {
        Audio_Encoder e(voicePcmFormat());
        // At 256 kbps a 60 ms frame has a budget of about 256000 * 0.06 / 8 = 1920 bytes.
        e.setBitrate(256000);
        QList<QByteArray> frames;
        for (unsigned i = 0; i < 10; ++i)
            frames << noisePcm(2880, i); // 60 ms of loud noise wants far more than the cap
        const QList<QByteArray> packets = encodeAll(e, frames);
        QCOMPARE(packets.size(), 10);
        int largest = 0;
        for (const QByteArray& p : packets)
            largest = qMax(largest, int(p.size()));
        QVERIFY(largest <= Audio_Encoder::MaxPacketBytes);
        // The lower bound shows that the noise really made large packets; tiny ones would meet the
        // cap without testing it.
        QVERIFY2(largest > 600, qPrintable(QString::number(largest)));
    }

    void bitrateChangeAppliesToTheLiveEncoder()
    {
        Audio_Encoder low(voicePcmFormat());
        Audio_Encoder high(voicePcmFormat());
        QList<QByteArray> frames;
        for (unsigned i = 0; i < 20; ++i)
            frames << noisePcm(960, i);
        // One frame each at the default bitrate creates both encoders, so the change below meets
        // an existing one.
        encodeAll(low, {frames.first()});
        encodeAll(high, {frames.first()});
        high.setBitrate(128000);
        qsizetype lowBytes = 0, highBytes = 0;
        for (const QByteArray& p : encodeAll(low, frames.mid(1)))
            lowBytes += p.size();
        for (const QByteArray& p : encodeAll(high, frames.mid(1)))
            highBytes += p.size();
        // Both get the same 19 frames, so only the bitrate differs. The nominal ratio is 128 / 32
        // = 4, and asking for more than 2 leaves room for variation in packet size.
        QVERIFY2(highBytes > 2 * lowBytes, qPrintable(QStringLiteral("%1 vs %2").arg(highBytes).arg(lowBytes)));
    }

    // Opus predicts from earlier audio, so equal frames give equal bytes only if that history is
    // gone. Five frames build it up, then the first three are compared byte for byte with a new
    // encoder's output.
    void resetStateStartsLikeAFreshEncoder()
    {
        QList<QByteArray> speech;
        for (int i = 0; i < 5; ++i)
            speech << voicePcm(960, i * 960);
        Audio_Encoder used(voicePcmFormat());
        encodeAll(used, speech);
        used.resetState();
        const QList<QByteArray> afterReset = encodeAll(used, speech.mid(0, 3));

        Audio_Encoder fresh(voicePcmFormat());
        const QList<QByteArray> first = encodeAll(fresh, speech.mid(0, 3));
        QCOMPARE(afterReset, first);
    }

    void stereoEncoderTakesInterleavedFrames()
    {
        Audio_Encoder e(voicePcmFormat(2));
        QSignalSpy spy(&e, &Audio_Encoder::Encoded_Ready);
        e.Encode(stereoSinePcm(440, 8000, 660, 8000, 960));
        QCOMPARE(spy.size(), 1);
        // 1922 is even, so it would pass as mono, but a stereo sample pair takes 4 bytes and 2
        // would be left over.
        e.Encode(QByteArray(1922, '\0')); // not a multiple of 4
        QCOMPARE(spy.size(), 1);
        const QByteArray packet = spy.first().first().toByteArray();
        QCOMPARE(opus_packet_get_nb_channels(reinterpret_cast<const unsigned char*>(packet.constData())), 2);
    }

    // 44100 Hz is not an Opus rate, while 1764 bytes is a proper 20 ms of it (882 samples), so the
    // rate is what fails. Two log lines for two calls show that creation is tried again on each
    // Encode.
    void invalidFormatFailsCreationAndRetries()
    {
        LogCapture log;
        QAudioFormat bad = voicePcmFormat();
        bad.setSampleRate(44100);
        Audio_Encoder e(bad);
        QSignalSpy spy(&e, &Audio_Encoder::Encoded_Ready);
        e.Encode(QByteArray(1764, '\0'));
        e.Encode(QByteArray(1764, '\0'));
        QCOMPARE(spy.size(), 0);
        QCOMPARE(log.count(QStringLiteral("[bool Audio_Encoder::initOpusEncoder()] — Failed to create Opus encoder: ")),
                 2);
    }

    // Numbering starts at 0 for a new serializer, and an empty payload uses up a number like any
    // other: "a" is 0, the empty one 1 and the 900 bytes 2.
    void serializerNumbersPacketsInOrder()
    {
        Audio_Serializer s;
        QSignalSpy spy(&s, &Audio_Serializer::Packet_Serialized);
        const QList<QByteArray> payloads{QByteArray("a"), QByteArray(), QByteArray(900, 'x')};
        for (const QByteArray& p : payloads)
            s.Pack(p);
        QCOMPARE(spy.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(spy.at(i).at(0).toByteArray(), payloads.at(i));
            QCOMPARE(spy.at(i).at(1).toUInt(), uint(i));
        }
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioEncoder)
#include "tst_audio_encoder.moc"
