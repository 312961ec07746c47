/*
 * Sends real Opus packets through a whole receiver hub and compares the mixed PCM with what
 * libopus gives for the same packets. A packet enters through Add_Packet under a sender id, waits
 * in that sender's jitter buffer, is decoded, queued in the mixer and leaves as part of a
 * Mixed_Pcm_Ready frame. The tests run on HubFixture, whose clocks are plain numbers moved by 20
 * ms per tick, so each release falls on a known tick; only ownTimersDriveTheMix uses a hub on real
 * timers. Tests share no state, but within a test the order of packets and ticks decides the
 * outcome.
 */
#include "app/thread_check.h"
#include "audio/audio_encoder.h"
#include "audio/audio_gain.h"
#include "audio/audio_receiver_hub.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/log_capture.h"
#include "tests/support/opus_reference.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"
#include "tests/support/thread_check_probe.h"

#include <QSignalSpy>
#include <QTest>

#include <opus/opus.h>

#include <functional>
#include <set>

using namespace testsupport;

namespace {

// Opus packets of `frames` 20 ms frames: speech through Audio_Encoder for mono, a libopus
// stereo encoder with in-band FEC for two channels.
QList<QByteArray> encodedStream(int channels, int frames, double amplitude = 4000.0)
{
    QList<QByteArray> packets;
    if (channels == 1) {
        // The functor is connected without a context object, so it runs inside Encode and the
        // packet is in the list before the next frame goes in. The start position advances by 960
        // samples per frame to keep the signal continuous.
        Audio_Encoder e(voicePcmFormat(1));
        QObject::connect(&e, &Audio_Encoder::Encoded_Ready, [&packets](const QByteArray& p) { packets << p; });
        for (int i = 0; i < frames; ++i)
            e.Encode(voicePcm(960, qint64(i) * 960, amplitude));
        return packets;
    }
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(48000));
    // libopus adds recovery data only when it is also told to expect loss, so the FEC switch needs
    // the loss percentage beside it. With one of them missing, a packet would hold no copy of the
    // frame before it.
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
    // At 48 kbit/s a 20 ms packet averages 48000 / 8 * 0.02 = 120 bytes, so 1500 leaves ample room
    // for peaks.
    unsigned char buf[1500];
    for (int i = 0; i < frames; ++i) {
        const QByteArray mono = voicePcm(960, qint64(i) * 960, amplitude);
        // 960 samples for each of 2 channels at 2 bytes make 3840 bytes.
        QByteArray pcm(3840, Qt::Uninitialized);
        const auto* m = reinterpret_cast<const qint16*>(mono.constData());
        auto* s = reinterpret_cast<qint16*>(pcm.data());
        for (int k = 0; k < 960; ++k) {
            // The right channel is the left one at half level, rotated by 37 samples within the
            // frame (k = 923 reads sample 0 again). The channels therefore differ, and swapping or
            // merging them would change the compared bytes.
            s[2 * k] = m[k];
            s[2 * k + 1] = qint16(m[(k + 37) % 960] / 2);
        }
        // The frame size is counted per channel, so it stays 960 for stereo. The packet is copied
        // out with its returned length because buf is reused for the next frame.
        const int n = opus_encode(enc, s, 960, buf, sizeof buf);
        packets << QByteArray(reinterpret_cast<const char*>(buf), n);
    }
    opus_encoder_destroy(enc);
    return packets;
}

// A hub on fake clocks whose ticks are direct calls; collects what it mixes and who speaks.
struct HubFixture
{
    qint64 now = 5000000;
    qint64 wall = 1700000000000;
    Audio_Receiver_Hub hub;
    QList<QByteArray> mixed;
    QList<QPair<QString, qint64>> speaking;

    explicit HubFixture(int channels, Audio_Jitter::JitterConfig config = {}) : hub(voicePcmFormat(channels), config)
    {
        // The clock functions and the slots below capture this, so the fixture must stay at one
        // address for as long as the hub uses them.
        hub.setClocks([this] { return now; }, [this] { return wall; });
        QObject::connect(&hub, &Audio_Receiver_Hub::Mixed_Pcm_Ready, &hub, [this](const QByteArray& f) { mixed << f; });
        // Each report is stored with the fake time at which it came, which lets a test measure the
        // gaps between reports.
        QObject::connect(&hub, &Audio_Receiver_Hub::Speaking, &hub,
                         [this](const QString& who) { speaking.append({who, now}); });
    }
    void tick()
    {
        // Time moves before the hub ticks, so the work of a tick sees the new time. Both clocks
        // move together; advancing only one would look like clock drift to code that compares
        // them.
        now += 20;
        wall += 20;
        hub.Tick();
    }
};

} // namespace

class TestAudioReceiverHub : public QObject
{
    Q_OBJECT

private slots:
    void decodedOutputIsBitExactWithLibopus_data()
    {
        QTest::addColumn<int>("channels");
        QTest::newRow("mono voice") << 1;
        QTest::newRow("stereo stream") << 2;
    }

    // The whole chain (arrival, jitter release, decode, mix) against plain libopus fed the same
    // packets with the same losses: in-band recovery where the next packet exists, concealment
    // otherwise, and a long gap bridged by three concealments and one recovery.
    void decodedOutputIsBitExactWithLibopus()
    {
        QFETCH(int, channels);
        const int count = 150;
        const QList<QByteArray> packets = encodedStream(channels, count);
        QCOMPARE(packets.size(), count);

        std::set<int> lost;
        // This gives 8, 15, 22 and so on up to 134, 19 numbers in all. 64 and 92 touch the runs
        // below and become part of them, which leaves 17 losses that stand alone.
        for (int n = 8; n < 140; n += 7)
            lost.insert(n); // single losses
        for (int n : {40, 41, 60, 61, 62, 63, 90, 91, 92, 93, 94, 95})
            lost.insert(n); // runs of two, five (with 64) and six (with 92)

        // Expected release schedule, derived from the loss pattern alone.
        ReferenceOpusDecoder reference(channels);
        QList<QByteArray> expected;
        int fecFrames = 0, plcFrames = 0;
        // There is no increment here because the two branches advance differently: a received
        // packet moves i by one, a gap moves it to the packet after the gap.
        for (int i = 0; i < count;) {
            if (!lost.count(i)) {
                expected << reference.decode(packets.at(i));
                ++i;
                continue;
            }
            // The search needs a received packet behind each gap. The last lost number is 134 of
            // 150, so next stays inside the list.
            int next = i;
            while (lost.count(next))
                ++next;
            const int run = next - i;
            // One recovery covers the last lost frame, and concealment covers at most three before
            // it. A single loss gives 0 concealments, a run of two gives 1, and the runs of five
            // and six give 3 each, so those two come out one and two frames shorter than what was
            // sent.
            const int concealments = run < 4 ? run - 1 : 3;
            for (int k = 0; k < concealments; ++k, ++plcFrames)
                expected << reference.conceal();
            // The packet after the gap is used twice: here for its copy of the lost frame, then in
            // the next pass for its own audio. The decoder carries state from call to call, so
            // this order is part of the expected result.
            expected << reference.recover(packets.at(next));
            ++fecFrames;
            i = next;
        }
        // Checks the loss pattern itself: 17 single losses and 3 runs make 20 recoveries. If
        // someone edits the pattern, this fails before a confusing audio mismatch does.
        QCOMPARE(fecFrames, 20);
        QCOMPARE(plcFrames, 1 + 3 + 3);

        // Sequence numbers cross the 32-bit wrap; arrival runs eight packets (160 ms) ahead so even
        // the six-packet loss leaves something buffered; pairs arrive swapped now and then and a
        // few packets are delivered twice.
        HubFixture f(channels);
        // This is 2^32 - 16, so packet 16 gets sequence number 0 through unsigned wraparound.
        const quint32 base = 4294967280u;
        // Lost numbers and numbers past the end are dropped here, so the loop below can ask for
        // packets without checking.
        auto deliver = [&](int n) {
            if (n < count && !lost.count(n))
                f.hub.Add_Packet(QStringLiteral("alice"), packets.at(n), base + quint32(n));
        };
        for (int n = 0; n < 8; ++n)
            deliver(n);
        // The eight extra ticks play out the lead after the last packet has been delivered.
        for (int i = 0; i < count + 8; ++i) {
            const int n = i + 8;
            // For n = 11, packet 12 goes in before 11. The pass for n = 12 (remainder 1) then
            // sends nothing, as that packet has already arrived.
            if (n % 11 == 0) {
                deliver(n + 1);
                deliver(n);
            } else if (n % 11 != 1) {
                deliver(n);
            }
            // Packet n - 2 was delivered in an earlier pass, so this is a second copy; for n = 13
            // it is packet 11.
            if (n % 13 == 0)
                deliver(n - 2);
            f.tick();
        }
        // 120 received, 20 recovered and 7 concealed frames make 147 expected ones. More may
        // follow because the hub keeps ticking after the stream ends.
        QVERIFY(f.mixed.size() >= expected.size());
        // The comparison starts at index 0, so not even one silent frame may come before the first
        // decoded one.
        for (int k = 0; k < expected.size(); ++k)
            QVERIFY2(f.mixed.at(k) == expected.at(k), qPrintable(QStringLiteral("frame %1 differs").arg(k)));
        // After the stream ends the sender stays in the mix as silence.
        for (qsizetype k = expected.size(); k < f.mixed.size(); ++k)
            QCOMPARE(f.mixed.at(k), QByteArray(960 * channels * 2, '\0'));
        // Neither the duplicates nor the swapped pairs may leave a packet stranded in the buffer.
        QCOMPARE(f.hub.Jitter_Of(QStringLiteral("alice"))->Buffered_Packets(), 0);
    }

    void pipelinePerSender()
    {
        LogCapture log;
        const QByteArray packet = encodedStream(1, 1).first();
        HubFixture f(1);
        f.hub.Start();
        f.hub.Add_Packet(QStringLiteral("alice"), packet, 0);
        f.hub.Add_Packet(QStringLiteral("bob"), packet, 0);
        QCOMPARE(f.hub.Sender_Count(), 2);
        // A second packet from a known sender has to reuse the existing pipeline, so the count
        // stays at two.
        f.hub.Add_Packet(QStringLiteral("alice"), packet, 1);
        QCOMPARE(f.hub.Sender_Count(), 2);
        QCOMPARE(log.count(QStringLiteral("[Audio_Receiver_Hub::SenderPipeline* Audio_Receiver_Hub::ensure_Pipeline(const "
                                          "QString&)] - created RX pipeline for sender: bob (total=2)")),
                 1);

        // Stop discards the pipelines as well as stopping the mixer, so the packet sent afterwards
        // has to build a new one.
        f.hub.Stop();
        QCOMPARE(f.hub.Sender_Count(), 0);
        QVERIFY(!f.hub.Mixer()->Is_Running());
        // Emptying the log ensures that the line found below comes from the packet sent after Stop
        // and not from the first round.
        log.clear();
        f.hub.Add_Packet(QStringLiteral("alice"), packet, 7);
        QVERIFY(log.contains(QStringLiteral("created RX pipeline for sender: alice (total=1)")));
        QVERIFY(f.hub.Mixer()->Is_Running()); // the first packet starts the mix

        // A nickname is outside input: placeholders in it are written as they are.
        f.hub.Add_Packet(QStringLiteral("%1%2"), packet, 0);
        // Chained QString::arg calls could put the total into the %1 inside the name, so the text
        // is checked with the name unchanged.
        QVERIFY(log.contains(QStringLiteral("created RX pipeline for sender: %1%2 (total=2)")));
    }

    void emptySenderOrPayloadIsIgnored()
    {
        const QByteArray packet = encodedStream(1, 1).first();
        HubFixture f(1);
        f.hub.Add_Packet(QString(), packet, 0);
        f.hub.Add_Packet(QStringLiteral("erin"), QByteArray(), 0);
        QCOMPARE(f.hub.Sender_Count(), 0);
        // A valid packet starts the mixer by itself, so an ignored one must return before reaching
        // that step.
        QVERIFY(!f.hub.Mixer()->Is_Running());
    }

    void removeSenderDropsPipelineQueueAndGain()
    {
        const QList<QByteArray> packets = encodedStream(1, 4);
        HubFixture f(1, {40, 200, 40, 20, 30, 0.1f, 4});
        // The gain is set before the sender has a pipeline. It is kept in the mixer, apart from
        // the pipeline, so removal has to clear both.
        f.hub.Set_Sender_Gain(QStringLiteral("dave"), 0.5f);
        for (int s = 0; s < 4; ++s)
            f.hub.Add_Packet(QStringLiteral("dave"), packets.at(s), quint32(s));
        QCOMPARE(f.hub.Sender_Count(), 1);
        // Calling the jitter buffer directly releases a frame without running the mix, which
        // leaves it waiting in the mixer's queue for the removal to discard.
        f.hub.Jitter_Of(QStringLiteral("dave"))->on_Timer_Timeout(); // queues one decoded frame
        QCOMPARE(f.hub.Mixer()->Queued_Frames(QStringLiteral("dave")), 1);

        f.hub.Remove_Sender(QStringLiteral("dave"));
        QCOMPARE(f.hub.Sender_Count(), 0);
        QCOMPARE(f.hub.Mixer()->Active_Sender_Count(), 0);
        QCOMPARE(f.hub.Mixer()->Sender_Gain(QStringLiteral("dave")), 1.0f);
        // If the removal had left the queued frame behind, this tick would mix it and the list
        // would not stay empty.
        f.tick();
        QVERIFY(f.mixed.isEmpty());

        // This sender has a gain but never sent a packet. Remove_Sender must still clear the gain
        // although it finds no pipeline; 1.0 is what the mixer reports for a sender without one.
        f.hub.Set_Sender_Gain(QStringLiteral("ghost"), 3.0f);
        f.hub.Remove_Sender(QStringLiteral("ghost"));
        QCOMPARE(f.hub.Mixer()->Sender_Gain(QStringLiteral("ghost")), 1.0f);
    }

    void sendersWithEqualSequencesMixIndependently()
    {
        const QList<QByteArray> a = encodedStream(1, 8, 3000);
        // Bob sends a different signal under the same sequence numbers.
        QList<QByteArray> bob;
        {
            Audio_Encoder e(voicePcmFormat(1));
            QObject::connect(&e, &Audio_Encoder::Encoded_Ready, [&bob](const QByteArray& p) { bob << p; });
            for (int i = 0; i < 8; ++i)
                e.Encode(sinePcm(300, 6000, 960, i * 960));
        }
        HubFixture f(1, {40, 200, 40, 20, 30, 0.1f, 4});
        // The eight packets per sender are buffered before the first tick, so each of the
        // following eight ticks has a frame from both.
        for (quint32 s = 0; s < 8; ++s) {
            f.hub.Add_Packet(QStringLiteral("alice"), a.at(s), s);
            f.hub.Add_Packet(QStringLiteral("bob"), bob.at(s), s);
        }
        QCOMPARE(f.hub.Sender_Count(), 2);
        // An Opus decoder predicts from earlier frames, so each sender needs its own. One decoder
        // shared by both streams would mix up their histories and give different samples.
        ReferenceOpusDecoder refA(1), refB(1);
        for (int s = 0; s < 8; ++s) {
            f.tick();
            QCOMPARE(f.mixed.size(), s + 1);
            const QByteArray sum =
                Audio_Pcm_Mixer::Mix_Frames({refA.decode(a.at(s)), refB.decode(bob.at(s))}, 1920, false);
            QCOMPARE(f.mixed.last(), sum);
        }
    }

    void stereoPreservesPeaksMonoClips_data()
    {
        QTest::addColumn<int>("channels");
        QTest::newRow("mono clips") << 1;
        QTest::newRow("stereo scales") << 2;
    }

    void stereoPreservesPeaksMonoClips()
    {
        QFETCH(int, channels);
        // Both senders play the same loud stream, so each sample is doubled: 20000 + 20000 = 40000
        // is above the 16-bit limit of 32767.
        const QList<QByteArray> loud = encodedStream(channels, 6, 20000);
        HubFixture f(channels, {40, 200, 40, 20, 30, 0.1f, 4});
        // One reference decoder is enough because the two senders deliver identical packets.
        ReferenceOpusDecoder ref(channels);
        QList<QByteArray> decoded;
        for (int s = 0; s < 6; ++s) {
            f.hub.Add_Packet(QStringLiteral("one"), loud.at(s), quint32(s));
            f.hub.Add_Packet(QStringLiteral("two"), loud.at(s), quint32(s));
            decoded << ref.decode(loud.at(s));
        }
        bool overflowed = false;
        for (int s = 0; s < 6; ++s) {
            f.tick();
            const QByteArray expected = Audio_Pcm_Mixer::Mix_Frames({decoded.at(s), decoded.at(s)}, 960 * channels * 2,
                                                                    channels == 2);
            QCOMPARE(f.mixed.last(), expected);
            // Without a frame on which clipping and scaling give different bytes, the comparison
            // above would pass whichever mode the hub used.
            if (Audio_Pcm_Mixer::Mix_Frames({decoded.at(s), decoded.at(s)}, 960 * channels * 2, false) !=
                Audio_Pcm_Mixer::Mix_Frames({decoded.at(s), decoded.at(s)}, 960 * channels * 2, true))
                overflowed = true;
        }
        QVERIFY(overflowed); // the two modes really differ on this input
    }

    void speakingDetection()
    {
        const QList<QByteArray> loud = encodedStream(1, 60, 8000);
        QList<QByteArray> quiet;
        {
            Audio_Encoder e(voicePcmFormat(1));
            QObject::connect(&e, &Audio_Encoder::Encoded_Ready, [&quiet](const QByteArray& p) { quiet << p; });
            // A sine's RMS is its peak divided by the square root of 2. The peak of about 333.6
            // gives an RMS of 235.9, or 0.0072 of full scale, which leaves 10 % for changes made
            // by the codec.
            for (int i = 0; i < 60; ++i)
                e.Encode(sinePcm(440, 32768 * 0.008 * 0.9 * 1.41421356, 960, i * 960)); // RMS just below 0.008
        }
        HubFixture f(1, {40, 200, 40, 20, 30, 0.1f, 4});
        const qint64 created = f.now;
        for (quint32 s = 0; s < 60; ++s) {
            f.hub.Add_Packet(QStringLiteral("loud"), loud.at(int(s)), s);
            f.hub.Add_Packet(QStringLiteral("quiet"), quiet.at(int(s)), s);
            f.tick();
        }
        QStringList who;
        for (const auto& s : f.speaking)
            who << s.first;
        QVERIFY(!who.contains(QStringLiteral("quiet")));
        // Sixty ticks cover 1200 ms, and with at least 100 ms between reports no more than 12 fit.
        // The lower limit of 8 also makes the call to first() below valid.
        QVERIFY(who.size() >= 8); // 1.2 s of speech
        QVERIFY(f.speaking.first().second - created >= 100);
        // The quiet sender was ruled out above, so neighbouring entries belong to the same sender
        // and the gap is a per-sender one.
        for (int k = 1; k < f.speaking.size(); ++k)
            QVERIFY(f.speaking.at(k).second - f.speaking.at(k - 1).second >= 100);
    }

    void badInputStaysBounded()
    {
        LogCapture log;
        const QList<QByteArray> good = encodedStream(1, 400);
        HubFixture f(1);
        const QString longId(10000, QLatin1Char('n'));
        // Every third mallory packet is taken from this list: i = 0, 3, 6, 9 pick entries 0, 3, 2,
        // 1, so the four are used within ten ticks. The explicit lengths keep the zero byte, at
        // which a plain string would end.
        const QList<QByteArray> bad{QByteArray(70000, '\x08'), QByteArray("\x03", 1), QByteArray("\x03\x00", 2),
                                    QByteArray(5000, '\xff')};
        int decodedSilence = 0;
        for (int i = 0; i < 400; ++i) {
            // A sender with a 10 000-character id streams normally.
            f.hub.Add_Packet(longId, good.at(i), quint32(i));
            // A sender mixing corrupt and oversize payloads into its stream.
            f.hub.Add_Packet(QStringLiteral("mallory"), i % 3 ? good.at(i) : bad.at(i % bad.size()), quint32(i));
            // A sender whose sequence jumps by 2^31 back and forth.
            f.hub.Add_Packet(QStringLiteral("jumpy"), good.at(i), quint32(i) + (i % 2 ? 0x80000000u : 0u));
            // A flood: ten packets per tick, empty ones in between.
            for (int k = 0; k < 10; ++k) {
                // Five usable packets arrive per tick, 2000 in all, far more than 20 ms of
                // playback can use. Their sequence numbers are odd, so there is also a gap before
                // each.
                f.hub.Add_Packet(QStringLiteral("flood"), k % 2 ? good.at(i) : QByteArray(), quint32(i * 10 + k));
            }
            f.tick();
            // This holds from the first tick, when mallory has sent only the 70000-byte payload: a
            // payload that cannot be played still leaves the sender with a pipeline.
            QVERIFY(f.hub.Sender_Count() == 4);
            for (const QString& id : {longId, QStringLiteral("mallory"), QStringLiteral("jumpy"), QStringLiteral("flood")}) {
                QVERIFY(f.hub.Jitter_Of(id)->Buffered_Packets() <= 30);
                QVERIFY(f.hub.Mixer()->Queued_Frames(id) <= 10);
            }
        }
        QVERIFY(log.contains(QStringLiteral("Opus decoding failed")));
        // Every tick after the start produced one full frame.
        QVERIFY(f.mixed.size() >= 390);
        for (const QByteArray& frame : f.mixed) {
            QCOMPARE(frame.size(), 1920);
            // The long-id sender streams good speech throughout, so a wholly silent frame would
            // mean that a bad sender had blocked the mix.
            if (Audio_Gain::Rms_Int16(frame) == 0.0f)
                ++decodedSilence;
        }
        QVERIFY(decodedSilence < 10);
        // The long-id sender's audio came through.
        QCOMPARE(f.hub.Jitter_Of(longId)->Lost_Count(), 0u);
    }

    void ownTimersDriveTheMix()
    {
        const QByteArray packet = encodedStream(1, 1).first();
        // No clocks are injected and Tick is not called, so frames can come only from the hub's
        // own timers, run by the event loop inside the wait below.
        Audio_Receiver_Hub hub(voicePcmFormat(1), {40, 200, 40, 20, 30, 0.1f, 4});
        QSignalSpy spy(&hub, &Audio_Receiver_Hub::Mixed_Pcm_Ready);
        hub.Start();
        for (quint32 s = 0; s < 8; ++s) {
            hub.Add_Packet(QStringLiteral("alice"), packet, s);
            hub.Add_Packet(QStringLiteral("bob"), packet, s);
        }
        QTRY_VERIFY_WITH_TIMEOUT(spy.size() >= 2, 5000);
        for (const auto& args : spy)
            QCOMPARE(args.first().toByteArray().size(), 1920);
        QCOMPARE(hub.Sender_Count(), 2);
        hub.Stop();
    }

    // Packets, removals, start and stop belong to the hub's thread: from another thread each of
    // them reports before it touches anything, while the count and the gains stay open to all.
    void entryPointsBelongToTheHubsThread()
    {
        // Without the checks there would be nothing to report, and the calls below would really
        // run on the wrong thread.
        if (!ThreadCheck::Enabled)
            QSKIP("built without QUORLANE_THREAD_CHECKS");
        HubFixture f(1);
        const QStringList failures = threadCheckFailuresOf([&f] {
            f.hub.Add_Packet(QString(), QByteArray(), 0); // ignored once reported
            f.hub.Remove_Sender(QStringLiteral("nobody"));
            f.hub.Set_Sender_Gain(QStringLiteral("bob"), 0.5f);
            (void)f.hub.Sender_Count();
        });
        // The reports are compared in call order. Set_Sender_Gain and Sender_Count are missing
        // from the list because they may be called from other threads.
        QCOMPARE(failures, QStringList({QStringLiteral("Audio_Receiver_Hub::Add_Packet"),
                                        QStringLiteral("Audio_Receiver_Hub::Remove_Sender")}));
        // The gain set from the other thread has really arrived in the mixer.
        QCOMPARE(f.hub.Mixer()->Sender_Gain(QStringLiteral("bob")), 0.5f);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioReceiverHub)
#include "tst_audio_receiver_hub.moc"
