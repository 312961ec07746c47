// Per-frame cost of stream audio on the capture thread: the loopback layer cutting and mixing
// four tapped streams that deliver in uneven chunks, then the stereo Opus encode; against a bare
// libopus stereo encode of the very same mixed PCM. Goal: at most 0.5 ms per 20 ms frame and at
// most 1.3 times the bare encode.
#include "bench/bench_main.h"
#include "platform/loopback_audio.h"
#include "session/process_loopback.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr int Inputs = 4;
constexpr int Frames = 250; // five seconds, cycled
constexpr int Frame = platform::LoopbackFrameBytes;

// Per input, five seconds of game-like stereo sound: a few partials with vibrato and noise.
std::vector<QByteArray> sources;
// What the mixer makes of them, frame by frame: the bare encode's input.
std::vector<QByteArray> mixed;

QByteArray gameSound(int seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 300.0);
    QByteArray pcm(Frames * Frame, Qt::Uninitialized);
    auto* out = reinterpret_cast<qint16*>(pcm.data());
    const double base = 110.0 * (seed + 1);
    for (int i = 0; i < Frames * platform::LoopbackFrameSamples; ++i) {
        const double t = i / 48000.0;
        const double f = base * (1.0 + 0.01 * std::sin(2 * std::numbers::pi * 5 * t));
        double v = 0;
        for (int h = 1; h <= 4; ++h)
            v += 2000.0 / h * std::sin(2 * std::numbers::pi * f * h * t);
        out[2 * i] = qint16(std::clamp(std::lround(v + noise(rng)), -32768L, 32767L));
        out[2 * i + 1] = qint16(std::clamp(std::lround(0.8 * v + noise(rng)), -32768L, 32767L));
    }
    return pcm;
}

// The chunk sizes (bytes) in which input `k` delivers one 20 ms slice: 10 ms periods of various
// phases, as monitor streams do.
std::vector<int> chunksOf(int k)
{
    const int split = (k * 997 % (Frame / 4)) * 4;
    return split == 0 ? std::vector<int>{Frame} : std::vector<int>{split, Frame - split};
}

struct Loopback
{
    platform::LoopbackMixer mixer;
    std::vector<int> ids;
    qint64 frame = 0;
    QByteArray out;

    Loopback()
    {
        for (int k = 0; k < Inputs; ++k)
            ids.push_back(mixer.addInput());
        mixer.start(0);
        out.reserve(4 * Frame);
    }
    // Delivers one 20 ms slice of every input and cuts the frame that is due.
    const QByteArray& next()
    {
        const int slice = int(frame % Frames);
        for (int k = 0; k < Inputs; ++k) {
            const char* data = sources[size_t(k)].constData() + qsizetype(slice) * Frame;
            for (const int bytes : chunksOf(k)) {
                mixer.push(ids[size_t(k)], data, bytes);
                data += bytes;
            }
        }
        ++frame;
        out.resize(0);
        bool skipped = false;
        mixer.cut((frame + 1) * 20, out, skipped);
        return out;
    }
};

void prepare()
{
    for (int k = 0; k < Inputs; ++k)
        sources.push_back(gameSound(k));
    Loopback loopback;
    for (int f = 0; f < Frames; ++f)
        mixed.push_back(loopback.next());
}

void BM_LoopbackMixAndEncode(benchmark::State& state)
{
    Loopback loopback;
    StreamAudioEncoder encoder;
    if (!encoder.open()) {
        state.SkipWithError("encoder");
        return;
    }
    unsigned char packet[StreamAudioEncoder::MaxPacketBytes];
    for (auto _ : state) {
        const QByteArray& frame = loopback.next();
        benchmark::DoNotOptimize(encoder.encode(frame.constData(), packet));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackMixAndEncode)->Unit(benchmark::kMicrosecond);

void BM_BareOpusStereoEncode(benchmark::State& state)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96000));
    opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));
    unsigned char packet[1000];
    size_t f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(opus_encode(encoder, reinterpret_cast<const opus_int16*>(mixed[f].constData()),
                                             platform::LoopbackFrameSamples, packet, sizeof packet));
        f = (f + 1) % mixed.size();
    }
    opus_encoder_destroy(encoder);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOpusStereoEncode)->Unit(benchmark::kMicrosecond);

// The layer's part alone: delivery of four streams and the cut.
void BM_LoopbackMixOnly(benchmark::State& state)
{
    Loopback loopback;
    for (auto _ : state)
        benchmark::DoNotOptimize(loopback.next().constData());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackMixOnly)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv, prepare);
}
