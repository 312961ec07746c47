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
#include <QStringList>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>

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

// A's own voice, which nothing A plays contains: three whistled tones well above B's voice
// (whose harmonics end near 3.2 kHz), in syllables, 600 ms of each second. Tones on 50 Hz steps
// fill a 20 ms frame with whole periods, so each sits in one bin of a frame's spectrum.
constexpr double NearHz[] = {4600.0, 5300.0, 6100.0};
constexpr double NearAmplitude = 2500.0;

QByteArray nearVoiceStereo(int frames, qint64 startSample)
{
    QByteArray out(qsizetype(frames) * 4, Qt::Uninitialized);
    for (int i = 0; i < frames; ++i) {
        const qint64 n = startSample + i;
        const double t = double(n) / 48000.0;
        const bool talking = n % 48000 < 28800;
        double s = 0;
        if (talking) {
            for (double hz : NearHz)
                s += std::sin(2 * std::numbers::pi * hz * t);
            s *= NearAmplitude * (0.7 + 0.3 * std::sin(2 * std::numbers::pi * 3.0 * t));
        }
        const qint16 left = qint16(std::clamp(s, -32768.0, 32767.0));
        const qint16 right = 0;
        std::memcpy(out.data() + 4 * i, &left, 2);
        std::memcpy(out.data() + 4 * i + 2, &right, 2);
    }
    return out;
}

// Mean square (of full scale) of one 960-sample frame in the bins [lowHz, highHz] of its
// Hann-windowed spectrum: B's voice below 3.5 kHz, A's around its tones.
double bandPower(const QVector<qint16>& pcm, double lowHz, double highHz)
{
    constexpr int N = 960;
    if (pcm.size() < N)
        return 0;
    double windowed[N];
    for (int i = 0; i < N; ++i)
        windowed[i] = double(pcm[i]) / 32768.0 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / N));
    double sum = 0;
    for (int k = int(std::ceil(lowHz / 50.0)); k <= int(highHz / 50.0); ++k) {
        const double w = 2 * std::numbers::pi * k / N;
        const double c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (int i = 0; i < N; ++i) {
            const double s0 = windowed[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        sum += s1 * s1 + s2 * s2 - c * s1 * s2;
    }
    // One-sided bins of a Hann window: a full-scale sine reads 0.5.
    return 2 * sum / (double(N) * N * 3.0 / 8.0);
}

double nearPower(const QVector<qint16>& pcm)
{
    double sum = 0;
    for (double hz : NearHz)
        sum += bandPower(pcm, hz - 50, hz + 50);
    return sum;
}

double dbOf(double power)
{
    return 10 * std::log10(std::max(power, 1e-14));
}

// What client A sends, decoded as B decodes it, each 20 ms frame stamped with when it left and
// split into B's echo and A's own voice.
class SentVoice
{
public:
    void add(const QByteArray& opus)
    {
        // Measured later, off the capture thread.
        const qint64 now = monotonicNowMs();
        std::lock_guard<std::mutex> lock(mutex);
        frames.append({now, decoder.decode(opus)});
    }
    struct Levels
    {
        int frames = 0;
        double echoDb = 0;
        double nearDb = 0;
    };
    // Of what left in [fromMs, toMs): the echo's mean level, and A's voice in its loudest half
    // of the frames (it talks 600 ms of each second).
    Levels between(qint64 fromMs, qint64 toMs)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Levels levels;
        double echo = 0;
        QList<double> nearLevels;
        for (Frame& f : frames) {
            if (f.sentMs < fromMs || f.sentMs >= toMs)
                continue;
            if (f.echo < 0) {
                const QVector<qint16> pcm = samplesOf(f.pcm);
                f.echo = bandPower(pcm, 100, 3500);
                f.near = nearPower(pcm);
            }
            ++levels.frames;
            echo += f.echo;
            nearLevels.append(f.near);
        }
        if (levels.frames == 0)
            return levels;
        std::sort(nearLevels.begin(), nearLevels.end(), std::greater<>());
        double near = 0;
        const qsizetype loud = std::max<qsizetype>(1, nearLevels.size() / 2);
        for (qsizetype i = 0; i < loud; ++i)
            near += nearLevels.at(i);
        levels.echoDb = dbOf(echo / levels.frames);
        levels.nearDb = dbOf(near / double(loud));
        return levels;
    }

private:
    struct Frame
    {
        qint64 sentMs;
        QByteArray pcm;
        double echo = -1;
        double near = -1;
    };
    std::mutex mutex;
    ReferenceOpusDecoder decoder{1};
    QList<Frame> frames;
};

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().split(' ').value(0).toDouble();
}

double pairedPercent(const FarEndQueue::Pairing& from, const FarEndQueue::Pairing& to)
{
    const qint64 paired = to.paired - from.paired;
    const qint64 all = paired + to.missed - from.missed;
    return all == 0 ? 0.0 : 100.0 * double(paired) / double(all);
}

} // namespace

class TestAudioEchoLoop : public QObject
{
    Q_OBJECT

private slots:
    // Client A plays B's voice on the sink its own microphone hears (msink's left channel is
    // amic): the loudest echo a room can make, with no delay of its own. A talks into the same
    // microphone meanwhile (its own tones, far above B's voice). What A sends back to B is
    // measured per second with echo cancelling off and on: B's echo must drop by 15 dB overall and
    // by 10 dB in every second once the filter has converged, A's voice must stay within 3 dB, and
    // a second without any frame sent fails. Then the microphone is muted for two seconds: from
    // 100 ms after it is back the echo is cancelled again. Noise suppression and gain control are
    // off, so the canceller alone makes the difference. speexdsp must stay quiet all along.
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
        emit a.Set_EchoEnabled(false);
        a.onStart_Capture();
        a.onStart_Playback();

        // A's mouth: its own voice on msink's left channel, which only its microphone hears.
        qint64 mouthSamples = 0;
        StereoFeeder mouth(speaker, [&mouthSamples](int frames) {
            const QByteArray pcm = nearVoiceStereo(frames, mouthSamples);
            mouthSamples += frames;
            return pcm;
        });
        QVERIFY2(mouth.start(), qPrintable(mouth.describe()));

        // B's voice, encoded as B's client does, reaches A on time (20 ms each).
        Audio_Encoder bEncoder(voicePcmFormat());
        uint sequence = 0;
        connect(&bEncoder, &Audio_Encoder::Encoded_Ready, &bEncoder,
                [&a, &sequence](const QByteArray& opus) { a.onHandle_Audio_Packet(QStringLiteral("bee"), opus, sequence++); });
        qint64 bSamples = 0;
        const qint64 bStartMs = monotonicNowMs();
        QTimer pace;
        pace.setTimerType(Qt::PreciseTimer);
        connect(&pace, &QTimer::timeout, &bEncoder, [&] {
            while ((bSamples / 960) * 20 <= monotonicNowMs() - bStartMs) {
                bEncoder.Encode(voicePcm(960, bSamples, 8000.0));
                bSamples += 960;
            }
        });
        pace.start(5);

        // Per second of [fromMs, toMs): what left, and which seconds sent nothing.
        QStringList silentSeconds;
        const auto seconds = [&](qint64 fromMs, qint64 toMs, const char* phase) {
            QList<SentVoice::Levels> list;
            for (qint64 t = fromMs; t + 1000 <= toMs; t += 1000) {
                const SentVoice::Levels l = sent.between(t, t + 1000);
                if (l.frames == 0)
                    silentSeconds.append(QStringLiteral("%1 second %2").arg(phase).arg(list.size() + 1));
                list.append(l);
            }
            return list;
        };
        const auto median = [](QList<double> values) {
            std::sort(values.begin(), values.end());
            return values.isEmpty() ? dbOf(0) : values.at(values.size() / 2);
        };
        // Playing for a while is what is measured here; there is no event to wait for.
        const auto runFor = [](int ms) { QTest::qWait(ms); };

        // Off: B's echo comes back in full beside A's voice.
        runFor(1500);
        qint64 from = monotonicNowMs();
        runFor(4000);
        const SentVoice::Levels off = sent.between(from, monotonicNowMs());
        QList<double> offNear;
        for (const SentVoice::Levels& l : seconds(from, monotonicNowMs(), "off"))
            offNear.append(l.nearDb);

        // On: one convergence time, then eight seconds that all count.
        emit a.Set_EchoEnabled(true);
        runFor(ConvergeMs);
        const FarEndQueue::Pairing pairedBefore = a.echo.farEnd.pairing();
        from = monotonicNowMs();
        runFor(8000);
        const qint64 onTo = monotonicNowMs();
        const FarEndQueue::Pairing pairedAfter = a.echo.farEnd.pairing();
        const SentVoice::Levels on = sent.between(from, onTo);
        double worstSecondDb = -200;
        QList<double> onNear;
        QStringList perSecond;
        for (const SentVoice::Levels& l : seconds(from, onTo, "on")) {
            worstSecondDb = std::max(worstSecondDb, l.frames == 0 ? 0.0 : l.echoDb);
            onNear.append(l.nearDb);
            perSecond.append(QString::number(l.echoDb, 'f', 1));
        }

        // Mute, two seconds, unmute: cancelled again from 100 ms after.
        a.onStop_Capture();
        runFor(2000);
        const FarEndQueue::Pairing unmutePairedBefore = a.echo.farEnd.pairing();
        a.onStart_Capture();
        const qint64 unmutedMs = monotonicNowMs();
        runFor(1600);
        const SentVoice::Levels unmuted = sent.between(unmutedMs + 100, unmutedMs + 1100);
        if (unmuted.frames == 0)
            silentSeconds.append(QStringLiteral("after unmute"));
        const FarEndQueue::Pairing unmutePairedAfter = a.echo.farEnd.pairing();

        pace.stop();
        mouth.stop();
        a.onStop_Capture();
        a.onStop_Playback();
        engine.reset();
        const QByteArray stderrText = errors.restore();

        // The echo per 100 ms from the unmute on: how soon the filter had it again.
        QStringList afterUnmute;
        for (int i = 0; i < 12; ++i)
            afterUnmute.append(QString::number(sent.between(unmutedMs + i * 100, unmutedMs + i * 100 + 100).echoDb, 'f', 1));
        const qsizetype warnings = stderrText.count("warning: ");
        const double nearDiff = median(onNear) - median(offNear);
        const QString figures =
            QStringLiteral("echo loop figures: server %1, load %2, echo off %3 dBFS, on %4 dBFS, cancelled %5 dB, "
                           "worst second %6 dB, near end off %7 dBFS, on %8 dBFS, difference %9 dB, after unmute "
                           "%10 dB, paired %11 %, after unmute %12 %, speexdsp warnings %13, seconds on [%14], per 100 ms after unmute [%15]%16")
                .arg(qEnvironmentVariable("QUORLANE_AUDIO_SERVER", QStringLiteral("pulseaudio")))
                .arg(loadAverage(), 0, 'f', 1)
                .arg(off.echoDb, 0, 'f', 1)
                .arg(on.echoDb, 0, 'f', 1)
                .arg(off.echoDb - on.echoDb, 0, 'f', 1)
                .arg(off.echoDb - worstSecondDb, 0, 'f', 1)
                .arg(median(offNear), 0, 'f', 1)
                .arg(median(onNear), 0, 'f', 1)
                .arg(nearDiff, 0, 'f', 1)
                .arg(off.echoDb - unmuted.echoDb, 0, 'f', 1)
                .arg(pairedPercent(pairedBefore, pairedAfter), 0, 'f', 1)
                .arg(pairedPercent(unmutePairedBefore, unmutePairedAfter), 0, 'f', 1)
                .arg(warnings)
                .arg(perSecond.join(QLatin1Char(' ')))
                .arg(afterUnmute.join(QLatin1Char(' ')))
                .arg(silentSeconds.isEmpty() ? QString() : QStringLiteral(", nothing sent in ") + silentSeconds.join(QStringLiteral(", ")));
        qInfo().noquote() << figures;
        // What the process said meanwhile still reaches the log.
        std::fputs(stderrText.constData(), stderr);
        QVERIFY2(silentSeconds.isEmpty(), qPrintable(figures));
        // The loop carried B's voice back at all (8000 peak is about -15 dBFS), and A's voice.
        QVERIFY2(off.echoDb > -30.0 && median(offNear) > -40.0, qPrintable(figures));
        QVERIFY2(off.echoDb - on.echoDb >= 15.0, qPrintable(figures));
        QVERIFY2(off.echoDb - worstSecondDb >= 10.0, qPrintable(figures));
        QVERIFY2(std::abs(nearDiff) <= 3.0, qPrintable(figures));
        QVERIFY2(off.echoDb - unmuted.echoDb >= 15.0, qPrintable(figures));
        QVERIFY2(warnings == 0 && !stderrText.contains("playback frame"), qPrintable(figures));
    }

private:
    // What speexdsp needs to converge once on this loop.
    static constexpr int ConvergeMs = 4000;
};

QUORLANE_DEVICE_TEST_MAIN(TestAudioEchoLoop)
#include "tst_audio_echo_loop.moc"
