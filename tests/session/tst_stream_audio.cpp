/*
 * Checks how stream audio chooses a program, captures it, retries and stops, with generated sound
 * in place of a real capture. A Rig answers what StreamAudioControl asks through its callbacks and
 * puts a synthetic source behind each run; the frames of that source come back as Opus packets
 * tagged with the generation of their run. updateStreamAudio() weighs the conditions, the choice
 * and the pinned program again, so tests change a value first and call it afterwards. Runs work on
 * their own threads, so their results have to be waited for. The later cases use ProcessLoopback
 * directly, without the control.
 */
#include "platform/process_snapshot.h"
#include "session/stream_audio.h"

#include "tests/support/log_capture.h"
#include "tests/support/opus_reference.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <QMutex>
#include <QTimer>

#include <opus/opus.h>

namespace {

// One queued Opus packet with the values that came along with it: sequence keeps counting from run
// to run, while generation tells which run the packet belongs to.
struct Packet
{
    QByteArray opus;
    uint sequence;
    quint64 generation;
};

// The controller's side of stream audio with a synthetic source behind every run.
struct Rig
{
    StreamAudioControl control;
    // With these values stream audio may run; the conditions test breaks them one at a time.
    StreamAudioConditions conditions{true, true, true, true, false, QString(), 0};
    // The generation published last: the epoch of the current run, or 0 while there is none.
    std::atomic<quint64> generation{0};
    QMutex mutex;
    QList<Packet> packets;
    // Counts the searches for a program. A number that stays the same is how tests show that a
    // pinned program is not chosen again.
    int discoveries = 0;
    // Left as it is, it stands for a search that found no program, and the control goes on
    // looking.
    StreamAudioTarget found;
    bool alive = true;
    // Called on the run's own thread for each new source, so it has to be set before the run
    // starts.
    std::function<void(platform::SyntheticLoopbackAudio&)> configure;
    QList<std::shared_ptr<platform::SyntheticLoopbackAudio::Log>> runs;
    QSignalSpy errors{&control, &StreamAudioControl::StreamAudioError};

    Rig()
    {
        control.conditions = [this] { return conditions; };
        control.publishGeneration = [this](quint64 g) { generation = g; };
        control.queuePacket = [this](QByteArray opus, uint sequence, quint64 gen) {
            QMutexLocker lock(&mutex);
            packets.append({opus, sequence, gen});
        };
        control.discover = [this](QString const&, quint64) {
            ++discoveries;
            return found;
        };
        control.targetAlive = [this](StreamAudioTarget const&) { return alive; };
        control.sourceFactory = [this]() -> std::unique_ptr<platform::LoopbackAudio> {
            auto source = std::make_unique<platform::SyntheticLoopbackAudio>();
            // Each frame starts at sample index * 960, so the tones run on without a jump: frame 2
            // begins at sample 1920. The left channel has 440 Hz and the right one 1000 Hz, which
            // makes swapped or mixed channels audible to the decoder test.
            source->generate = [](qint64 index) {
                return testsupport::stereoSinePcm(440, 8000, 1000, 8000, 960, index * 960);
            };
            if (configure)
                configure(*source);
            QMutexLocker lock(&mutex);
            // The log is shared, so it can still be read after the run has destroyed its source.
            runs.append(source->log);
            return source;
        };
    }
    // Stops ahead of the members' own destruction. control is declared first and therefore goes
    // last, so a run still working would otherwise call back into packets and mutex after they are
    // gone.
    ~Rig() { control.stopStreamAudio(); }
    // Runs create their sources on their own threads.
    qsizetype runCount()
    {
        QMutexLocker lock(&mutex);
        return runs.size();
    }
    // Null while the run has not created its source yet, so wait for runCount() or a packet before
    // using the result.
    std::shared_ptr<platform::SyntheticLoopbackAudio::Log> run(int i)
    {
        QMutexLocker lock(&mutex);
        return runs.value(i);
    }
    qsizetype packetCount()
    {
        QMutexLocker lock(&mutex);
        return packets.size();
    }
    QStringList errorTexts() const
    {
        QStringList texts;
        for (const QList<QVariant>& e : errors)
            texts << e.at(0).toString();
        return texts;
    }
    // Waits for the current run to end by itself and its end to be handled.
    bool runEnded()
    {
        // The wait keeps processing events, without which this thread could not handle the end of
        // the run.
        return QTest::qWaitFor([this] { return control.streamAudioLoopback == nullptr; }, 10000);
    }
    // What the retry timer's time-out does, without waiting for it.
    void fireRetry()
    {
        // Stopped first, because updateStreamAudio starts nothing while this timer is active.
        control.streamAudioRetryTimer->stop();
        control.updateStreamAudio();
    }
};

// The test process serves as the chosen program because it is certain to be alive: a run whose
// target has ended reports an error and never activates its source, as
// endedTargetNeverStartsCapture shows.
StreamAudioTarget ownProcess()
{
    const platform::ProcessIdentity self = platform::processIdentity(platform::currentProcessId());
    return {self.pid, self.startTime, self.executablePath};
}

} // namespace

class TestStreamAudio : public QObject
{
    Q_OBJECT

private slots:
    // The code is written as eight lower-case hex digits with leading zeros kept, so 0x5 reads
    // 0x00000005.
    void errorTexts_data()
    {
        QTest::addColumn<quint32>("code");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("text");
        QTest::newRow("ended") << 0x8007042bu << "selected process ended"
                               << "Не удалось захватить звук трансляции (WASAPI 0x8007042b, selected process ended).";
        QTest::newRow("leading zeros") << 0x5u << "read" << "Не удалось захватить звук трансляции (WASAPI 0x00000005, read).";
        QTest::newRow("server") << 0x80040006u << "activate" << "Не удалось захватить звук трансляции (WASAPI 0x80040006, activate).";
    }

    void errorTexts()
    {
        QFETCH(quint32, code);
        QFETCH(QString, stage);
        QTEST(ProcessLoopback::errorText(code, stage.toLatin1().constData()), "text");
    }

    void waitingNoticeOnceThenChosenProgramIsCaptured()
    {
        testsupport::LogCapture log;
        Rig rig;
        rig.control.setStreamAudioEnabled(true);
        rig.control.updateStreamAudio();
        rig.control.updateStreamAudio();
        // Switching on searches once and the two updates once each, which makes three searches,
        // yet the user gets the waiting notice a single time.
        QCOMPARE(rig.discoveries, 3);
        QCOMPARE(rig.errorTexts(), QStringList{StreamAudioControl::waitingNotice()});
        // While no program is found, a poll every 1000 ms repeats the search.
        QVERIFY(rig.control.streamAudioPollTimer->isActive());
        QCOMPARE(rig.control.streamAudioPollTimer->interval(), 1000);
        QVERIFY(!rig.control.streamAudioLoopback);

        rig.found = ownProcess();
        rig.control.updateStreamAudio();
        QCOMPARE(rig.errorTexts().last(), StreamAudioControl::chosenNotice());
        QVERIFY(rig.control.streamAudioLoopback);
        // The poll goes on after the choice, now to notice when the program ends.
        QVERIFY(rig.control.streamAudioPollTimer->isActive());
        QCOMPARE(rig.control.streamAudioTarget, rig.found);
        // Three packets also guarantee that run 0 has entered its log, which the checks below
        // read.
        QVERIFY(QTest::qWaitFor([&] { return rig.packetCount() >= 3; }, 10000));
        QCOMPARE(rig.generation.load(), rig.control.streamAudioEpoch);
        QCOMPARE(rig.run(0)->pid.load(), rig.found.pid);
        QVERIFY(!rig.run(0)->excludeTree);
        QVERIFY(QTest::qWaitFor([&] { return log.contains(QStringLiteral("Stream audio: first Opus packet queued")); }, 5000));
        QVERIFY(log.contains(QStringLiteral("Stream audio Auto: include PID %1, creation %2, executable %3")
                                 .arg(rig.found.pid)
                                 .arg(rig.found.creationTime)
                                 .arg(rig.found.executablePath)));
        QVERIFY(log.contains(QStringLiteral("Stream audio: starting WASAPI capture, attempt 1")));
        QVERIFY(log.contains(QStringLiteral("Stream audio: WASAPI capture activated")));

        // The pinned program is only tested for life from now on.
        rig.control.updateStreamAudio();
        // Three searches without a result plus the one that found the program; the update just
        // above adds none.
        QCOMPARE(rig.discoveries, 4);
        QCOMPARE(rig.runCount(), 1);
        rig.control.stopStreamAudio();
        // A stop publishes 0 in place of the run's epoch.
        QCOMPARE(rig.generation.load(), 0u);
        QCOMPARE(rig.run(0)->stops.load(), 1);
    }

    // Stream audio runs only while every condition holds; a failed one stops it but keeps the pin.
    void conditions_data()
    {
        QTest::addColumn<int>("which");
        for (int i = 0; i < 6; ++i)
            QTest::newRow(QByteArray::number(i)) << i;
    }

    void conditions()
    {
        QFETCH(int, which);
        Rig rig;
        rig.found = ownProcess();
        rig.control.setStreamAudioEnabled(true);
        QVERIFY(rig.control.streamAudioLoopback);
        switch (which) {
        case 0: rig.conditions.devicesEnabled = false; break;
        case 1: rig.conditions.connected = false; break;
        case 2: rig.conditions.localStreaming = false; break;
        case 3: rig.conditions.streamReady = false; break;
        case 4: rig.conditions.deafened = true; break;
        // Written to the field and not through setStreamAudioEnabled, which re-evaluates by
        // itself. This way the update below is the single step under test in all six rows.
        case 5: rig.control.streamAudioEnabled = false; break;
        }
        rig.control.updateStreamAudio();
        QVERIFY(!rig.control.streamAudioLoopback);
        QCOMPARE(rig.generation.load(), 0u);
        QVERIFY(!rig.control.streamAudioPollTimer->isActive());
        QCOMPARE(rig.control.streamAudioTarget, rig.found);

        // Restored: a new run on the same program, without a new choice.
        rig.conditions = {true, true, true, true, false, QString(), 0};
        rig.control.streamAudioEnabled = true;
        rig.control.updateStreamAudio();
        QVERIFY(rig.control.streamAudioLoopback);
        // Still the first search: the second run took its target from the pin.
        QCOMPARE(rig.discoveries, 1);
        // A stop because of a condition is no failure, so it uses up none of the retries.
        QCOMPARE(rig.control.streamAudioRetries, 0);
        QVERIFY(QTest::qWaitFor([&] { return rig.runCount() == 2; }, 5000));
    }

    void pinnedProgramEndedStopsForGood()
    {
        testsupport::LogCapture log;
        Rig rig;
        rig.found = ownProcess();
        rig.control.setStreamAudioEnabled(true);
        QVERIFY(rig.control.streamAudioLoopback);
        rig.alive = false;
        rig.control.updateStreamAudio();
        // The second update shows that the loss is reported and logged once, not at every poll.
        rig.control.updateStreamAudio();
        QCOMPARE(rig.errorTexts(), QStringList{StreamAudioControl::pinLostNotice()});
        QVERIFY(rig.control.streamAudioPinLost);
        QVERIFY(!rig.control.streamAudioLoopback);
        QCOMPARE(log.count(QStringLiteral("Stream audio Auto: pinned process ended; no global fallback")), 1);

        // Even when the program runs again, nothing restarts until the switch is flipped.
        rig.alive = true;
        rig.control.updateStreamAudio();
        // Setting the switch to the value it already has is not a flip, so the lost pin stays
        // lost.
        rig.control.setStreamAudioEnabled(true);
        QVERIFY(!rig.control.streamAudioLoopback);
        QCOMPARE(rig.discoveries, 1);
        rig.control.setStreamAudioEnabled(false);
        rig.control.setStreamAudioEnabled(true);
        QCOMPARE(rig.discoveries, 2);
        QVERIFY(rig.control.streamAudioLoopback);

        // A new stream also chooses again.
        rig.alive = false;
        rig.control.updateStreamAudio();
        // resetChoice clears the lost pin without any flip of the switch; the search itself comes
        // with the update that follows.
        rig.control.resetChoice();
        rig.alive = true;
        rig.control.updateStreamAudio();
        QCOMPARE(rig.discoveries, 3);
        QVERIFY(rig.control.streamAudioLoopback);
    }

    // A capture that fails at once every time: four runs 250, 500 and 1000 ms apart, four error
    // texts, then the stopped-for-good text and nothing more.
    void failingCaptureIsRetriedThreeTimes()
    {
        testsupport::LogCapture log;
        Rig rig;
        rig.found = ownProcess();
        // Applies to the source of each run, so every retry meets the same failure.
        rig.configure = [](platform::SyntheticLoopbackAudio& s) { s.failStage = "activate"; };
        rig.control.setStreamAudioEnabled(true);
        const QString failure = ProcessLoopback::errorText(platform::loopback::Failed, "activate");
        // The wait doubles from 250 to 500 to 1000 ms. Each round lets the run fail, checks the
        // timer that was set and then fires it by hand, so the test does not sit through the
        // delays.
        for (int delay : {250, 500, 1000}) {
            QVERIFY(rig.runEnded());
            QVERIFY(rig.control.streamAudioRetryTimer->isActive());
            QCOMPARE(rig.control.streamAudioRetryTimer->interval(), delay);
            QCOMPARE(rig.generation.load(), 0u);
            QVERIFY(log.contains(QStringLiteral("Stream audio: capture ended; retry in %1 ms").arg(delay)));
            // Nothing starts while the retry waits.
            rig.control.updateStreamAudio();
            QVERIFY(!rig.control.streamAudioLoopback);
            rig.fireRetry();
            QVERIFY(rig.control.streamAudioLoopback);
        }
        QVERIFY(rig.runEnded());
        QVERIFY(!rig.control.streamAudioRetryTimer->isActive());
        QVERIFY(log.contains(QStringLiteral("Stream audio: retry limit reached")));
        QVERIFY(QTest::qWaitFor([&] { return rig.errors.size() == 5; }, 5000));
        QCOMPARE(rig.errorTexts(), (QStringList{failure, failure, failure, failure, StreamAudioControl::givenUpNotice()}));
        QCOMPARE(log.count(QStringLiteral("Stream audio: ") + failure), 4);
        for (int attempt = 1; attempt <= 4; ++attempt)
            QVERIFY(log.contains(QStringLiteral("Stream audio: starting WASAPI capture, attempt %1").arg(attempt)));

        rig.control.updateStreamAudio();
        QVERIFY(!rig.control.streamAudioLoopback);
        // The first attempt plus three retries; the update just above added none.
        QCOMPARE(rig.runCount(), 4);
        // Stopping resets the count: the next re-evaluation tries again.
        rig.control.stopStreamAudio();
        rig.control.updateStreamAudio();
        QVERIFY(rig.control.streamAudioLoopback);
    }

    // A run ended by a stop says nothing: neither its error nor its end reaches the user.
    void stoppedRunIsSilent()
    {
        Rig rig;
        rig.found = ownProcess();
        rig.configure = [](platform::SyntheticLoopbackAudio& s) {
            s.failStage = "read";
            s.readsBeforeFailure = 2;
        };
        rig.control.setStreamAudioEnabled(true);
        // Stopped before this thread has processed any events since the start. If the run has
        // failed by now, its error and its end are still to be handled here, and both must be
        // dropped.
        rig.control.stopStreamAudio();
        // Processes events for a while, so that a late error or end would show up in the checks.
        QTest::qWait(50);
        QCOMPARE(rig.errors.size(), 0);
        QVERIFY(!rig.control.streamAudioRetryTimer->isActive());
    }

    void modeAndSwitchChanges()
    {
        Rig rig;
        rig.control.setStreamAudioEnabled(true);
        QCOMPARE(rig.discoveries, 1);
        rig.control.setStreamAudioMode(false);
        QCOMPARE(rig.discoveries, 1); // the same mode: not even a re-evaluation
        rig.control.setStreamAudioEnabled(true);
        QCOMPARE(rig.discoveries, 2); // the same switch: re-evaluated all the same
        // The first search gave the waiting notice; the second one, also without a result, stayed
        // silent.
        QCOMPARE(rig.errors.size(), 1);

        // System mix: no choice, everything except this program's own tree.
        rig.control.setStreamAudioMode(true);
        QCOMPARE(rig.discoveries, 2);
        QVERIFY(rig.control.streamAudioLoopback);
        // Nothing is pinned in this mode, so there is no program to look for or to watch.
        QVERIFY(!rig.control.streamAudioPollTimer->isActive());
        // Waits for the activation as well, because the log is entered as soon as the source is
        // created, which is before the source is activated on its process.
        QVERIFY(QTest::qWaitFor([&] { return rig.runCount() == 1 && rig.run(0)->activations == 1; }, 5000));
        QVERIFY(rig.run(0)->excludeTree);
        QCOMPARE(rig.run(0)->pid.load(), platform::currentProcessId());
        QVERIFY(rig.control.streamAudioNoticeShown); // the mode keeps the notice state
    }

    void sequenceNumbersContinueAcrossRuns()
    {
        Rig rig;
        rig.found = ownProcess();
        // Three frames per run make the counts exact: the first run gives packets 1 to 3 and the
        // second 4 to 6.
        rig.configure = [](platform::SyntheticLoopbackAudio& s) { s.maxFrames = 3; };
        rig.control.setStreamAudioEnabled(true);
        QVERIFY(QTest::qWaitFor([&] { return rig.packetCount() == 3; }, 10000));
        // Read before the stop, while it is still the epoch of the first run.
        const quint64 firstEpoch = rig.control.streamAudioEpoch;
        rig.control.stopStreamAudio();
        rig.control.updateStreamAudio();
        QVERIFY(QTest::qWaitFor([&] { return rig.packetCount() == 6; }, 10000));
        // Declared after rig, so it is released before ~Rig stops the run; a run that needs the
        // mutex to queue a packet is then not held up while it is being stopped.
        QMutexLocker lock(&rig.mutex);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(rig.packets[i].sequence, uint(i + 1));
        QCOMPARE(rig.packets[0].generation, firstEpoch);
        QVERIFY(rig.packets[5].generation > firstEpoch);
        QCOMPARE(rig.packets[5].generation, rig.control.streamAudioEpoch);
    }

    void packetsAreStereoOpusOfTheSource()
    {
        Rig rig;
        rig.found = ownProcess();
        rig.configure = [](platform::SyntheticLoopbackAudio& s) { s.maxFrames = 25; };
        rig.control.setStreamAudioEnabled(true);
        QVERIFY(QTest::qWaitFor([&] { return rig.packetCount() == 25; }, 10000));
        // One decoder takes all packets in order, because Opus carries state from one packet to
        // the next.
        testsupport::ReferenceOpusDecoder decoder(2);
        QByteArray pcm;
        QMutexLocker lock(&rig.mutex);
        for (const Packet& p : rig.packets) {
            const auto* data = reinterpret_cast<const unsigned char*>(p.opus.constData());
            QCOMPARE(opus_packet_get_nb_channels(data), 2);
            // 960 samples at 48000 Hz are one frame of 20 ms.
            QCOMPARE(opus_packet_get_samples_per_frame(data, 48000), 960);
            QVERIFY(p.opus.size() <= 1000);
            pcm += decoder.decode(p.opus);
        }
        // Both channels keep their own tone.
        const QByteArray tail = pcm.right(10 * 3840);
        const auto left = testsupport::samplesOf(tail, 2, 0);
        const auto right = testsupport::samplesOf(tail, 2, 1);
        QCOMPARE(testsupport::dominantFrequency(left, 300, 1500), 440.0);
        QCOMPARE(testsupport::dominantFrequency(right, 300, 1500), 1000.0);
    }

    void endedTargetNeverStartsCapture()
    {
        QProcess ended;
        // Sleeps far longer than the test takes, so the process is still there when its identity
        // is read and ends through the kill.
        ended.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(ended.waitForStarted());
        const platform::ProcessIdentity identity = platform::processIdentity(quint32(ended.processId()));
        QVERIFY(!identity.isEmpty());
        ended.kill();
        // Waiting also collects the dead child; until then its process id would remain in the
        // process table.
        QVERIFY(ended.waitForFinished());

        auto source = std::make_shared<platform::SyntheticLoopbackAudio::Log>();
        ProcessLoopback run({identity.pid, identity.startTime, identity.executablePath}, [source] {
            auto s = std::make_unique<platform::SyntheticLoopbackAudio>();
            // Replaces the source's own log with one the test holds, which can be read even if no
            // source is ever created.
            s->log = source;
            return s;
        });
        QStringList errors;
        // Called on the run's thread without a lock, which works because the list is read only
        // after wait() has returned.
        run.onError = [&errors](QString text) { errors << text; };
        run.start();
        QVERIFY(run.wait(10000));
        QCOMPARE(errors, QStringList{ProcessLoopback::endedText()});
        QCOMPARE(source->activations.load(), 0);
    }

    void stageFailuresAndInterruption_data()
    {
        QTest::addColumn<QByteArray>("stage");
        QTest::addColumn<QString>("text");
        QTest::newRow("activate") << QByteArray("activate") << ProcessLoopback::errorText(0x80040006, "activate");
        QTest::newRow("start") << QByteArray("start") << ProcessLoopback::errorText(0x80040006, "start");
        QTest::newRow("read") << QByteArray("read") << ProcessLoopback::errorText(0x80040006, "read");
    }

    void stageFailuresAndInterruption()
    {
        QFETCH(QByteArray, stage);
        auto log = std::make_shared<platform::SyntheticLoopbackAudio::Log>();
        // An empty target means the system mix, hence the check of excludeTree at the end.
        ProcessLoopback run({}, [log, stage] {
            auto s = std::make_unique<platform::SyntheticLoopbackAudio>();
            s->log = log;
            s->failStage = stage;
            s->failCode = 0x80040006;
            // Matters in the read row only: three reads succeed and the next one fails. The other
            // two stages fail before anything is read.
            s->readsBeforeFailure = 3;
            return s;
        });
        QStringList errors;
        bool activated = false;
        run.onError = [&errors](QString text) { errors << text; };
        run.onActivated = [&activated] { activated = true; };
        run.start();
        QVERIFY(run.wait(10000));
        QTEST(errors.value(0), "text");
        QCOMPARE(errors.size(), 1);
        // Activation is reported once the start has succeeded too, so the start row ends without
        // it and only the read row gets that far.
        QCOMPARE(activated, stage == "read");
        // The source is stopped exactly once in each row, even when the activation itself failed.
        QCOMPARE(log->stops.load(), 1);
        QVERIFY(log->excludeTree);
    }

    void interruptedRunReportsNothing()
    {
        // Created on the heap so that the test decides when it is destroyed: deleting it in the
        // middle of capture is the interruption under test.
        ProcessLoopback* run = new ProcessLoopback({}, [] { return std::make_unique<platform::SyntheticLoopbackAudio>(); });
        std::atomic<int> packets{0};
        std::atomic<int> errors{0};
        run->onPacket = [&packets](QByteArray, uint) { ++packets; };
        run->onError = [&errors](QString) { ++errors; };
        run->start();
        // More than five packets show that the run is well into reading and not still starting.
        QVERIFY(QTest::qWaitFor([&] { return packets > 5; }, 10000));
        // The run must be over when this returns, so the error count read next is final.
        delete run;
        QCOMPARE(errors.load(), 0);
    }

    // A stalled reader never sends more than the newest 20 ms of what piled up.
    void backlogIsCappedAtTheNewestFrame()
    {
        // Declared ahead of run, so it outlives the callback that counts in it.
        std::atomic<int> packets{0};
        ProcessLoopback run({}, [] {
            auto s = std::make_unique<platform::SyntheticLoopbackAudio>();
            // Fifteen frames of 20 ms make a backlog of 300 ms, of which the oldest 280 ms are
            // dropped. maxFrames ends the supply with that one read, so no later frame can be
            // mistaken for a part of the backlog.
            s->framesPerRead = 15;
            s->maxFrames = 15;
            return s;
        });
        run.onPacket = [&packets](QByteArray, uint) { ++packets; };
        run.start();
        // All fifteen frames come in one read: once one packet is out, no other may follow.
        QTRY_VERIFY_WITH_TIMEOUT(packets.load() >= 1, 10000);
        // Long enough for two more packets at one every 20 ms, had the older frames been kept.
        QTest::qWait(50);
        run.requestInterruption();
        QVERIFY(run.wait(10000));
        QCOMPARE(packets.load(), 1);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestStreamAudio)
#include "tst_stream_audio.moc"
