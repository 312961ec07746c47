// A steady stream of 20 ms frames through the output player on a private audio server of its own
// (PulseAudio, or PipeWire when QUORLANE_AUDIO_SERVER=pipewire), after two seconds to settle.
// Counted: the underruns the server reports, the silence the player's ring hands out because it
// ran dry, the audio lost because it did not fit, and the sinks recreated by the watchdog. Goal:
// all of them 0. Measured at every write: what waits ahead of the frame in the ring and in the
// server's buffer, i.e. the latency the player adds; its bound is 100 ms.
#include "audio/audio_player_v2.h"
#include "audio/audio_resampler.h"
#include "audio/playback_ring.h"
#include "audio/voice_pcm_format.h"
#include "bench/bench_main.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_signals.h"
#include "tests/support/voice_rig.h"

#include <QAudioSink>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

using namespace testsupport;

namespace {

constexpr int SettleMs = 2000;

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(std::lround(p * double(values.size() - 1)))];
}

// The player's open sink and the ring it pulls from; found again when the watchdog replaced them.
struct OpenSink
{
    QPointer<QAudioSink> sink;
    QPointer<PlaybackRing> ring;
    std::atomic<int> underruns{0};
    int sinks = 0;

    bool find(Audio_Player_V2& player)
    {
        if (sink && ring && sink->state() != QAudio::StoppedState)
            return true;
        sink = nullptr;
        ring = nullptr;
        for (QAudioSink* candidate : player.findChildren<QAudioSink*>(Qt::FindDirectChildrenOnly))
            if (candidate->state() != QAudio::StoppedState)
                sink = candidate;
        if (!sink || !(ring = sink->findChild<PlaybackRing*>()))
            return false;
        ++sinks;
        // The server's underflow reaches the sink on the audio server's thread.
        QObject::connect(sink, &QAudioSink::stateChanged, sink, [this](QAudio::State state) {
            if (state == QAudio::IdleState)
                underruns.fetch_add(1);
        }, Qt::DirectConnection);
        return true;
    }
};

void BM_SteadyStream(benchmark::State& state)
{
    PrivatePulse server;
    if (!server.start()) {
        state.SkipWithError("no private audio server");
        return;
    }
    QAudioDevice speaker;
    if (!QTest::qWaitFor([&] { return !(speaker = audioOutputById("vsink")).isNull(); }, 10000)) {
        state.SkipWithError("no test speaker");
        return;
    }
    const int seconds = int(state.range(0));

    OpenSink open;
    Audio_Player_V2 player;
    player.Set_Output_Device(speaker);
    Audio_Resampler converter(voicePcmFormat(), player.Playback_Format());
    QObject::connect(&converter, &Audio_Resampler::Resampled_Ready, &player, &Audio_Player_V2::onAudioPacketReceived);
    QObject::connect(&player, &Audio_Player_V2::Audio_Format_Changed, &converter, &Audio_Resampler::onAudioFormatChanged);
    player.Start_Playback();
    if (!player.Is_Sink_Active() || !open.find(player)) {
        state.SkipWithError("the player did not open its sink");
        return;
    }
    const QAudioFormat format = player.Playback_Format();
    const double bytesPerMs = double(format.bytesForDuration(1000));

    QElapsedTimer clock;
    clock.start();
    bool measuring = false;
    qint64 sample = 0;
    qint64 fedBytes = 0;
    qint64 pulledFrom = 0;
    qint64 silenceFrom = 0;
    qint64 queuedFrom = 0;
    int underrunsFrom = 0;
    std::vector<double> addedMs;
    std::vector<double> serverMs;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
        if (!open.find(player))
            return;
        if (!measuring && clock.elapsed() >= SettleMs) {
            measuring = true;
            pulledFrom = open.ring->pulled() - open.ring->silencePulled();
            silenceFrom = open.ring->silencePulled();
            queuedFrom = open.ring->queued();
            underrunsFrom = open.underruns.load();
        }
        const QByteArray frame = sinePcm(440, 8000, 960, sample);
        sample += 960;
        if (measuring) {
            const qint64 inServer = open.sink->bufferSize() - open.sink->bytesFree();
            addedMs.push_back(double(open.ring->queued() + inServer) / bytesPerMs);
            serverMs.push_back(double(inServer) / bytesPerMs);
            fedBytes += format.bytesForDuration(20000);
        }
        converter.Resample(frame);
    });

    for (auto _ : state) {
        tick.start(20);
        QTest::qWait(SettleMs + seconds * 1000);
        tick.stop();
    }
    if (!open.find(player) || open.sinks != 1) {
        state.SkipWithError("the watchdog recreated the sink");
        return;
    }
    const qint64 played = open.ring->pulled() - open.ring->silencePulled() - pulledFrom;
    const qint64 lost = fedBytes - played - (open.ring->queued() - queuedFrom);
    state.counters["server_buffer_ms"] = double(open.sink->bufferSize()) / bytesPerMs;
    state.counters["ring_ms"] = double(open.ring->capacity()) / bytesPerMs;
    state.counters["underruns"] = double(open.underruns.load() - underrunsFrom);
    state.counters["silence_ms"] = double(open.ring->silencePulled() - silenceFrom) / bytesPerMs;
    state.counters["lost_ms"] = double(std::max<qint64>(0, lost)) / bytesPerMs;
    state.counters["added_median_ms"] = percentile(addedMs, 0.5);
    state.counters["added_p99_ms"] = percentile(addedMs, 0.99);
    state.counters["added_max_ms"] = addedMs.empty() ? 0 : *std::max_element(addedMs.begin(), addedMs.end());
    state.counters["server_min_ms"] = serverMs.empty() ? 0 : *std::min_element(serverMs.begin(), serverMs.end());
    player.Stop_Playback();
}

BENCHMARK(BM_SteadyStream)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
