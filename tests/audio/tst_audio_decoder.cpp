/*
 * Checks the Opus voice decoder by feeding it packets that are encoded on the spot and comparing
 * what it emits with expected sizes, with libopus reference decoders, or with a second decoder
 * given a different input. Most checks go through one helper that spies on the output signal
 * during a single call, so they also require the result to arrive before that call returns. Opus
 * decoders carry state from frame to frame, so compared decoders must receive matching calls in
 * the same order, including those for lost packets. Failures are observed through the captured log
 * and the absence of a signal.
 */
#include "audio/audio_decoder.h"
#include "audio/audio_encoder.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/log_capture.h"
#include "tests/support/opus_reference.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <opus/opus.h>

using namespace testsupport;

namespace {

// One DecodeFrame, returning the single synchronous emission (or a marker when not exactly one).
QByteArray decodeOnce(Audio_Decoder& d, const QByteArray& packet, bool recover)
{
    QSignalSpy spy(&d, &Audio_Decoder::Decoded_Ready);
    d.DecodeFrame(packet, recover);
    // The marker fails a comparison with real audio: with no emission it is "emitted-0", 9 bytes,
    // where a 960-sample mono frame has 1920.
    if (spy.size() != 1)
        return QByteArray("emitted-" + QByteArray::number(spy.size()));
    return spy.first().first().toByteArray();
}

// Yields one packet per 960-sample frame, 20 ms at 48000 Hz. The VOIP case runs through
// Audio_Encoder, so those packets have the settings used there; another application mode is
// encoded with libopus directly.
QList<QByteArray> encodeSpeech(int frames, int application = OPUS_APPLICATION_VOIP)
{
    QList<QByteArray> packets;
    if (application == OPUS_APPLICATION_VOIP) {
        Audio_Encoder e(voicePcmFormat(1));
        QObject::connect(&e, &Audio_Encoder::Encoded_Ready, [&packets](const QByteArray& p) { packets << p; });
        for (int i = 0; i < frames; ++i)
            e.Encode(voicePcm(960, qint64(i) * 960));
        return packets;
    }
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, application, &err);
    unsigned char buf[1500];
    for (int i = 0; i < frames; ++i) {
        // The offset moves on by 960 samples per frame, so the frames ask for consecutive
        // stretches of the signal instead of repeating its start.
        const QByteArray pcm = voicePcm(960, qint64(i) * 960);
        const int n = opus_encode(enc, reinterpret_cast<const opus_int16*>(pcm.constData()), 960, buf, sizeof buf);
        packets << QByteArray(reinterpret_cast<const char*>(buf), n);
    }
    opus_encoder_destroy(enc);
    return packets;
}

} // namespace

class TestAudioDecoder : public QObject
{
    Q_OBJECT

private slots:
    void everyOutcomeEmitsOnceBeforeReturning_data()
    {
        QTest::addColumn<int>("channels");
        QTest::newRow("mono") << 1;
        QTest::newRow("stereo") << 2;
    }

    void everyOutcomeEmitsOnceBeforeReturning()
    {
        QFETCH(int, channels);
        LogCapture log;
        Audio_Encoder enc(voicePcmFormat(channels));
        QList<QByteArray> packets;
        connect(&enc, &Audio_Encoder::Encoded_Ready, this, [&packets](const QByteArray& p) { packets << p; });
        for (int i = 0; i < 3; ++i)
            enc.Encode(channels == 1 ? voicePcm(960, i * 960) : stereoSinePcm(440, 8000, 550, 8000, 960, i * 960));
        QCOMPARE(packets.size(), 3);

        Audio_Decoder dec(voicePcmFormat(channels));
        // 16-bit samples: 960 * 1 * 2 = 1920 bytes for mono, 960 * 2 * 2 = 3840 for stereo.
        const int frameBytes = 960 * channels * 2;
        QCOMPARE(decodeOnce(dec, packets.at(0), false).size(), frameBytes);
        QCOMPARE(log.count(QStringLiteral("[bool Audio_Decoder::initOpusDecoder()] — Opus decoder created: 48000 Hz, %1 channels")
                               .arg(channels)),
                 1);
        // Concealment comes first, with the recover flag off and then on: an empty packet has
        // nothing to recover from, yet must still fill a whole frame. Packet 2 then serves twice,
        // once to rebuild the frame before it and once as itself.
        QCOMPARE(decodeOnce(dec, QByteArray(), false).size(), frameBytes);
        QCOMPARE(decodeOnce(dec, QByteArray(), true).size(), frameBytes);
        QCOMPARE(decodeOnce(dec, packets.at(2), true).size(), frameBytes);
        QCOMPARE(decodeOnce(dec, packets.at(2), false).size(), frameBytes);
        dec.Decode(packets.at(1));
        // Still one creation after six calls: concealment and recovery must reuse the decoder,
        // since a new one would lose the stream's state.
        QCOMPARE(log.count(QStringLiteral("Opus decoder created")), 1);
    }

    void stereoKeepsChannelsApart()
    {
        Audio_Encoder enc(voicePcmFormat(2));
        Audio_Decoder dec(voicePcmFormat(2));
        QList<QByteArray> decoded;
        // Both ends live in this thread, so the connection is direct and each packet is decoded
        // while Encode is still running. No event loop is needed before the count below.
        connect(&enc, &Audio_Encoder::Encoded_Ready, &dec, &Audio_Decoder::Decode);
        connect(&dec, &Audio_Decoder::Decoded_Ready, this, [&decoded](const QByteArray& p) { decoded << p; });
        for (int i = 0; i < 5; ++i)
            enc.Encode(stereoSinePcm(440, 10000, 0, 0, 960, i * 960));
        QCOMPARE(decoded.size(), 5);
        QByteArray all;
        for (const QByteArray& f : decoded) {
            QCOMPARE(f.size(), 3840);
            all += f;
        }
        const double left = energyOf(all, 2, 0);
        const double right = energyOf(all, 2, 1);
        QVERIFY(left > 0);
        // The right input is silent, but a lossy codec may leak a little between channels, so the
        // limit is a hundredth of the left energy instead of zero.
        QVERIFY2(right < left / 100, qPrintable(QStringLiteral("%1 vs %2").arg(right).arg(left)));
    }

    void recoveryMatchesLibopusAndUsesRealFec()
    {
        const QList<QByteArray> packets = encodeSpeech(60);
        Audio_Decoder dec(voicePcmFormat(1));
        ReferenceOpusDecoder ref(1);
        // Sees the same received packets but conceals each lost one, giving the output to expect
        // if FEC data were ignored.
        ReferenceOpusDecoder plcOnly(1);
        int fecDiffersFromPlc = 0, recoveries = 0;
        for (int i = 0; i < packets.size(); ++i) {
            // Loses packets 2, 7, 12 and so on up to 57, which makes 12 recoveries out of 60
            // packets. The second condition ensures that a following packet exists to recover
            // from.
            if (i % 5 == 2 && i + 1 < packets.size()) {
                // Packet i is lost: recover it from packet i+1's FEC, then decode i+1 next time round.
                const QByteArray recovered = decodeOnce(dec, packets.at(i + 1), true);
                QCOMPARE(recovered, ref.recover(packets.at(i + 1)));
                const QByteArray concealed = plcOnly.conceal();
                ++recoveries;
                if (recovered != concealed)
                    ++fecDiffersFromPlc;
                continue;
            }
            QCOMPARE(decodeOnce(dec, packets.at(i), false), ref.decode(packets.at(i)));
            plcOnly.decode(packets.at(i));
        }
        QVERIFY(recoveries >= 10);
        // A recovery may happen to equal concealment, so only a majority must differ: at least 7
        // of 12.
        QVERIFY2(fecDiffersFromPlc * 2 > recoveries, qPrintable(QString::number(fecDiffersFromPlc)));
    }

    void recoveryWithoutFecDataEqualsConcealment()
    {
        // This mode uses only the CELT layer, while Opus in-band FEC belongs to the SILK layer, so
        // these packets carry none.
        const QList<QByteArray> packets = encodeSpeech(6, OPUS_APPLICATION_RESTRICTED_LOWDELAY);
        Audio_Decoder a(voicePcmFormat(1));
        Audio_Decoder b(voicePcmFormat(1));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(decodeOnce(a, packets.at(i), false), decodeOnce(b, packets.at(i), false));
        // Packet 4 is the lost one: one decoder is offered packet 5 to recover from, the other is
        // told only of a loss.
        const QByteArray recovered = decodeOnce(a, packets.at(5), true);
        const QByteArray concealed = decodeOnce(b, QByteArray(), false);
        QCOMPARE(recovered.size(), 1920);
        QCOMPARE(recovered, concealed);
        // Equal output here shows that both decoders were also left in the same state, not just
        // that the substituted frames matched.
        QCOMPARE(decodeOnce(a, packets.at(5), false), decodeOnce(b, packets.at(5), false));
    }

    void badPayloadsAreRejectedWithoutHarm_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("recover");
        // The low two bits of an Opus packet's first byte give its frame layout. Code 3 needs a
        // count byte of at least one frame, code 1 splits the rest into two equal halves, which a
        // single byte cannot do, and a single frame may hold at most 1275 bytes. Lengths are
        // explicit because a zero byte would otherwise end the literal.
        QTest::newRow("code 3 without count") << QByteArray("\x03", 1) << false;
        QTest::newRow("code 3 zero frames") << QByteArray("\x03\x00", 2) << false;
        QTest::newRow("code 1 odd length") << QByteArray("\x01\x00", 2) << false;
        QTest::newRow("oversize single frame") << QByteArray(70000, '\x08') << false;
        QTest::newRow("oversize as recovery") << QByteArray(70000, '\x08') << true;
        QTest::newRow("corrupt as recovery") << QByteArray("\x03\x00", 2) << true;
    }

    void badPayloadsAreRejectedWithoutHarm()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, recover);
        LogCapture log;
        const QList<QByteArray> packets = encodeSpeech(4);
        Audio_Decoder dec(voicePcmFormat(1));
        ReferenceOpusDecoder ref(1);
        // A good packet first creates the decoder and gives it history, so the later comparison
        // would reveal a reset as well as a corrupted state.
        decodeOnce(dec, packets.at(0), false);
        ref.decode(packets.at(0));

        QSignalSpy spy(&dec, &Audio_Decoder::Decoded_Ready);
        dec.DecodeFrame(payload, recover);
        QCOMPARE(spy.size(), 0);
        QVERIFY(log.contains(QStringLiteral("[void Audio_Decoder::DecodeFrame(const QByteArray&, bool)] — Opus decoding "
                                            "failed: ")));
        // The decoder's state is untouched: it goes on exactly like one that never saw the payload.
        for (int i = 1; i < 4; ++i)
            QCOMPARE(decodeOnce(dec, packets.at(i), false), ref.decode(packets.at(i)));
    }

    void invalidFormatFailsCreationAndRetries()
    {
        LogCapture log;
        // Opus decoders take one or two channels, so creation fails with three.
        QAudioFormat bad = voicePcmFormat(3);
        Audio_Decoder dec(bad);
        QSignalSpy spy(&dec, &Audio_Decoder::Decoded_Ready);
        dec.DecodeFrame(QByteArray(), false);
        dec.DecodeFrame(QByteArray(), false);
        QCOMPARE(spy.size(), 0);
        // One line per call shows that a failed creation is tried again on the next frame, and
        // that constructing the object logs no attempt.
        QCOMPARE(log.count(QStringLiteral("[bool Audio_Decoder::initOpusDecoder()] — ")), 2);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioDecoder)
#include "tst_audio_decoder.moc"
