// Per-frame cost of the microphone path, stage by stage and as a whole, on one 20 ms frame of
// 48 kHz mono voice in noise. Goal: the whole chain within 0.6 ms per frame on one core.
#include "audio/audio_agc.h"
#include "audio/audio_echo.h"
#include "audio/audio_encoder.h"
#include "audio/audio_noise_suppressor.h"
#include "audio/audio_resampler.h"
#include "audio/audio_serializer.h"
#include "audio/far_end_queue.h"
#include "audio/audio_transmission.h"
#include "audio/rnnoise/rnnoise_denoiser.h"
#include "audio/transmit_gate.h"
#include "audio/voice_pcm_format.h"
#include "bench/bench_main.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>


#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace {

// Feeds two seconds of generated voice through the stages of the capture path, timing each alone
// and then the connected chain. The input is built before the timed loop and replayed by index, so
// generating it costs nothing in the results. Stages that answer by signal mostly go through
// `runStage`, while those that return a value or need a second input have loops of their own. The
// gate takes its time from a counter that the loop must advance by 20 before handing over each
// frame.
constexpr int Frames = 100; // two seconds, cycled

// Rounds first and clamps while the value is still a long, because narrowing straight to 16 bits
// would not saturate: 40000.4 becomes 40000, then 32767.
qint16 clip(double v)
{
    return qint16(std::clamp(std::lround(v), -32768L, 32767L));
}

// Voice-like harmonics with a syllable envelope in steady noise, `channels` interleaved.
std::vector<QByteArray> voiceInNoise(int rate, int channels, unsigned seed = 1)
{
    // The seed drives only the noise. Two calls with different seeds carry the same harmonics and
    // envelope under different noise.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 500.0);
    // A fiftieth of a second: 960 samples at 48000 Hz, 882 at 44100 Hz.
    const int samples = rate / 50;
    std::vector<QByteArray> frames;
    // Counts on across frames, so the waveform has no jump at a frame boundary. The replay wraps
    // without one in the voice too: two seconds hold 280 whole cycles of 140 Hz and 6 of the 3 Hz
    // envelope.
    long n = 0;
    for (int f = 0; f < Frames; ++f) {
        QByteArray frame(samples * channels * 2, Qt::Uninitialized);
        for (int i = 0; i < samples; ++i, ++n) {
            const double t = double(n) / rate;
            double voice = 0;
            for (int h = 1; h <= 12; ++h)
                voice += std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
            // The envelope swings between 0 and 1 three times a second, so the voice fades out
            // completely at its low points and leaves the noise alone.
            voice *= 5000.0 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t));
            // Every channel gets this same sample, which makes stereo input two identical
            // channels.
            const qint16 s = clip(voice + noise(rng));
            for (int c = 0; c < channels; ++c)
                std::memcpy(frame.data() + 2 * (i * channels + c), &s, 2);
        }
        frames.push_back(frame);
    }
    return frames;
}

// Cycles the frames through `feed`, keeping what `signal` emits from being optimised away.
template <typename Object, typename Signal, typename Feed>
void runStage(benchmark::State& state, Object& object, Signal signal, const std::vector<QByteArray>& input, Feed feed)
{
    qsizetype bytes = 0;
    // The connection captures a local by reference and is not undone here, so `object` must not
    // emit `signal` once this function has returned.
    QObject::connect(&object, signal, [&](const QByteArray& out) { bytes += out.size(); });
    size_t i = 0;
    for (auto _ : state)
        feed(input[i++ % input.size()]);
    benchmark::DoNotOptimize(bytes);
}

const std::vector<QByteArray>& voiceFrames()
{
    // Built on the first call and shared afterwards. Callers fetch it before their timed loop,
    // which keeps generation out of the measurement even when a benchmark function is run several
    // times.
    static const std::vector<QByteArray> frames = voiceInNoise(48000, 1);
    return frames;
}

void BM_Resample(benchmark::State& state)
{
    // A typical device format (44.1 kHz stereo) into the voice frame.
    const auto input = voiceInNoise(44100, 2);
    Audio_Resampler resampler(voicePcmFormat(2, 44100), voicePcmFormat(1));
    runStage(state, resampler, &Audio_Resampler::Resampled_Ready, input,
             [&](const QByteArray& frame) { resampler.Resample(frame); });
}
BENCHMARK(BM_Resample);

void BM_Echo(benchmark::State& state)
{
    const auto& input = voiceFrames();
    // Seed 9 gives the far end other noise than the captured frames, while its voice part is
    // identical to theirs.
    const auto far = voiceInNoise(48000, 1, 9);
    AudioEcho echo;
    echo.setEnabled(true);
    size_t i = 0;
    for (auto _ : state) {
        // Heard as the capture side asks for it, so each captured frame meets a far end.
        echo.playback(far[i % Frames], FarEndQueue::LeadMs);
        benchmark::DoNotOptimize(echo.process(input[i % Frames]));
        ++i;
    }
}
BENCHMARK(BM_Echo);

void BM_Suppressor(benchmark::State& state)
{
    const auto& input = voiceFrames();
    Audio_NoiseSuppressor suppressor;
    suppressor.SetMode(int(state.range(0)));
    runStage(state, suppressor, &Audio_NoiseSuppressor::Processed, input,
             [&](const QByteArray& frame) { suppressor.Process(frame); });
}
BENCHMARK(BM_Suppressor)->Arg(2)->Arg(1)->ArgName("mode");

// RNNoise alone: the two 480-sample calls of one frame.
void BM_RnnoiseModel(benchmark::State& state)
{
    auto denoiser = RnnoiseDenoiser::create();
    std::array<float, 480> in{}, out{};
    const auto& input = voiceFrames();
    size_t i = 0;
    float p = 0;
    for (auto _ : state) {
        const auto* s = reinterpret_cast<const qint16*>(input[i++ % Frames].constData());
        for (int half = 0; half < 2; ++half) {
            // Samples become floats without scaling, so 12000 stays 12000.0 rather than a fraction
            // of 1. The second half reads samples 480 to 959.
            for (int k = 0; k < 480; ++k)
                in[k] = s[half * 480 + k];
            p += denoiser->processFrame(in, out);
        }
    }
    benchmark::DoNotOptimize(p);
}
BENCHMARK(BM_RnnoiseModel);

void BM_Agc(benchmark::State& state)
{
    const auto& input = voiceFrames();
    Audio_Agc agc;
    runStage(state, agc, &Audio_Agc::Processed, input, [&](const QByteArray& frame) { agc.Process(frame); });
}
BENCHMARK(BM_Agc);

// An open gate in voice activation on a clock the benchmark advances by 20 ms per frame.
struct OpenGate
{
    std::shared_ptr<AudioGate> gate = std::make_shared<AudioGate>();
    AudioTransmission transmission;
    qint64 now = 0;
    // Must stay the last member: its constructor receives `transmission` and `gate`, which have to
    // exist by then. Its clock captures `this`, so an `OpenGate` must stay where it was built.
    TransmitGate transmit;

    explicit OpenGate(Audio_Encoder* encoder) : transmit(transmission, gate, encoder, [this] { return now; })
    {
        gate->captureOpen = true;
        transmission.gate = gate;
        transmission.gatingEnabled = true;
    }
};

// The gate decision and reports without the encoder.
void BM_Gate(benchmark::State& state)
{
    const auto& input = voiceFrames();
    OpenGate g(nullptr);
    size_t i = 0;
    for (auto _ : state) {
        // Moves the clock before the frame goes in, so the first frame is seen at 20 and each
        // later one exactly 20 after the last, however fast the loop runs.
        g.now += 20;
        g.transmit.onProcessedFrame(input[i++ % Frames]);
    }
}
BENCHMARK(BM_Gate);

void BM_OpusThroughEncoder(benchmark::State& state)
{
    const auto& input = voiceFrames();
    Audio_Encoder encoder(voicePcmFormat(1));
    qsizetype bytes = 0;
    QObject::connect(&encoder, &Audio_Encoder::Encoded_Ready, [&](const QByteArray& p) { bytes += p.size(); });
    size_t i = 0;
    for (auto _ : state)
        encoder.Encode(input[i++ % Frames]);
    // Divides the total by the iterations, giving the mean packet size. `BM_OpusBare` reports the
    // same counter, so the two can be compared on size as well as time.
    state.counters["bytes/frame"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpusThroughEncoder);

// The same settings straight on libopus, for the wrapper's overhead.
void BM_OpusBare(benchmark::State& state)
{
    const auto& input = voiceFrames();
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    // At 32000 bit/s a 20 ms frame averages 640 bits, or 80 bytes, which gives the scale for the
    // bytes/frame counter.
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(5));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(1));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
    opus_encoder_ctl(enc, OPUS_SET_DTX(1));
    unsigned char packet[4000];
    qsizetype bytes = 0;
    size_t i = 0;
    for (auto _ : state) {
        const auto* pcm = reinterpret_cast<const opus_int16*>(input[i++ % Frames].constData());
        // 960 samples are one 20 ms frame at 48 kHz. The last argument limits a packet to 900
        // bytes, well inside the buffer.
        const int n = opus_encode(enc, pcm, 960, packet, 900);
        // Negative results are error codes and add nothing to the total. Building the `QByteArray`
        // puts an allocation and a copy of the packet inside the timed loop.
        if (n > 0)
            bytes += QByteArray(reinterpret_cast<const char*>(packet), n).size();
    }
    opus_encoder_destroy(enc);
    state.counters["bytes/frame"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpusBare);

// Device frame to stamped packet, wired as the voice engine wires its capture thread; with
// echo cancellation on and (its default) off.
void BM_WholeChain(benchmark::State& state)
{
    const auto input = voiceInNoise(44100, 2);
    const auto far = voiceInNoise(48000, 1, 9);
    Audio_Resampler resampler(voicePcmFormat(2, 44100), voicePcmFormat(1));
    AudioEcho echo;
    echo.setEnabled(state.range(0) != 0);
    Audio_NoiseSuppressor suppressor;
    Audio_Agc agc;
    Audio_Encoder encoder(voicePcmFormat(1));
    Audio_Serializer serializer;
    // Declared after `encoder`, whose address it takes. Nothing below calls `Encode`; the gate
    // holds the only link from processed frames to the encoder.
    OpenGate g(&encoder);
    TransmitGate& transmit = g.transmit;
    transmit.setSuppressor(&suppressor);

    QObject::connect(&resampler, &Audio_Resampler::Resampled_Ready, [&](const QByteArray& frame) {
        // An empty result means there is no frame to pass on, so the later stages are not run for
        // it.
        const QByteArray cleaned = echo.process(frame);
        if (!cleaned.isEmpty())
            suppressor.Process(cleaned);
    });
    QObject::connect(&suppressor, &Audio_NoiseSuppressor::SpeechProbability, &agc, &Audio_Agc::SetSpeechProbability);
    // Connected after the AGC's slot for the same signal. Qt calls direct slots in connection
    // order, so the AGC has each probability before the gate does.
    QObject::connect(&suppressor, &Audio_NoiseSuppressor::SpeechProbability, &transmit, &TransmitGate::onSpeechProbability);
    QObject::connect(&suppressor, &Audio_NoiseSuppressor::Processed, &agc, &Audio_Agc::Process);
    QObject::connect(&agc, &Audio_Agc::Processed, &transmit, &TransmitGate::onProcessedFrame);
    QObject::connect(&encoder, &Audio_Encoder::Encoded_Ready, &serializer, &Audio_Serializer::Pack);
    // Closes the loop: the packet made from the gate's own frame returns to the gate to be
    // stamped, and leaves through `Send_Gated_Audio_Packet`.
    QObject::connect(&serializer, &Audio_Serializer::Packet_Serialized, &transmit, &TransmitGate::stampPacket,
                     Qt::DirectConnection);
    qint64 packets = 0;
    QObject::connect(&transmit, &TransmitGate::Send_Gated_Audio_Packet, [&](const QByteArray&, uint, qulonglong t) {
        // Counts only packets whose last argument is nonzero, so packets/frame can fall below the
        // number of signals emitted.
        packets += t != 0;
    });

    size_t i = 0;
    for (auto _ : state) {
        g.now += 20;
        // The far end goes in before `Resample`, because `echo.process` runs from the resampler's
        // signal. This call is made with echo cancellation off as well, so its cost is part of
        // both variants.
        echo.playback(far[i % Frames], FarEndQueue::LeadMs);
        resampler.Resample(input[i % Frames]);
        ++i;
    }
    state.counters["packets/frame"] = benchmark::Counter(double(packets), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WholeChain)->Arg(1)->Arg(0)->ArgName("echo");

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
