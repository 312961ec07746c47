/*
 * Checks how Audio_Pcm_Mixer turns frames queued per sender into one mixed frame per tick.
 * Mix_Frames is tested on its own with a table of inputs; the other tests push frames, tick and
 * compare what Mixed_Ready delivers. MixerFixture replaces the wall clock and calls the tick
 * directly, so queue limits, gains and time-outs are tested without waiting. The tests of
 * starting, stopping and waking use the real timer and need the event loop to run.
 */
#include "audio/audio_pcm_mixer.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <thread>

using namespace testsupport;

namespace {

// A frame of `bytes` bytes with every sample set to `value`.
QByteArray constantFrame(qint16 value, int bytes = 1920)
{
    return constantPcm(value, bytes / 2);
}

// The index counts samples, not bytes, and must lie inside the buffer; in stereo, left and right
// alternate. Copying with memcpy avoids reading a qint16 through a char pointer that may not be
// aligned for it.
qint16 sampleAt(const QByteArray& pcm, int index)
{
    qint16 s;
    std::memcpy(&s, pcm.constData() + 2 * index, 2);
    return s;
}

// A mixer on a fake wall clock whose ticks are direct calls.
struct MixerFixture
{
    // Milliseconds, read by the mixer through the lambda below. Tests move time by adding to it,
    // and it stays put between ticks otherwise.
    qint64 now = 1700000000000;
    Audio_Pcm_Mixer mixer;
    QList<QByteArray> mixed;

    explicit MixerFixture(Audio_Pcm_Mixer::Config config = {}) : mixer(config)
    {
        mixer.setWallClock([this] { return now; });
        QObject::connect(&mixer, &Audio_Pcm_Mixer::Mixed_Ready, &mixer, [this](const QByteArray& f) { mixed << f; });
    }
    // Ticks once; returns the frame emitted, or a marker when none or more than one.
    QByteArray tick()
    {
        // Drops earlier frames, so the count below covers this tick alone.
        mixed.clear();
        // The slot is looked up by name at run time, so renaming it would not fail to compile.
        // With a direct connection the emitted frame is already in the list when the call returns.
        QMetaObject::invokeMethod(&mixer, "on_Tick", Qt::DirectConnection);
        // The marker is far shorter than a real frame, so it cannot pass for one, and a failed
        // comparison prints the count. Tests that expect no output compare with "frames:0".
        if (mixed.size() != 1)
            return QByteArray("frames:") + QByteArray::number(mixed.size());
        return mixed.first();
    }
};

} // namespace

class TestAudioPcmMixer : public QObject
{
    Q_OBJECT

private slots:
    void mixFrames_data()
    {
        QTest::addColumn<QList<QByteArray>>("frames");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("preservePeaks");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray peaks = pcmOf({30000, 20000, -30000, -20000});
        QTest::newRow("no frames is silence") << QList<QByteArray>{} << 1920 << false << QByteArray(1920, '\0');
        // A byte count that is zero, negative or odd gives an empty result, not silence.
        QTest::newRow("zero bytes") << QList<QByteArray>{constantFrame(1)} << 0 << false << QByteArray();
        QTest::newRow("negative bytes") << QList<QByteArray>{constantFrame(1)} << -2 << false << QByteArray();
        QTest::newRow("odd bytes") << QList<QByteArray>{constantFrame(1)} << 1919 << false << QByteArray();
        QTest::newRow("one frame") << QList<QByteArray>{constantFrame(1000)} << 1920 << false << constantFrame(1000);
        QTest::newRow("sum") << QList<QByteArray>{pcmOf({1000, -5, 7}), pcmOf({2000, -6, -7}), pcmOf({-500, 0, 3})}
                             << 6 << false << pcmOf({2500, -11, 3});
        // Without peak mode each sample is clipped on its own: 40000 becomes 32767.
        QTest::newRow("clip high") << QList<QByteArray>{constantFrame(20000), constantFrame(20000)} << 1920 << false
                                   << constantFrame(32767);
        QTest::newRow("clip low") << QList<QByteArray>{constantFrame(-20000), constantFrame(-20000)} << 1920 << false
                                  << constantFrame(-32768);
        // The sums are 60000, 40000, -60000 and -40000. Scaling by 32767 / 60000 brings the peak
        // to the limit and 40000 to 21844.67, cut towards zero to 21844.
        QTest::newRow("peaks scaled as a whole") << QList<QByteArray>{peaks, peaks} << 8 << true
                                                 << pcmOf({32767, 21844, -32767, -21844});
        QTest::newRow("fitting frame untouched by peak mode") << QList<QByteArray>{peaks} << 8 << true << peaks;
        QTest::newRow("fitting sum untouched by peak mode")
            << QList<QByteArray>{pcmOf({-32767, 100}), pcmOf({0, -100})} << 4 << true << pcmOf({-32767, 0});
        // The limit is 32767 on both sides, so even a single -32768 triggers scaling, and 32767 *
        // 32767 / 32768 is cut to 32766.
        QTest::newRow("full-scale negative sum scaled to fit")
            << QList<QByteArray>{pcmOf({-32768, 32767})} << 4 << true << pcmOf({-32767, 32766});
        // A frame shorter than the requested size is left out whole; its 959 samples are not mixed
        // in part.
        QTest::newRow("short frame left out")
            << QList<QByteArray>{constantFrame(1000), constantFrame(3000, 1918)} << 1920 << false << constantFrame(1000);
        QTest::newRow("lone short frame is silence") << QList<QByteArray>{pcmOf({5})} << 4 << false << pcmOf({0, 0});
        QTest::newRow("lone longer frame uses its head") << QList<QByteArray>{pcmOf({1, 2, 3})} << 4 << false
                                                         << pcmOf({1, 2});
        QTest::newRow("longer frame uses its head")
            << QList<QByteArray>{pcmOf({1, 2, 3}), pcmOf({10, 20})} << 4 << false << pcmOf({11, 22});
        // The peak is 32 * 32768 = 1048576, and 524288 * 32767 / 1048576 = 16383.5 becomes 16383.
        // The products exceed 32 bits, so this row would also show an overflow.
        QTest::newRow("32 loud senders keep their shape")
            << QList<QByteArray>(32, pcmOf({32767, -32768, 16384, 0})) << 8 << true
            << pcmOf({32766, -32767, 16383, 0});
    }

    void mixFrames()
    {
        QFETCH(QList<QByteArray>, frames);
        QFETCH(int, bytes);
        QFETCH(bool, preservePeaks);
        QFETCH(QByteArray, expected);
        QCOMPARE(Audio_Pcm_Mixer::Mix_Frames(frames, bytes, preservePeaks), expected);
    }

    void oneFramePerTickFromEverySender()
    {
        MixerFixture f;
        for (int round = 0; round < 5; ++round) {
            for (int s = 0; s < 10; ++s)
                f.mixer.Push_Frame(QStringLiteral("s%1").arg(s), constantFrame(qint16(100 + s)));
            // Senders hold 100 to 109, which add up to 1000 + 45 = 1045. One push and one tick per
            // round keep the queues from growing.
            QCOMPARE(f.tick(), constantFrame(qint16(10 * 100 + 45)));
        }
        // Everyone's queue is drained: known senders contribute silence.
        QCOMPARE(f.tick(), QByteArray(1920, '\0'));
        QCOMPARE(f.mixer.Active_Sender_Count(), 10);
    }

    void noSendersNoFrame()
    {
        MixerFixture f;
        QCOMPARE(f.tick(), QByteArray("frames:0"));
        // An empty sender id is ignored: it registers no sender, so the next tick still emits
        // nothing.
        f.mixer.Push_Frame(QString(), constantFrame(5));
        QCOMPARE(f.mixer.Active_Sender_Count(), 0);
        QCOMPARE(f.tick(), QByteArray("frames:0"));
    }

    void queueOverflowKeepsTheNewest()
    {
        LogCapture log;
        // The fields are frame length in ms, sample rate, channels, peak mode, queue limit per
        // sender and sender time-out in ms. The limit here is 2.
        MixerFixture f({20, 48000, 1, false, 2, 5000});
        for (qint16 v : {1, 2, 3})
            f.mixer.Push_Frame(QStringLiteral("amy"), constantFrame(v));
        QCOMPARE(f.mixer.Queued_Frames(QStringLiteral("amy")), 2);
        // The expected line contains the full signature of Push_Frame, so changing its name or
        // parameters means changing this text too.
        QCOMPARE(log.count(QStringLiteral("[void Audio_Pcm_Mixer::Push_Frame(const QString&, const QByteArray&)] - sender "
                                          "queue overflow, dropping oldest frame: amy")),
                 1);
        // The third push dropped frame 1, so 2 and 3 play in order, and after them the empty queue
        // plays silence.
        QCOMPARE(sampleAt(f.tick(), 0), qint16(2));
        QCOMPARE(sampleAt(f.tick(), 0), qint16(3));
        QCOMPARE(sampleAt(f.tick(), 0), qint16(0));

        // A flood never holds more than the limit.
        MixerFixture g;
        for (int i = 0; i < 1000; ++i)
            g.mixer.Push_Frame(QStringLiteral("flood"), constantFrame(qint16(i)));
        // The default limit is 10. Of the values 0 to 999 the queue keeps 990 to 999, and 990 is
        // played first.
        QCOMPARE(g.mixer.Queued_Frames(QStringLiteral("flood")), 10);
        QCOMPARE(sampleAt(g.tick(), 0), qint16(990));
    }

    void framesArePaddedOrCut()
    {
        MixerFixture f;
        QByteArray shortFrame(100, Qt::Uninitialized);
        // Differing byte values make a shifted or reordered frame visible, which a constant one
        // would hide.
        for (int i = 0; i < 100; ++i)
            shortFrame[i] = char(i + 1);
        f.mixer.Push_Frame(QStringLiteral("a"), shortFrame);
        QCOMPARE(f.tick(), shortFrame + QByteArray(1820, '\0'));

        // 4000 bytes, of which the first 1920 are played; the tail of -1 samples must not leak
        // into the output.
        const QByteArray longFrame = constantFrame(1234, 1920) + constantFrame(-1, 2080);
        f.mixer.Push_Frame(QStringLiteral("a"), longFrame);
        QCOMPARE(f.tick(), constantFrame(1234));
    }

    void gains()
    {
        MixerFixture f;
        // Gains are stored by sender id and need no queued frame, so one set in advance applies
        // from the first frame on.
        f.mixer.Set_Sender_Gain(QStringLiteral("bob"), 0.0f); // before bob's first frame
        f.mixer.Set_Sender_Gain(QStringLiteral("ann"), 0.5f);
        // Sender gains are limited to 4.0, while ids that are unknown or empty read back as 1.0.
        f.mixer.Set_Sender_Gain(QStringLiteral("max"), 7.0f);
        f.mixer.Set_Sender_Gain(QString(), 3.0f);
        QCOMPARE(f.mixer.Sender_Gain(QStringLiteral("ann")), 0.5f);
        QCOMPARE(f.mixer.Sender_Gain(QStringLiteral("max")), 4.0f);
        QCOMPARE(f.mixer.Sender_Gain(QStringLiteral("nobody")), 1.0f);
        QCOMPARE(f.mixer.Sender_Gain(QString()), 1.0f);

        f.mixer.Push_Frame(QStringLiteral("bob"), constantFrame(8000));
        QCOMPARE(f.tick(), QByteArray(1920, '\0'));

        f.mixer.Push_Frame(QStringLiteral("ann"), constantFrame(1001));
        f.mixer.Push_Frame(QStringLiteral("max"), constantFrame(100));
        // 1001 * 0.5 = 500.5 becomes 501, and 100 * 4 = 400 is added.
        QCOMPARE(f.tick(), constantFrame(501 + 400)); // 500.5 rounds away from zero

        f.mixer.Set_Master_Gain(2.0f);
        QCOMPARE(f.mixer.Master_Gain(), 2.0f);
        f.mixer.Push_Frame(QStringLiteral("ann"), constantFrame(2000));
        f.mixer.Push_Frame(QStringLiteral("zed"), constantFrame(30000));
        // Master gain after the mix: (1000 + 30000) * 2 clips.
        QCOMPARE(f.tick(), constantFrame(32767));

        // A negative master gain is limited to 0, which mutes the mix but still emits a frame.
        f.mixer.Set_Master_Gain(-3.0f);
        QCOMPARE(f.mixer.Master_Gain(), 0.0f);
        f.mixer.Push_Frame(QStringLiteral("zed"), constantFrame(30000));
        QCOMPARE(f.tick(), QByteArray(1920, '\0'));
    }

    void removeAndPrune()
    {
        MixerFixture f;
        f.mixer.Set_Sender_Gain(QStringLiteral("carol"), 2.0f);
        f.mixer.Push_Frame(QStringLiteral("carol"), constantFrame(10));
        QCOMPARE(f.mixer.Active_Sender_Count(), 1);
        // Explicit removal forgets the gain as well, unlike the pruning by time-out below.
        f.mixer.Remove_Sender(QStringLiteral("carol"));
        QCOMPARE(f.mixer.Active_Sender_Count(), 0);
        QCOMPARE(f.mixer.Sender_Gain(QStringLiteral("carol")), 1.0f);

        f.mixer.Set_Sender_Gain(QStringLiteral("dan"), 2.0f);
        f.mixer.Push_Frame(QStringLiteral("dan"), constantFrame(10));
        QCOMPARE(f.tick(), constantFrame(20));
        f.now += 5000; // exactly the time-out: still known, plays silence
        QCOMPARE(f.tick(), QByteArray(1920, '\0'));
        // Now 5001 ms after the last push. The tick prunes before it decides whether to emit, so
        // with no sender left no frame comes out.
        f.now += 1;
        QCOMPARE(f.tick(), QByteArray("frames:0"));
        QCOMPARE(f.mixer.Active_Sender_Count(), 0);
        QCOMPARE(f.mixer.Sender_Gain(QStringLiteral("dan")), 2.0f); // pruning keeps the gain

        // Only the silent sender goes; the active one stays.
        f.mixer.Push_Frame(QStringLiteral("quiet"), constantFrame(1));
        f.now += 3000;
        f.mixer.Push_Frame(QStringLiteral("busy"), constantFrame(2));
        f.tick();
        // By now the last push of "quiet" is 5500 ms old and beyond the time-out, while "busy" is
        // renewed by the push that follows.
        f.now += 2500;
        f.mixer.Push_Frame(QStringLiteral("busy"), constantFrame(3));
        QCOMPARE(f.tick(), constantFrame(3));
        QCOMPARE(f.mixer.Active_Sender_Count(), 1);
    }

    void stereoPeakModeKeepsTheWaveform()
    {
        MixerFixture f({20, 48000, 2, true, 10, 5000});
        QCOMPARE(f.mixer.Bytes_Per_Frame(), 3840);
        QByteArray a(3840, '\0'), b(3840, '\0');
        // Sets just the first left and right sample; the rest of the frame stays silent.
        std::memcpy(a.data(), pcmOf({30000, 10000}).constData(), 4);
        std::memcpy(b.data(), pcmOf({30000, -10000}).constData(), 4);
        f.mixer.Push_Frame(QStringLiteral("l"), a);
        f.mixer.Push_Frame(QStringLiteral("r"), b);
        const QByteArray out = f.tick();
        QCOMPARE(out.size(), 3840);
        // The left sum of 60000 is scaled to the limit, while on the right 10000 and -10000 cancel
        // out.
        QCOMPARE(sampleAt(out, 0), qint16(32767));
        QCOMPARE(sampleAt(out, 1), qint16(0));

        std::memcpy(b.data(), pcmOf({30000, 10000}).constData(), 4);
        f.mixer.Push_Frame(QStringLiteral("l"), a);
        f.mixer.Push_Frame(QStringLiteral("r"), b);
        const QByteArray scaled = f.tick();
        // The right sum of 20000 shrinks by the same factor as the left one, to 10922. Plain
        // clipping would leave it at 20000 and change the balance between the channels.
        QCOMPARE(sampleAt(scaled, 1), qint16(20000LL * 32767 / 60000));
    }

    void startStopLifecycle()
    {
        LogCapture log;
        Audio_Pcm_Mixer mixer;
        QSignalSpy spy(&mixer, &Audio_Pcm_Mixer::Mixed_Ready);
        mixer.Set_Sender_Gain(QStringLiteral("kim"), 0.5f);
        // Pushed before Start(), yet it must be the first frame mixed, at half gain.
        mixer.Push_Frame(QStringLiteral("kim"), constantFrame(1000));
        mixer.Start();
        // A second Start() must change nothing: the log line appears once and there is one timer
        // child.
        mixer.Start();
        QCOMPARE(log.count(QStringLiteral("[void Audio_Pcm_Mixer::Start()] - mixer started: frame=20ms, bytesPerFrame=1920")),
                 1);
        QCOMPARE(mixer.findChildren<QTimer*>().size(), 1);
        QVERIFY(spy.wait(1000));
        QCOMPARE(spy.first().first().toByteArray(), constantFrame(500));

        // Stop() deletes the timer and forgets the senders with their queues, but gains outlive
        // it, as the check after the restart shows.
        mixer.Stop();
        QVERIFY(!mixer.Is_Running());
        QCOMPARE(mixer.findChildren<QTimer*>().size(), 0);
        QCOMPARE(mixer.Active_Sender_Count(), 0);
        mixer.Start();
        QCOMPARE(mixer.Active_Sender_Count(), 0);
        QCOMPARE(mixer.Sender_Gain(QStringLiteral("kim")), 0.5f);
        mixer.Stop();
    }

    // With no sender the tick timer rests; the next frame pushed, from the mixer's thread or
    // from another one, wakes it and is mixed.
    void tickRestsWithoutSendersAndWakesOnAPush()
    {
        Audio_Pcm_Mixer mixer;
        QSignalSpy spy(&mixer, &Audio_Pcm_Mixer::Mixed_Ready);
        mixer.Start();
        auto* timer = mixer.findChild<QTimer*>();
        QVERIFY(timer);
        // Start() creates the timer without running it as long as there is no sender.
        QVERIFY(!timer->isActive());

        mixer.Push_Frame(QStringLiteral("kim"), constantFrame(1000));
        QVERIFY(timer->isActive());
        QVERIFY(spy.wait(1000));
        mixer.Remove_Sender(QStringLiteral("kim"));
        // The timer may come to rest only after the event loop has run again, so the check is
        // repeated until it holds or times out.
        QTRY_VERIFY(!timer->isActive());

        spy.clear();
        // A QTimer can be started only from its own thread, so this push has to get the wake-up
        // across to the mixer's thread. That needs the event loop, which is why the timer is
        // checked after the wait and not right after join().
        std::thread producer([&mixer] { mixer.Push_Frame(QStringLiteral("lee"), constantFrame(700)); });
        producer.join();
        QVERIFY(spy.wait(1000));
        QCOMPARE(spy.first().first().toByteArray(), constantFrame(700));
        QVERIFY(timer->isActive());
        mixer.Stop();
    }

    void frameSizeFollowsTheConfiguration_data()
    {
        QTest::addColumn<int>("frameMs");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bytes");
        QTest::newRow("default") << 20 << 48000 << 1 << 1920;
        QTest::newRow("stereo") << 20 << 48000 << 2 << 3840;
        // 44100 * 10 / 1000 = 441 samples, times 2 channels and 2 bytes, is 1764.
        QTest::newRow("10 ms 44.1k") << 10 << 44100 << 2 << 1764;
        QTest::newRow("8 kHz mono keeps its size") << 20 << 8000 << 1 << 320;
        QTest::newRow("1 ms at 8 kHz is 16 bytes") << 1 << 8000 << 1 << 16;
        QTest::newRow("one sample") << 1 << 1000 << 1 << 2;
        // 1 ms at 499 Hz is less than half a sample, so the default size of 1920 bytes is used.
        QTest::newRow("product below 500 falls back") << 1 << 499 << 1 << 1920;
        QTest::newRow("zero rate falls back") << 20 << 0 << 1 << 1920;
        // Rate times length is 10^12 here, far beyond a 32-bit int, and must end in the default
        // size, not in a wrapped number.
        QTest::newRow("absurd falls back") << 1000000 << 1000000 << 8 << 1920;
    }

    void frameSizeFollowsTheConfiguration()
    {
        QFETCH(int, frameMs);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, bytes);
        Audio_Pcm_Mixer mixer({frameMs, rate, channels, false, 10, 5000});
        QCOMPARE(mixer.Bytes_Per_Frame(), bytes);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestAudioPcmMixer)
#include "tst_audio_pcm_mixer.moc"
