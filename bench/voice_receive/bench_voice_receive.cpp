// Cost of the voice receive chain per 20 ms tick, and the hub's overhead over bare Opus decoding.
#include "audio/audio_encoder.h"
#include "audio/audio_pcm_mixer.h"
#include "audio/audio_receiver_hub.h"
#include "audio/voice_pcm_format.h"
#include "bench/bench_main.h"

#include <benchmark/benchmark.h>


#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

constexpr int StreamFrames = 500;

// Ten seconds of a vowel-like voice at the default bit rate, encoded once for all benchmarks.
const QList<QByteArray>& speechPackets()
{
    static const QList<QByteArray> packets = [] {
        QList<QByteArray> out;
        Audio_Encoder encoder(voicePcmFormat());
        QObject::connect(&encoder, &Audio_Encoder::Encoded_Ready, [&out](const QByteArray& p) { out << p; });
        QByteArray pcm(1920, Qt::Uninitialized);
        auto* s = reinterpret_cast<qint16*>(pcm.data());
        for (int frame = 0; frame < StreamFrames; ++frame) {
            for (int i = 0; i < 960; ++i) {
                const double t = (frame * 960 + i) / 48000.0;
                const double phase = 2 * std::numbers::pi * 140.0 * t - 6.0 * std::cos(2 * std::numbers::pi * 3.0 * t);
                double v = 0;
                for (int h = 1; h <= 12; ++h)
                    v += std::sin(h * phase) / h;
                s[i] = qint16(4000.0 * v * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4.0 * t)));
            }
            encoder.Encode(pcm);
        }
        return out;
    }();
    return packets;
}

// A hub on fake clocks with `senders` senders, each four packets ahead of playout.
struct HubRig
{
    qint64 now = 0;
    qint64 wall = 1700000000000;
    Audio_Receiver_Hub hub{voicePcmFormat()};
    QStringList ids;
    quint32 nextSequence = 0;
    qint64 mixedFrames = 0;

    explicit HubRig(int senders)
    {
        hub.setClocks([this] { return now; }, [this] { return wall; });
        QObject::connect(&hub, &Audio_Receiver_Hub::Mixed_Pcm_Ready, &hub, [this](const QByteArray&) { ++mixedFrames; });
        for (int i = 0; i < senders; ++i)
            ids << QStringLiteral("member-%1").arg(i);
        for (int k = 0; k < 4; ++k)
            arrive();
    }
    void arrive()
    {
        const QByteArray& packet = speechPackets().at(int(nextSequence % StreamFrames));
        for (const QString& id : std::as_const(ids))
            hub.Add_Packet(id, packet, nextSequence);
        ++nextSequence;
    }
    // One frame period: every sender's next packet arrives, then the playout and mix tick.
    void frame()
    {
        now += 20;
        wall += 20;
        arrive();
        hub.Tick();
    }
};

void BM_ReceiveTick(benchmark::State& state)
{
    HubRig rig(int(state.range(0)));
    for (auto _ : state)
        rig.frame();
    if (rig.mixedFrames != qint64(state.iterations()))
        state.SkipWithError("the hub did not mix one frame per tick");
    state.SetLabel("arrival + jitter release + decode + mix");
    state.counters["senders"] = double(state.range(0));
}
BENCHMARK(BM_ReceiveTick)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_BareOpusDecode(benchmark::State& state)
{
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    QByteArray pcm(5760 * 2, Qt::Uninitialized);
    int index = 0;
    for (auto _ : state) {
        const QByteArray& packet = speechPackets().at(index);
        index = (index + 1) % StreamFrames;
        benchmark::DoNotOptimize(opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.constData()),
                                             opus_int32(packet.size()), reinterpret_cast<opus_int16*>(pcm.data()), 5760, 0));
    }
    opus_decoder_destroy(decoder);
}
BENCHMARK(BM_BareOpusDecode)->Unit(benchmark::kMicrosecond);

// Both paths over the same packets in one loop, timed separately, so the ratio comes from the
// same run and the same machine state. The hub side includes arrival, jitter release and mix.
void BM_HubVersusBareDecode(benchmark::State& state)
{
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    QByteArray pcm(5760 * 2, Qt::Uninitialized);
    HubRig rig(1);
    int index = 0;
    double bareNs = 0, hubNs = 0;
    using clock = std::chrono::steady_clock;
    bool bareFirst = true;
    auto bare = [&](const QByteArray& packet) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.constData()),
                                             opus_int32(packet.size()), reinterpret_cast<opus_int16*>(pcm.data()), 5760, 0));
        bareNs += std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    };
    auto throughHub = [&] {
        const auto t0 = clock::now();
        rig.frame();
        hubNs += std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    };
    for (auto _ : state) {
        const QByteArray& packet = speechPackets().at(index);
        index = (index + 1) % StreamFrames;
        // Alternate the order so neither side always runs on the other's warm caches.
        if (bareFirst) {
            bare(packet);
            throughHub();
        } else {
            throughHub();
            bare(packet);
        }
        bareFirst = !bareFirst;
    }
    opus_decoder_destroy(decoder);
    state.counters["bare_us"] = bareNs / 1000.0 / double(state.iterations());
    state.counters["hub_us"] = hubNs / 1000.0 / double(state.iterations());
    state.counters["hub_over_bare"] = bareNs > 0 ? hubNs / bareNs : 0.0;
}
BENCHMARK(BM_HubVersusBareDecode)->Unit(benchmark::kMicrosecond);

// The mixer's part of a tick alone, decoding left out: every sender's decoded frame arrives (a
// quarter of them at a gain other than 1), then the mix. Shows what the tick itself costs.
void BM_MixTick(benchmark::State& state)
{
    const int senders = int(state.range(0));
    Audio_Pcm_Mixer mixer;
    QByteArray frame(1920, Qt::Uninitialized);
    for (int i = 0; i < 960; ++i) {
        const qint16 s = qint16(3000.0 * std::sin(2 * std::numbers::pi * 220.0 * i / 48000.0));
        std::memcpy(frame.data() + 2 * i, &s, 2);
    }
    QStringList ids;
    for (int i = 0; i < senders; ++i) {
        ids << QStringLiteral("member-%1").arg(i);
        if (i % 4 == 3)
            mixer.Set_Sender_Gain(ids.last(), 0.5f);
    }
    qint64 mixedBytes = 0;
    QObject::connect(&mixer, &Audio_Pcm_Mixer::Mixed_Ready, [&mixedBytes](const QByteArray& pcm) { mixedBytes += pcm.size(); });
    for (auto _ : state) {
        for (const QString& id : std::as_const(ids))
            mixer.Push_Frame(id, frame);
        mixer.on_Tick();
    }
    benchmark::DoNotOptimize(mixedBytes);
    state.counters["senders"] = double(senders);
}
BENCHMARK(BM_MixTick)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv, [] { speechPackets(); });
}
