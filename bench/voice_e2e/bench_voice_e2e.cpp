// Mouth-to-ear latency of the voice path between two clients through the fake server on loopback:
// a harmonic tone burst played into A's microphone, its onset found again on B's speaker. Goal:
// median at most 130 ms.
//
// The benchmark runs a PulseAudio server of its own where both ends are channels of one sink
// "probe": A's microphone hears the left channel (fed through "mouthA"), B's speaker plays into the
// right channel ("earB"). One recording of the probe's monitor therefore holds both onsets on one
// sample clock. Taps inside the two clients time the stages in between on the monotonic clock.
#include "app/monotonic_clock.h"
#include "audio/audio_jitter.h"
#include "audio/audio_manager.h"
#include "audio/audio_pcm_mixer.h"
#include "audio/audio_receiver_hub.h"
#include "audio/audio_resampler.h"
#include "bench/bench_main.h"
#include "session/pellwick_controller.h"
#include "session/udp_wrapper.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/pellwick_controller_test_access.h"
#include "tests/support/voice_rig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

using namespace testsupport;
using Access = PellwickControllerTestAccess;

namespace {

constexpr int Rate = 48000;
constexpr int Bursts = 24;
constexpr int BurstMs = 300;
constexpr int PeriodMs = 1000;

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void pause(int ms)
{
    waitFor([] { return false; }, ms);
}

// The private audio server with the probe layout; stopped with the object.
class ProbeServer
{
public:
    bool start()
    {
        const QString pulse = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (pulse.isEmpty() || !root.isValid())
            return false;
        const QString socket = root.path() + QStringLiteral("/native");
        const QStringList modules{
            QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket),
            QStringLiteral("module-null-sink sink_name=probe rate=48000 channels=2"),
            QStringLiteral("module-remap-sink sink_name=mouthA master=probe channels=1 master_channel_map=front-left "
                           "channel_map=mono"),
            QStringLiteral("module-remap-source source_name=micA master=probe.monitor channels=1 "
                           "master_channel_map=front-left channel_map=mono"),
            QStringLiteral("module-remap-sink sink_name=earB master=probe channels=1 master_channel_map=front-right "
                           "channel_map=mono"),
            QStringLiteral("module-null-sink sink_name=earA rate=48000 channels=2"),
            QStringLiteral("module-null-sink sink_name=quiet rate=48000 channels=1"),
            QStringLiteral("module-remap-source source_name=micB master=quiet.monitor"),
        };
        QStringList arguments{QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                              QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=false"),
                              QStringLiteral("--log-target=stderr"), QStringLiteral("--log-level=0")};
        for (const QString& m : modules)
            arguments << QStringLiteral("-L") << m;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.path());
        server.setProcessEnvironment(env);
        server.start(pulse, arguments);
        if (!server.waitForStarted(5000) || !waitFor([&] { return QFile::exists(socket); }, 10000))
            return false;
        // Before anything touches Qt Multimedia: the clients, the rig and parec all use this server.
        qputenv("PULSE_SERVER", QByteArray("unix:") + socket.toUtf8());
        return waitFor([] { return !audioInputById("micA").isNull() && !audioOutputById("earB").isNull(); }, 10000);
    }

    ~ProbeServer()
    {
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(5000);
        }
    }

private:
    QTemporaryDir root;
    QProcess server;
};

// One event of a tap: when, and the frame's RMS or the packet's sequence.
struct Mark
{
    qint64 ms;
    double value;
};

struct Tap
{
    QMutex mutex;
    std::vector<Mark> marks;
    void add(double value)
    {
        const qint64 now = monotonicNowMs();
        QMutexLocker lock(&mutex);
        marks.push_back({now, value});
    }
    std::vector<Mark> copy()
    {
        QMutexLocker lock(&mutex);
        return marks;
    }
};

// A harmonic tone (150 Hz and its harmonics, like a held vowel) with a hard onset.
QByteArray burstSamples(qint64 sampleInBurst, int frames)
{
    QByteArray out(frames * 4, '\0');
    for (int i = 0; i < frames; ++i) {
        const double t = double(sampleInBurst + i) / Rate;
        double s = 0;
        for (int h = 1; h <= 12; ++h)
            s += std::sin(2 * std::numbers::pi * 150.0 * h * t) / h;
        const qint16 v = qint16(std::clamp(6000.0 * s, -32768.0, 32767.0));
        std::memcpy(out.data() + 4 * i, &v, 2);
        std::memcpy(out.data() + 4 * i + 2, &v, 2);
    }
    return out;
}

// First 1 ms block at or after `from` (in samples) whose RMS exceeds `threshold`, or -1.
qint64 onsetIn(const QByteArray& pcm, int channels, int channel, qint64 from, qint64 to, double threshold)
{
    const qint64 total = pcm.size() / (2 * channels);
    const int block = Rate / 1000;
    for (qint64 start = std::max<qint64>(0, from); start + block <= std::min(total, to); start += block) {
        double sum = 0;
        for (int i = 0; i < block; ++i) {
            qint16 s;
            std::memcpy(&s, pcm.constData() + 2 * ((start + i) * channels + channel), 2);
            sum += double(s) * s;
        }
        if (std::sqrt(sum / block) / 32768.0 > threshold)
            return start;
    }
    return -1;
}

// The first mark after `after` whose value exceeds `threshold`.
const Mark* firstLoud(const std::vector<Mark>& marks, qint64 after, double threshold)
{
    for (const Mark& m : marks)
        if (m.ms >= after && m.value > threshold)
            return &m;
    return nullptr;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double index = p * double(values.size() - 1);
    const size_t low = size_t(std::floor(index));
    const size_t high = std::min(values.size() - 1, low + 1);
    return values[low] + (values[high] - values[low]) * (index - double(low));
}

void BM_MouthToEar(benchmark::State& state)
{
    ProbeServer pulse;
    if (!pulse.start()) {
        state.SkipWithError("no private PulseAudio server");
        return;
    }
    FakeUdpServer server;
    if (!server.start()) {
        state.SkipWithError("fake server did not start");
        return;
    }
    QElapsedTimer clock;
    clock.start();

    // Low-latency streams into every null sink, so none idles with its long block.
    std::vector<std::unique_ptr<StereoFeeder>> keepers;
    for (const char* sink : {"probe", "earA", "quiet"}) {
        keepers.push_back(std::make_unique<StereoFeeder>(audioOutputById(sink), [](int frames) {
            return QByteArray(frames * 4, '\0');
        }));
        keepers.back()->start();
    }
    std::atomic<qint64> burstStart{-1};
    qint64 fed = 0;
    StereoFeeder mouth(audioOutputById("mouthA"), [&](int frames) {
        const qint64 start = burstStart.load();
        QByteArray out;
        if (start >= 0 && fed >= start && fed < start + Rate * BurstMs / 1000)
            out = burstSamples(fed - start, frames);
        else
            out = QByteArray(frames * 4, '\0');
        fed += frames;
        return out;
    });
    SourceRecorder probe(QStringLiteral("probe.monitor"), 2, clock);

    auto a = std::make_unique<Pellwick_Controller>(nullptr, true);
    auto b = std::make_unique<Pellwick_Controller>(nullptr, true);
    for (auto* c : {a.get(), b.get()})
        c->setServer(server.address(), server.port());
    emit a->ChangeMicRequest(audioInputById("micA"));
    emit a->ChangeHeadphRequest(audioOutputById("earA"));
    emit b->ChangeMicRequest(audioInputById("micB"));
    emit b->ChangeHeadphRequest(audioOutputById("earB"));

    Tap captured, sent, received, mixed;
    Audio_Manager* engineA = Access::audioManager(*a);
    Audio_Manager* engineB = Access::audioManager(*b);
    QObject::connect(engineA->captureResampler, &Audio_Resampler::Resampled_Ready, engineA->captureResampler,
                     [&](const QByteArray& frame) { captured.add(rmsOf(frame)); }, Qt::DirectConnection);
    QObject::connect(engineA, &Audio_Manager::Send_Gated_Audio_Packet, engineA,
                     [&](const QByteArray&, uint sequence, qulonglong) { sent.add(sequence); }, Qt::DirectConnection);
    QObject::connect(Access::udpWrapper(*b), &Udp_Wrapper::AudioReceived, Access::udpWrapper(*b),
                     [&](const QString&, const QByteArray&, uint sequence) { received.add(sequence); },
                     Qt::DirectConnection);
    QObject::connect(engineB->voiceHub, &Audio_Receiver_Hub::Mixed_Pcm_Ready, engineB->voiceHub,
                     [&](const QByteArray& pcm) { mixed.add(rmsOf(pcm)); }, Qt::DirectConnection);

    if (!mouth.start() || !probe.start()) {
        state.SkipWithError("rig devices did not open");
        return;
    }
    bool approved = false;
    QObject::connect(b.get(), &Pellwick_Controller::ConnectionApproved, [&] { approved = true; });
    a->onConnectionRequest(QStringLiteral("ann"));
    b->onConnectionRequest(QStringLiteral("bob"));
    if (!waitFor([&] { return approved && server.members.size() == 2; }, 10000)) {
        state.SkipWithError("clients did not connect");
        return;
    }
    pause(1500); // devices settle, the jitter buffers fill

    // What waits in B's receive chain for A: packets in the jitter buffer, frames in the mixer.
    std::vector<double> jitterDepth, mixerDepth;
    QTimer depthProbe;
    QObject::connect(&depthProbe, &QTimer::timeout, [&] {
        Audio_Receiver_Hub* hub = engineB->voiceHub;
        QMetaObject::invokeMethod(hub, [&, hub] {
            if (Audio_Jitter* jitter = hub->Jitter_Of(QStringLiteral("ann")))
                jitterDepth.push_back(jitter->Buffered_Packets());
            mixerDepth.push_back(hub->Mixer()->Queued_Frames(QStringLiteral("ann")));
        }, Qt::BlockingQueuedConnection);
    });
    depthProbe.start(37);

    for (auto _ : state) {
        for (int i = 0; i < Bursts; ++i) {
            // Starts on the feeder's next blocks, each burst at another phase of the 20 ms frames
            // (every device here runs on one clock, so equal spacing would hit one phase only).
            burstStart = fed + Rate / 50 + (i * 7 % 20) * (Rate / 1000);
            pause(PeriodMs);
        }
        pause(500);
    }

    // Mapping of recorded samples to the monotonic clock: the least-delayed chunk decides.
    const QByteArray pcm = probe.all();
    const qint64 totalSamples = pcm.size() / 4;

    std::vector<double> total, inputSide, captureToSend, network, jitterAndMix, outputSide;
    const std::vector<Mark> capturedMarks = captured.copy();
    const std::vector<Mark> sentMarks = sent.copy();
    const std::vector<Mark> receivedMarks = received.copy();
    const std::vector<Mark> mixedMarks = mixed.copy();
    const qint64 clockToMonotonic = monotonicNowMs() - clock.elapsed();
    const double recordingStartMs = probe.firstSampleMs() + double(clockToMonotonic);

    qint64 searchFrom = 0;
    while (true) {
        const qint64 mouthOnset = onsetIn(pcm, 2, 0, searchFrom, totalSamples, 0.02);
        if (mouthOnset < 0)
            break;
        const qint64 earOnset = onsetIn(pcm, 2, 1, mouthOnset, mouthOnset + Rate, 0.01);
        searchFrom = mouthOnset + Rate * (PeriodMs - 100) / 1000;
        if (earOnset < 0)
            continue;
        const double latencyMs = double(earOnset - mouthOnset) * 1000.0 / Rate;
        total.push_back(latencyMs);

        const qint64 mouthMs = qint64(std::llround(recordingStartMs + double(mouthOnset) * 1000.0 / Rate));
        const Mark* capture = firstLoud(capturedMarks, mouthMs - 30, 0.02);
        if (!capture)
            continue;
        const size_t frameIndex = size_t(capture - capturedMarks.data());
        if (frameIndex >= sentMarks.size())
            continue;
        const Mark& packet = sentMarks[frameIndex];
        const Mark* arrival = nullptr;
        for (const Mark& m : receivedMarks)
            if (m.value == packet.value && m.ms >= packet.ms - 5) {
                arrival = &m;
                break;
            }
        if (!arrival)
            continue;
        const Mark* mix = firstLoud(mixedMarks, arrival->ms, 0.01);
        if (!mix)
            continue;
        inputSide.push_back(double(capture->ms - mouthMs));
        captureToSend.push_back(double(packet.ms - capture->ms));
        network.push_back(double(arrival->ms - packet.ms));
        jitterAndMix.push_back(double(mix->ms - arrival->ms));
        outputSide.push_back(latencyMs - double(mix->ms - mouthMs));
    }

    depthProbe.stop();
    a.reset();
    b.reset();

    if (total.size() < 20) {
        state.SkipWithError(QStringLiteral("only %1 onsets measured").arg(total.size()).toUtf8().constData());
        return;
    }
    state.SetIterationTime(percentile(total, 0.5) / 1000.0);
    state.counters["onsets"] = double(total.size());
    state.counters["median_ms"] = percentile(total, 0.5);
    state.counters["p95_ms"] = percentile(total, 0.95);
    state.counters["min_ms"] = *std::min_element(total.begin(), total.end());
    state.counters["max_ms"] = *std::max_element(total.begin(), total.end());
    // Where the time goes (medians): microphone to the captured frame, encoding and the send
    // queue, loopback and the server, the jitter buffer with the mixer's tick, the player's sink
    // and the output device.
    state.counters["in_device_ms"] = percentile(inputSide, 0.5);
    state.counters["encode_send_ms"] = percentile(captureToSend, 0.5);
    state.counters["network_ms"] = percentile(network, 0.5);
    state.counters["jitter_mix_ms"] = percentile(jitterAndMix, 0.5);
    state.counters["out_device_ms"] = percentile(outputSide, 0.5);
    state.counters["jitter_packets"] = percentile(jitterDepth, 0.5);
    state.counters["mixer_frames"] = percentile(mixerDepth, 0.5);
}

BENCHMARK(BM_MouthToEar)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
