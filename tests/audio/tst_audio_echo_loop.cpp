#include "app/monotonic_clock.h"
#include "audio/audio_encoder.h"
#include "audio/audio_manager.h"
#include "audio/voice_pcm_format.h"

#include "tests/support/device_test_main.h"
#include "tests/support/opus_reference.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_signals.h"
#include "tests/support/voice_rig.h"

#include <QFile>
#include <QMutex>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include <unistd.h>

using namespace testsupport;

namespace {

// What the process writes to its standard error (where speexdsp warns) while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        if (!file.open())
            return;
        std::fflush(stderr);
        saved = ::dup(STDERR_FILENO);
        if (saved >= 0)
            ::dup2(file.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    QByteArray restore()
    {
        if (saved >= 0) {
            std::fflush(stderr);
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
            saved = -1;
        }
        QFile written(file.fileName());
        return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
    }

private:
    QTemporaryFile file;
    int saved = -1;
};

// What client A sends, decoded as B decodes it, each 20 ms frame stamped with when it left.
class SentVoice
{
public:
    void add(const QByteArray& opus)
    {
        const qint64 now = monotonicNowMs();
        std::lock_guard<std::mutex> lock(mutex);
        frames.append({now, decoder.decode(opus)});
    }
    // RMS (fraction of full scale) of what left in [fromMs, toMs); -1 without any frame.
    double rmsBetween(qint64 fromMs, qint64 toMs)
    {
        std::lock_guard<std::mutex> lock(mutex);
        double energy = 0;
        qint64 samples = 0;
        for (const Frame& f : frames) {
            if (f.sentMs < fromMs || f.sentMs >= toMs)
                continue;
            energy += energyOf(f.pcm);
            samples += f.pcm.size() / 2;
        }
        return samples == 0 ? -1.0 : std::sqrt(energy / double(samples)) / 32768.0;
    }

private:
    struct Frame
    {
        qint64 sentMs;
        QByteArray pcm;
    };
    std::mutex mutex;
    ReferenceOpusDecoder decoder{1};
    QList<Frame> frames;
};

double dbOf(double rms)
{
    return 20 * std::log10(std::max(rms, 1e-7));
}

// The median level of the whole seconds in [fromMs, toMs): a server that drops samples under load
// moves the echo path now and then, and the filter takes a moment to follow.
double medianDb(SentVoice& sent, qint64 fromMs, qint64 toMs)
{
    QList<double> levels;
    for (qint64 t = fromMs; t + 1000 <= toMs; t += 1000)
        levels.append(dbOf(sent.rmsBetween(t, t + 1000)));
    if (levels.isEmpty())
        return dbOf(0);
    std::sort(levels.begin(), levels.end());
    return levels.at(levels.size() / 2);
}

} // namespace

class TestAudioEchoLoop : public QObject
{
    Q_OBJECT

private slots:
    // Client A plays B's voice on the sink its own microphone hears (msink's left channel is
    // amic): the loudest echo a room can make, with no delay of its own. What A sends back to B
    // is measured with echo cancelling off and on; noise suppression and gain control are off,
    // so the canceller alone makes the difference. speexdsp must stay quiet all along, also
    // while nobody else talks.
    void farEndEchoIsCancelled()
    {
        const QAudioDevice mic = audioInputById("amic");
        const QAudioDevice speaker = audioOutputById("msink");
        QUORLANE_REQUIRE_DEVICE(!mic.isNull() && !speaker.isNull(), QStringLiteral("amic and msink"));

        StderrCapture errors;
        // Declared before the engine, whose capture thread writes it until it has ended.
        SentVoice sent;
        auto gate = std::make_shared<AudioGate>();
        gate->captureOpen = true;
        gate->playbackOpen = true;
        auto engine = std::make_unique<Audio_Manager>();
        Audio_Manager& a = *engine;
        a.gate = gate;
        {
            std::lock_guard<std::mutex> lock(a.transmission.mutex);
            a.transmission.gate = gate;
        }
        a.Init(true);
        connect(&a, &Audio_Manager::Send_Gated_Audio_Packet, &a,
                [&sent](const QByteArray& opus, uint, qulonglong) { sent.add(opus); }, Qt::DirectConnection);
        emit a.ChangeMicRequest(mic);
        emit a.ChangeHeadphRequest(speaker);
        emit a.Set_AgcEnabled(false);
        a.onSet_NoiseSuppression(false);
        emit a.Set_EchoEnabled(true);
        a.onStart_Capture();
        a.onStart_Playback();

        // B's voice, encoded as B's client does, reaches A on time (20 ms each).
        Audio_Encoder bEncoder(voicePcmFormat());
        uint sequence = 0;
        connect(&bEncoder, &Audio_Encoder::Encoded_Ready, &bEncoder,
                [&a, &sequence](const QByteArray& opus) { a.onHandle_Audio_Packet(QStringLiteral("bee"), opus, sequence++); });
        qint64 bSamples = 0;
        qint64 bStartMs = 0;
        bool bTalks = false;
        QTimer pace;
        pace.setTimerType(Qt::PreciseTimer);
        connect(&pace, &QTimer::timeout, &bEncoder, [&] {
            if (!bTalks)
                return;
            while ((bSamples / 960) * 20 <= monotonicNowMs() - bStartMs) {
                bEncoder.Encode(voicePcm(960, bSamples, 8000.0));
                bSamples += 960;
            }
        });
        pace.start(5);

        // Playing for a while is what is measured here; there is no event to wait for.
        const auto runFor = [](int ms) { QTest::qWait(ms); };
        // Nobody else in the room: the canceller runs on silence.
        const qint64 aloneFrom = monotonicNowMs();
        runFor(3000);
        const double aloneDb = dbOf(sent.rmsBetween(aloneFrom + 1000, monotonicNowMs()));

        // B talks; A's echo of it comes back to B in full while the canceller is off.
        emit a.Set_EchoEnabled(false);
        bStartMs = monotonicNowMs();
        bTalks = true;
        runFor(4000);
        const qint64 offTo = monotonicNowMs();
        const double offDb = medianDb(sent, offTo - 3000, offTo);

        // On: the filter converges within a few seconds, and the median of the eight seconds
        // after them counts. A loaded machine makes the server drop captured audio now and then,
        // which moves the echo path and sets the filter back for a while: it gets up to a
        // minute to show eight good seconds.
        emit a.Set_EchoEnabled(true);
        double onDb = 0;
        for (int second = 1; second <= 60; ++second) {
            runFor(1000);
            if (second < 12)
                continue;
            const qint64 onTo = monotonicNowMs();
            onDb = medianDb(sent, onTo - 8000, onTo);
            if (offDb - onDb >= 15.0)
                break;
        }

        pace.stop();
        a.onStop_Capture();
        a.onStop_Playback();
        engine.reset();
        const QByteArray stderrText = errors.restore();

        const qsizetype warnings = stderrText.count("warning: ");
        const QString figures =
            QStringLiteral("alone %1 dBFS, echo on %2 dBFS, off %3 dBFS, cancelled %4 dB, speexdsp warnings %5")
                .arg(aloneDb, 0, 'f', 1)
                .arg(onDb, 0, 'f', 1)
                .arg(offDb, 0, 'f', 1)
                .arg(offDb - onDb, 0, 'f', 1)
                .arg(warnings);
        qInfo().noquote() << figures;
        // What the process said meanwhile still reaches the log.
        std::fputs(stderrText.constData(), stderr);
        // The loop carried B's voice back at all (8000 peak is about -15 dBFS).
        QVERIFY2(offDb > -30.0, qPrintable(figures));
        QVERIFY2(offDb - onDb >= 15.0, qPrintable(figures));
        QVERIFY2(warnings == 0 && !stderrText.contains("playback frame"), qPrintable(figures));
    }
};

QUORLANE_DEVICE_TEST_MAIN(TestAudioEchoLoop)
#include "tst_audio_echo_loop.moc"
