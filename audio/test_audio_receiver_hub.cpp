/*
 * Checks the receiving path from Opus packets to PCM: the decoder alone, a jitter buffer wired to
 * a decoder, and the hub that serves several senders. The codec tests call libopus directly to
 * make packets or to compute expected samples, then compare bytes or channel energy. The hub tests
 * feed one packet from encode_Frame() under several sender names and watch Sender_Count() or the
 * mixed output, with Start() before the first packet and Stop() at the end.
 */
#include "audio/test_audio_receiver_hub.h"

#include "audio/audio_decoder.h"
#include "audio/audio_encoder.h"
#include "audio/audio_jitter.h"
#include "audio/audio_receiver_hub.h"
#include "audio/selftest_pcm.h"

#include <QSignalSpy>
#include <QtTest/QTest>

#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

namespace {

// libopus states must go back through its own destroy functions. With these deleters a test that
// returns early from a failed QVERIFY still frees them.
struct OpusEncoderDeleter
{
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
struct OpusDecoderDeleter
{
    void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};
using EncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;
using DecoderPtr = std::unique_ptr<OpusDecoder, OpusDecoderDeleter>;

// Starts playout after two packets instead of four.
Audio_Jitter::JitterConfig shortStartConfig()
{
    return {40, 200, 40, 20, 30, 0.1f, 4};
}

QAudioFormat stereoFormat()
{
    QAudioFormat format;
    format.setSampleFormat(QAudioFormat::Int16);
    format.setChannelCount(2);
    format.setSampleRate(48000);
    return format;
}

// Three seconds of a vowel-like voice: gliding pitch, odd harmonics, a syllable-rate envelope.
QList<QByteArray> syntheticVoice(int frames)
{
    QList<QByteArray> pcm;
    double phase = 0.0;
    const double twoPi = 2.0 * std::numbers::pi;
    for (int frame = 0; frame < frames; ++frame) {
        QByteArray out(960 * 2, 0);
        auto* samples = reinterpret_cast<qint16*>(out.data());
        for (int i = 0; i < 960; ++i) {
            const double t = double(frame * 960 + i) / 48000.0;
            const double pitch = 130.0 + 35.0 * std::sin(twoPi * 1.7 * t);
            // The phase is summed sample by sample and carried across frames. Putting the changing
            // pitch straight into sin(2 * pi * pitch * t) would give wrong frequencies, and a
            // restart at each frame would click.
            phase += twoPi * pitch / 48000.0;
            // The peak is at most 6500 * 1.6 * 0.95 = 9880, so the cast to 16 bits cannot
            // overflow.
            const double value = 6500.0 * (std::sin(phase) + 0.4 * std::sin(5.0 * phase) + 0.2 * std::sin(9.0 * phase)) *
                                 (0.65 + 0.3 * std::sin(twoPi * 3.0 * t));
            samples[i] = qint16(value);
        }
        pcm.append(out);
    }
    return pcm;
}

} // namespace

Test_Audio_Receiver_Hub::Test_Audio_Receiver_Hub(QObject* parent)
    : QObject(parent)
{
}

QAudioFormat Test_Audio_Receiver_Hub::make_Format() const
{
    QAudioFormat format;
    format.setSampleFormat(QAudioFormat::Int16);
    format.setChannelCount(1);
    format.setSampleRate(48000);
    return format;
}

QByteArray Test_Audio_Receiver_Hub::make_Pcm_Frame() const
{
    return selftest::sineFrame440(960, 48000, 8000);
}

QByteArray Test_Audio_Receiver_Hub::encode_Frame(QByteArray const& pcm) const
{
    // A new encoder for each call, so the packet is the first of its stream. The result is empty
    // when the encoder emitted nothing during the call.
    Audio_Encoder encoder(make_Format(), nullptr);
    QSignalSpy spy(&encoder, &Audio_Encoder::Encoded_Ready);
    encoder.Encode(pcm);
    return spy.isEmpty() ? QByteArray() : spy.first().at(0).toByteArray();
}

void Test_Audio_Receiver_Hub::stereoStreamKeepsSeparateChannels()
{
    int error = OPUS_OK;
    EncoderPtr encoder(opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error));
    QVERIFY(encoder);
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(96000));

    Audio_Decoder decoder(stereoFormat(), nullptr);
    QSignalSpy decoded(&decoder, &Audio_Decoder::Decoded_Ready);
    for (int k = 0; k < 5; ++k) {
        QByteArray frame(3840, 0);
        auto* samples = reinterpret_cast<qint16*>(frame.data());
        // Only even indexes, the left channel, are written; the right stays silent. Counting from
        // 960 * k keeps the sine continuous between frames.
        for (int i = 0; i < 960; ++i)
            samples[2 * i] = qint16(10000.0 * std::sin((960.0 * k + i) * 2.0 * std::numbers::pi * 440.0 / 48000.0));
        QByteArray packet(1000, 0);
        const int count = opus_encode(encoder.get(), samples, 960, reinterpret_cast<unsigned char*>(packet.data()), 1000);
        QVERIFY(count>0);
        // opus_encode returns the bytes used; the rest of the buffer would otherwise be taken as
        // packet data.
        packet.truncate(count);
        decoder.Decode(packet);
    }
    encoder.reset();

    QCOMPARE(decoded.size(), 5);
    const QByteArray last = decoded.last().first().toByteArray();
    QCOMPARE(last.size(), 3840);
    const auto* samples = reinterpret_cast<const qint16*>(last.constData());
    qint64 left = 0;
    qint64 right = 0;
    for (int i = 0; i < 960; ++i) {
        // Summed in 64 bits, since 960 squares of up to 2^30 overflow 32. The right channel must
        // stay below a hundredth of the left, 20 dB down.
        left += qint64(samples[2 * i]) * samples[2 * i];
        right += qint64(samples[2 * i + 1]) * samples[2 * i + 1];
    }
    QVERIFY(left>1000000);
    QVERIFY(right<left/100);
}

// Plays one packet stream through the jitter buffer and decoder and, in step, through a reference
// libopus decoder told directly what each frame should use. Equal bytes on every tick show that a
// lost frame takes recovery data from the packet after it, and that this packet is then still
// played as itself.
void Test_Audio_Receiver_Hub::lossRecoveryUsesNextPacketWithoutRepeatingAudio()
{
    const int frames = 150;
    const QList<QByteArray> voice = syntheticVoice(frames);

    QList<QByteArray> packets;
    {
        Audio_Encoder encoder(make_Format(), nullptr);
        connect(&encoder, &Audio_Encoder::Encoded_Ready, this, [&packets](const QByteArray& packet) { packets.append(packet); });
        for (const QByteArray& frame : voice)
            encoder.Encode(frame);
    }
    QCOMPARE(packets.size(), frames);

    // The buffer's clock runs one frame per tick, as a live stream's does: each packet is 80 ms
    // old when it is due, however long the machine takes over a tick, so its age rules, made for
    // a playout thread that stalled, never act here.
    qint64 streamMs = 0;
    Audio_Jitter jitter(Audio_Jitter::JitterConfig{40, 200, 80, 20, 30, 0.1f, 4}, nullptr);
    jitter.setClock([&streamMs] { return streamMs; });
    Audio_Decoder decoder(make_Format(), nullptr);
    connect(&jitter, &Audio_Jitter::Packet_Ready, &decoder, &Audio_Decoder::DecodeFrame);
    QSignalSpy decoded(&decoder, &Audio_Decoder::Decoded_Ready);
    QSignalSpy playout(&jitter, &Audio_Jitter::Packet_Ready);

    int error = OPUS_OK;
    DecoderPtr reference(opus_decoder_create(48000, 1, &error));
    QCOMPARE(error, OPUS_OK);
    DecoderPtr conceal(opus_decoder_create(48000, 1, &error));
    QCOMPARE(error, OPUS_OK);

    // Sequence numbers start 16 below the 32-bit wrap.
    auto sequenceOf = [](int n) { return uint(quint32(n) - 16u); };
    // Every fifth frame from 12 to 147 is lost, plus the run 81 to 83. Of these 30, frames 81 and
    // 82 have a lost successor and can only be concealed; the other 28 have a next packet to
    // recover from.
    auto lost = [](int n) { return n >= 8 && n <= 147 && (n % 5 == 2 || (n >= 81 && n <= 83)); };
    // Frame 0 is numbered 4294967280 and frame 16 is 0. Four packets go in first and each later
    // step adds packet i + 4 before frame i plays, so packet i + 1 is waiting when i is missing.
    for (int n = 0; n < 4; ++n)
        jitter.Add_Packet(packets[n], sequenceOf(n));

    int fecAttempts = 0;
    int actualFec = 0;
    int concealed = 0;
    for (int i = 0; i < frames; ++i) {
        if (i + 4 <= frames - 1 && !lost(i + 4))
            jitter.Add_Packet(packets[i + 4], sequenceOf(i + 4));

        QByteArray bytes;
        bool fec = false;
        if (!lost(i)) {
            bytes = packets[i];
        } else if (!lost(i + 1)) {
            bytes = packets[i + 1];
            fec = true;
        }

        QByteArray plc(960 * 2, 0);
        // An Opus decoder state is one block of memory, so memcpy copies all of it. The trial must
        // come before the reference's own decode, which moves that state on.
        if (fec) {
            // What concealment alone would give from the same decoder state.
            std::memcpy(conceal.get(), reference.get(), size_t(opus_decoder_get_size(1)));
            QCOMPARE(opus_decode(conceal.get(), nullptr, 0, reinterpret_cast<opus_int16*>(plc.data()), 960, 0), 960);
            ++fecAttempts;
        } else if (lost(i)) {
            ++concealed;
        }

        QByteArray expected(960 * 2, 0);
        // A received frame decodes its own packet, recovery passes the next packet with the FEC
        // flag at 1, and a null packet asks for concealment. Each way the reference advances 960
        // samples and stays in step.
        QCOMPARE(opus_decode(reference.get(), bytes.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size(), reinterpret_cast<opus_int16*>(expected.data()), 960, fec ? 1 : 0), 960);
        // A packet may hold no recovery data; Opus then conceals and the output equals `plc`. Only
        // a difference shows that FEC was used.
        if (fec && plc != expected)
            ++actualFec;

        QVERIFY(QMetaObject::invokeMethod(&jitter, "on_Timer_Timeout", Qt::DirectConnection));
        streamMs += 20;
        QCOMPARE(decoded.size(), i + 1);
        QCOMPARE(decoded.last().first().toByteArray(), expected);
        QCOMPARE(playout.last()[1].toBool(), fec);
    }

    qInfo() << "Voice loss recovery:" << frames << "frames; FEC attempts" << fecAttempts << "actual FEC" << actualFec << "PLC"
            << concealed;
    // At least 15 of the 28 attempts must have found real recovery data; the concealed frames are
    // 81 and 82.
    QVERIFY(actualFec >= 15);
    QVERIFY(concealed >= 2);
}

void Test_Audio_Receiver_Hub::fecUnavailableFallsBackToConcealment()
{
    int error = OPUS_OK;
    // The restricted low-delay mode codes with CELT alone, which carries no in-band FEC.
    EncoderPtr encoder(opus_encoder_create(48000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
    QCOMPARE(error, OPUS_OK);
    const QByteArray pcm = make_Pcm_Frame();
    QByteArray packet(4000, 0);
    const int bytes = opus_encode(encoder.get(), reinterpret_cast<const opus_int16*>(pcm.constData()), 960,
                                  reinterpret_cast<unsigned char*>(packet.data()), 4000);
    QVERIFY(bytes > 0);
    packet.truncate(bytes);

    Audio_Decoder fecDecoder(make_Format(), nullptr);
    Audio_Decoder plcDecoder(make_Format(), nullptr);
    QSignalSpy fecOut(&fecDecoder, &Audio_Decoder::Decoded_Ready);
    QSignalSpy plcOut(&plcDecoder, &Audio_Decoder::Decoded_Ready);
    fecDecoder.Decode(packet);
    plcDecoder.Decode(packet);
    // One shared packet has put both decoders in equal states. Asking one for FEC and the other
    // for plain concealment must give equal samples, and the packet decoded afterwards shows that
    // their states still agree.
    fecDecoder.DecodeFrame(packet, true);
    plcDecoder.Decode(QByteArray());
    QCOMPARE(fecOut.last().first().toByteArray(), plcOut.last().first().toByteArray());

    fecDecoder.Decode(packet);
    plcDecoder.Decode(packet);
    QCOMPARE(fecOut.size(), 3);
    QCOMPARE(fecOut.last().first().toByteArray(), plcOut.last().first().toByteArray());
    encoder.reset();
}

void Test_Audio_Receiver_Hub::Test_Creates_Pipeline_Per_Sender()
{
    Audio_Receiver_Hub hub(make_Format(), nullptr);
    hub.Start();
    const QByteArray opus = encode_Frame(make_Pcm_Frame());
    QVERIFY(!opus.isEmpty());
    hub.Add_Packet(QStringLiteral("alice"), opus, 0);
    hub.Add_Packet(QStringLiteral("bob"), opus, 0);
    // Both packets carry sequence 0 and differ only in sender. The pipelines must exist as soon as
    // Add_Packet returns, before any tick.
    QCOMPARE(hub.Sender_Count(), 2);
    hub.Stop();
}

void Test_Audio_Receiver_Hub::Test_Independent_Sequences_Do_Not_Collide()
{
    Audio_Receiver_Hub hub(make_Format(), shortStartConfig(), nullptr);
    // The hub's timers play the packets whenever this thread gets to them; with its clocks
    // standing still a late first tick finds them as fresh as they came, not expired.
    hub.setClocks([] { return qint64(0); }, [] { return qint64(0); });
    QSignalSpy spy(&hub, &Audio_Receiver_Hub::Mixed_Pcm_Ready);
    hub.Start();
    const QByteArray opus = encode_Frame(make_Pcm_Frame());
    QVERIFY(!opus.isEmpty());
    // Both senders use numbers 0 to 7, so their sequences must be tracked apart.
    for (uint s = 0; s < 8; ++s) {
        hub.Add_Packet(QStringLiteral("alice"), opus, s);
        hub.Add_Packet(QStringLiteral("bob"), opus, s);
    }
    // Generous: the program runs this under the sanitizers too, on a busy machine.
    QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= 2, 30000);
    for (const QList<QVariant>& args : spy)
        QVERIFY(args.at(0).toByteArray().size() > 0);
    QCOMPARE(hub.Sender_Count(), 2);
    hub.Stop();
}

void Test_Audio_Receiver_Hub::Test_Remove_Sender_Drops_Pipeline()
{
    Audio_Receiver_Hub hub(make_Format(), nullptr);
    hub.Start();
    const QByteArray opus = encode_Frame(make_Pcm_Frame());
    QVERIFY(!opus.isEmpty());
    hub.Add_Packet(QStringLiteral("dave"), opus, 0);
    QCOMPARE(hub.Sender_Count(), 1);
    hub.Remove_Sender(QStringLiteral("dave"));
    QCOMPARE(hub.Sender_Count(), 0);
    hub.Stop();
}

void Test_Audio_Receiver_Hub::Test_Empty_Sender_Or_Data_Ignored()
{
    Audio_Receiver_Hub hub(make_Format(), nullptr);
    hub.Start();
    const QByteArray opus = encode_Frame(make_Pcm_Frame());
    hub.Add_Packet(QString(), opus, 0);
    hub.Add_Packet(QStringLiteral("erin"), QByteArray(), 0);
    // A null sender name and an empty packet must each leave no pipeline behind.
    QCOMPARE(hub.Sender_Count(), 0);
    hub.Stop();
}
