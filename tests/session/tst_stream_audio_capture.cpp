#include "platform/loopback_audio.h"
#include "platform/process_snapshot.h"
#include "session/stream_audio.h"

#include "tests/support/device_test_main.h"
#include "tests/support/opus_reference.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"

#include <QSignalSpy>
#include <QTest>

#include <QAudioSink>
#include <QMediaDevices>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>

namespace {

constexpr double ToneA = 700;
constexpr double ToneB = 1900;
constexpr double ToneC = 3100; // this client's own playback: a received voice

// The voice this client plays: an endless tone pulled by the output device.
class Tone : public QIODevice
{
public:
    explicit Tone(double hzIn)
        : hz(hzIn)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return 1 << 16; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 frames = maxSize / 4;
        const QByteArray pcm = testsupport::stereoSinePcm(hz, 8000, hz, 8000, int(frames), position);
        position += frames;
        std::memcpy(data, pcm.constData(), size_t(pcm.size()));
        return pcm.size();
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    double hz;
    qint64 position = 0;
};

// Reads a capture for `ms` of its own clock and returns what came after the first `settleMs`.
QByteArray captureFor(platform::LoopbackAudio& audio, int ms, int settleMs, platform::LoopbackStatus* failure = nullptr)
{
    QByteArray all;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        bool discontinuity = false;
        const platform::LoopbackStatus status = audio.read(all, discontinuity);
        if (!status.ok()) {
            if (failure)
                *failure = status;
            break;
        }
        // Events go on meanwhile: this client's own playback is fed from them.
        QTest::qWait(5);
    }
    const qsizetype skip = qsizetype(settleMs / 20) * platform::LoopbackFrameBytes;
    return all.mid(std::min(skip, all.size()));
}

// A tone that must be there, read block by block: the dropouts of a busy machine do not lower it.
double level(const QByteArray& pcm, double hz)
{
    return testsupport::steadyToneAmplitude(testsupport::samplesOf(pcm, 2, 0), hz);
}

// A tone that must not be there, read over the whole capture.
double leak(const QByteArray& pcm, double hz)
{
    return testsupport::toneAmplitude(testsupport::samplesOf(pcm, 2, 0), hz);
}

double dbBelow(double reference, double other)
{
    return 20.0 * std::log10(reference / std::max(other, 1e-3));
}

} // namespace

class TestStreamAudioCapture : public QObject
{
    Q_OBJECT

    testsupport::PrivatePulse pulse;
    QTemporaryDir dir;
    QList<qint64> players;
    QStringList keeperInputs;

    qint64 play(double hz, double seconds = 60)
    {
        const QString wav = dir.filePath(QStringLiteral("tone_%1_%2.wav").arg(hz).arg(seconds));
        if (!QFile::exists(wav) && !testsupport::writeToneWav(wav, hz, seconds))
            return 0;
        const qint64 pid = testsupport::startForeignProcess(QStringLiteral("paplay"), {QStringLiteral("--device=vsink"), wav},
                                                            pulse.environment());
        if (pid > 0)
            players << pid;
        return pid;
    }

    // Sink inputs of a process, by the server's index.
    QStringList inputsOf(qint64 pid)
    {
        QProcess p;
        p.setProcessEnvironment(pulse.environment());
        p.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
        p.waitForFinished(10000);
        QStringList found;
        QString current;
        for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const auto header = QRegularExpression(QStringLiteral("^Sink Input #(\\d+)")).match(line);
            if (header.hasMatch())
                current = header.captured(1);
            if (line.contains(QStringLiteral("application.process.id = \"%1\"").arg(pid)))
                found << current;
        }
        return found;
    }

    bool playing(qint64 pid)
    {
        return QTest::qWaitFor([&] { return !inputsOf(pid).isEmpty(); }, 20000);
    }

    void stopPlayers()
    {
        for (qint64 pid : std::exchange(players, {}))
            testsupport::endForeignProcess(pid);
    }

    int taps() { return int(pulse.list(QStringLiteral("source-outputs")).size()); }

private slots:
    void initTestCase()
    {
        QUORLANE_REQUIRE_DEVICE(pulse.start(), QStringLiteral("pulseaudio"));
        QVERIFY(dir.isValid());
        for (const QString& line : pulse.list(QStringLiteral("sink-inputs")))
            keeperInputs << line.section(QLatin1Char('\t'), 0, 0);
    }

    void cleanup()
    {
        stopPlayers();
        QVERIFY(QTest::qWaitFor([&] { return taps() == 0; }, 10000));
    }

    void cleanupTestCase()
    {
        stopPlayers();
        pulse.kill();
    }

    // Two players and this client's own voice playback: a pinned capture hears only its player,
    // the system mix both players but never this client.
    void pinnedAndSystemMix()
    {
        const qint64 a = play(ToneA);
        const qint64 b = play(ToneB);
        QVERIFY(a > 0 && b > 0);
        QAudioSink voice(QMediaDevices::defaultAudioOutput(), [] {
            QAudioFormat f;
            f.setSampleRate(48000);
            f.setChannelCount(2);
            f.setSampleFormat(QAudioFormat::Int16);
            return f;
        }());
        Tone tone(ToneC);
        voice.start(&tone);
        QVERIFY(playing(a) && playing(b) && playing(QCoreApplication::applicationPid()));

        // Measured once the capture carries the tone it must hear: on a loaded machine the
        // server's first monitor data can come later than any fixed settling time.
        const auto run = [&](quint32 pid, platform::LoopbackAudio::Scope scope, double heard) {
            const std::unique_ptr<platform::LoopbackAudio> audio = platform::createLoopbackAudio();
            const platform::LoopbackStatus activated = audio->activate(pid, scope, {});
            if (!activated.ok() || !audio->start().ok())
                return QByteArray();
            // One that never carries it fails the checks on what follows.
            static_cast<void>(QTest::qWaitFor([&] { return level(captureFor(*audio, 300, 0), heard) > 4000; }, 10000));
            const QByteArray pcm = captureFor(*audio, 1500, 0);
            audio->stop();
            return pcm;
        };

        const QByteArray pinned = run(quint32(a), platform::LoopbackAudio::Scope::IncludeProcessTree, ToneA);
        QVERIFY(pinned.size() >= 40 * platform::LoopbackFrameBytes);
        const double pinnedA = level(pinned, ToneA);
        QVERIFY2(pinnedA > 4000, qPrintable(QString::number(pinnedA)));
        QVERIFY2(dbBelow(pinnedA, leak(pinned, ToneB)) >= 30, qPrintable(QString::number(leak(pinned, ToneB))));
        QVERIFY2(dbBelow(pinnedA, leak(pinned, ToneC)) >= 30, qPrintable(QString::number(leak(pinned, ToneC))));

        const QByteArray mix = run(platform::currentProcessId(), platform::LoopbackAudio::Scope::ExcludeProcessTree, ToneA);
        const double mixA = level(mix, ToneA);
        QVERIFY2(mixA > 4000, qPrintable(QString::number(mixA)));
        QVERIFY2(level(mix, ToneB) > 4000, qPrintable(QString::number(level(mix, ToneB))));
        QVERIFY2(dbBelow(mixA, leak(mix, ToneC)) >= 30, qPrintable(QString::number(leak(mix, ToneC))));

        qInfo("pinned A %.0f, B %.1f dB down, C %.1f dB down; mix A %.0f B %.0f, C %.1f dB down", pinnedA,
              dbBelow(pinnedA, leak(pinned, ToneB)), dbBelow(pinnedA, leak(pinned, ToneC)), mixA, level(mix, ToneB),
              dbBelow(mixA, leak(mix, ToneC)));
        // The own voice is really there: a capture of this process's tree hears it.
        const QByteArray own = run(platform::currentProcessId(), platform::LoopbackAudio::Scope::IncludeProcessTree, ToneC);
        QVERIFY2(level(own, ToneC) > 4000, qPrintable(QString::number(level(own, ToneC))));
        voice.stop();
    }

    // The pinned tree gains a player after the capture began; a player that moves to another
    // sink is followed there; stopping leaves no tap behind.
    void newAndMovedPlayersAreFollowed()
    {
        const QString wav = dir.filePath(QStringLiteral("late.wav"));
        QVERIFY(testsupport::writeToneWav(wav, ToneA, 60));
        // The tree's root starts its player when the test says so (by creating a file).
        const QString go = dir.filePath(QStringLiteral("go"));
        const qint64 root = testsupport::startForeignProcess(
            QStringLiteral("sh"),
            {QStringLiteral("-c"),
             QStringLiteral("while [ ! -e '%1' ]; do sleep 0.05; done; paplay --device=vsink '%2'; true").arg(go, wav)},
            pulse.environment());
        QVERIFY(root > 0);
        players << root;
        const qint64 other = play(ToneB);
        QVERIFY(playing(other));
        QVERIFY(!pulse.addSink(QStringLiteral("othersink")).isEmpty());

        const std::unique_ptr<platform::LoopbackAudio> audio = platform::createLoopbackAudio();
        QVERIFY(audio->activate(quint32(root), platform::LoopbackAudio::Scope::IncludeProcessTree, {}).ok());
        QVERIFY(audio->start().ok());
        const QByteArray before = captureFor(*audio, 500, 100);
        QVERIFY(leak(before, ToneA) < 100);
        QCOMPARE(taps(), 0);

        QFile flag(go);
        QVERIFY(flag.open(QIODevice::WriteOnly));
        flag.close();
        QVERIFY(QTest::qWaitFor([&] {
            QByteArray pcm = captureFor(*audio, 200, 0);
            return level(pcm, ToneA) > 4000;
        }, 20000));
        QCOMPARE(taps(), 1);
        QVERIFY(leak(captureFor(*audio, 500, 100), ToneB) < 100);

        // Moved: the server ends the tap; the capture taps the stream again on its new sink.
        // The late player is sh's child: its input is the one of neither the other player nor us.
        QString late;
        QVERIFY(QTest::qWaitFor([&] {
            const QStringList known = inputsOf(other) + inputsOf(QCoreApplication::applicationPid());
            for (const QString& line : pulse.list(QStringLiteral("sink-inputs"))) {
                const QString index = line.section(QLatin1Char('\t'), 0, 0);
                if (!known.contains(index) && !keeperInputs.contains(index))
                    late = index;
            }
            return !late.isEmpty();
        }, 10000));
        QProcess move;
        move.setProcessEnvironment(pulse.environment());
        move.start(QStringLiteral("pactl"), {QStringLiteral("move-sink-input"), late, QStringLiteral("othersink")});
        QVERIFY(move.waitForFinished(10000));
        QCOMPARE(move.exitCode(), 0);
        captureFor(*audio, 300, 0);
        QVERIFY(QTest::qWaitFor([&] { return level(captureFor(*audio, 300, 0), ToneA) > 4000; }, 10000));
        QCOMPARE(taps(), 1);

        audio->stop();
        QVERIFY(QTest::qWaitFor([&] { return taps() == 0; }, 5000));
    }

    // A run through the capture thread with the system's capture: the pinned player exits,
    // the run ends with its stage and code and leaves nothing in the server.
    void pinnedPlayerExitsMidCapture()
    {
        const qint64 a = play(ToneA);
        QVERIFY(playing(a));
        const platform::ProcessIdentity identity = platform::processIdentity(quint32(a));
        QVERIFY(!identity.isEmpty());
        // Declared before the run, whose thread writes into them until it is destroyed: a failed
        // check returns early.
        QMutex mutex;
        QList<QByteArray> packets;
        QStringList errors;
        ProcessLoopback run({identity.pid, identity.startTime, identity.executablePath});
        run.onPacket = [&](QByteArray opus, uint) {
            QMutexLocker lock(&mutex);
            packets << opus;
        };
        run.onError = [&](QString text) {
            QMutexLocker lock(&mutex);
            errors << text;
        };
        run.start();
        // Half a second of the player's tone (a busy server may be slow to send the first).
        testsupport::ReferenceOpusDecoder decoder(2);
        qsizetype decoded = 0;
        QByteArray recent;
        const bool heard = QTest::qWaitFor([&] {
            QMutexLocker lock(&mutex);
            for (; decoded < packets.size(); ++decoded)
                recent = (recent + decoder.decode(packets.at(decoded))).right(25 * platform::LoopbackFrameBytes);
            return recent.size() == 25 * platform::LoopbackFrameBytes && level(recent, ToneA) > 3000;
        }, 20000);
        QVERIFY2(heard, qPrintable(QString::number(level(recent, ToneA))));
        QCOMPARE(taps(), 1);
        testsupport::endForeignProcess(a);
        QVERIFY(run.wait(10000));
        // Read under the lock: the thread's end, seen inside Qt, is no hand-off ThreadSanitizer sees.
        QStringList seen;
        {
            QMutexLocker lock(&mutex);
            seen = errors;
        }
        QCOMPARE(seen, QStringList{ProcessLoopback::errorText(platform::loopback::ProcessEnded, "selected process ended")});
        QVERIFY(QTest::qWaitFor([&] { return taps() == 0; }, 5000));
    }

    // The controller's side with the system's capture: the pinned player ends, the user hears
    // of it once, and nothing restarts.
    void pinnedPlayerEndingIsToldOnce()
    {
        const qint64 a = play(ToneA);
        QVERIFY(playing(a));
        std::atomic<quint64> generation{0};
        std::atomic<int> packets{0};
        StreamAudioControl control;
        control.conditions = [] { return StreamAudioConditions{true, true, true, true, false, QString(), 0}; };
        control.publishGeneration = [&generation](quint64 g) { generation = g; };
        control.queuePacket = [&packets](QByteArray, uint, quint64) { ++packets; };
        control.discover = [a](QString const&, quint64) { return streamAudioIdentity(uint(a)); };
        QSignalSpy errors(&control, &StreamAudioControl::StreamAudioError);
        control.setStreamAudioEnabled(true);
        QVERIFY(QTest::qWaitFor([&] { return packets > 10; }, 20000));

        testsupport::endForeignProcess(a);
        QVERIFY(QTest::qWaitFor([&] { return control.streamAudioPinLost; }, 10000));
        QTest::qWait(1500); // the poll timer's next look, had it kept going
        QStringList texts;
        for (const QList<QVariant>& e : errors)
            texts << e.at(0).toString();
        QCOMPARE(texts.count(StreamAudioControl::pinLostNotice()), 1);
        QVERIFY(!control.streamAudioLoopback);
        QCOMPARE(generation.load(), 0u);
        QVERIFY(QTest::qWaitFor([&] { return taps() == 0; }, 5000));
    }

    // Last: the audio server dies under a system-mix capture.
    void audioServerKilledMidCapture()
    {
        const qint64 a = play(ToneA);
        QVERIFY(playing(a));
        std::atomic<int> packets{0};
        QStringList errors;
        QMutex mutex;
        ProcessLoopback run({});
        run.onPacket = [&packets](QByteArray, uint) { ++packets; };
        run.onError = [&](QString text) {
            QMutexLocker lock(&mutex);
            errors << text;
        };
        run.start();
        QVERIFY(QTest::qWaitFor([&] { return packets > 10; }, 20000));
        pulse.kill();
        QVERIFY(run.wait(10000));
        QMutexLocker lock(&mutex);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().endsWith(QStringLiteral(", read).")), qPrintable(errors.first()));
        QVERIFY(errors.first().startsWith(QStringLiteral("Не удалось захватить звук трансляции (WASAPI 0x8004")));

        // A new run finds no server: it fails where it connects, also without a crash.
        QStringList more;
        QMutex moreMutex;
        ProcessLoopback again({});
        again.onError = [&](QString text) {
            QMutexLocker written(&moreMutex);
            more << text;
        };
        again.start();
        QVERIFY(again.wait(10000));
        QMutexLocker read(&moreMutex);
        QCOMPARE(more.size(), 1);
        QVERIFY2(more.first().contains(QStringLiteral(", activat")), qPrintable(more.first()));
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestStreamAudioCapture)
#include "tst_stream_audio_capture.moc"
