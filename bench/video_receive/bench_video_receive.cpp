// Cost of watching a 1080p stream per frame: reassembly, decoding and conversion through the
// receive handler; the decoder front against a bare libavcodec and libswscale loop on the same
// frames.
#include "bench/bench_main.h"
#include "video/video_codec.h"
#include "video/video_handler.h"
#include "video/video_packets.h"

#include "tests/support/video_pattern.h"

#include <QRandomGenerator>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstring>

namespace {

constexpr int ClipFrames = 60; // two seconds at 30 fps, a key frame each second
const QSize FullHd(1920, 1080);

// The test pattern with a patch of fresh noise, which no prediction can save: together about
// 10 Mbit/s at 30 fps, a busy 1080p screen rather than a still one.
QImage busyPicture(quint32 n)
{
    QImage picture = testsupport::renderPattern(FullHd, n);
    QRandomGenerator random(n);
    for (int y = 400; y < 580; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 800; x < 1120; ++x)
            line[x] = random.generate() | 0xff000000u;
    }
    return picture;
}

// The stream as the project's own encoder makes it, encoded once for all benchmarks.
const QList<EncodedVideoFrame>& clip()
{
    static const QList<EncodedVideoFrame> frames = [] {
        QList<EncodedVideoFrame> out;
        VideoEncoder encoder;
        if (!encoder.open(FullHd, 30, 20, {QStringLiteral("libx264")}, 1, false, 0, nullptr, true))
            return out;
        for (int i = 0; i < ClipFrames; ++i) {
            EncodedVideoFrame frame;
            if (encoder.encode(busyPicture(quint32(i)), frame, false, i * 33) &&
                !frame.data.isEmpty())
                out << frame;
        }
        return out;
    }();
    return frames;
}

qint64 clipBytes()
{
    qint64 bytes = 0;
    for (const EncodedVideoFrame& f : clip())
        bytes += f.data.size();
    return bytes;
}

// libavcodec's H.264 decoder and one cached scaler into one reused RGB32 buffer, configured as
// the front configures them: the least any decoder of these frames has to do.
class BareDecoder
{
public:
    BareDecoder()
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context = avcodec_alloc_context3(codec);
        context->thread_count = 2;
        context->thread_type = FF_THREAD_SLICE;
        avcodec_open2(context, codec, nullptr);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
    }
    ~BareDecoder()
    {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
    bool decode(const QByteArray& data)
    {
        packet->data = reinterpret_cast<uint8_t*>(const_cast<char*>(data.constData()));
        packet->size = int(data.size());
        if (avcodec_send_packet(context, packet) < 0)
            return false;
        bool got = false;
        while (avcodec_receive_frame(context, frame) == 0) {
            scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                          frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr,
                                          nullptr, nullptr);
            if (output.size() != QSize(frame->width, frame->height))
                output = QImage(frame->width, frame->height, QImage::Format_RGB32);
            uint8_t* planes[4] = {output.bits(), nullptr, nullptr, nullptr};
            const int strides[4] = {int(output.bytesPerLine()), 0, 0, 0};
            got = sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides) > 0;
            av_frame_unref(frame);
        }
        return got;
    }

private:
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    QImage output;
};

void BM_ReceiveFrame1080p(benchmark::State& state)
{
    const auto& frames = clip();
    if (frames.size() != ClipFrames) {
        state.SkipWithError("the clip could not be encoded");
        return;
    }
    QList<QList<VideoFragment>> fragments;
    for (const EncodedVideoFrame& f : frames)
        fragments << VideoPacketizer::split(f, 800);

    qint64 now = 0;
    Video_Handler handler;
    handler.setClock([&now] { return now; });
    handler.startProcessing();
    qint64 decoded = 0;
    QObject::connect(&handler, &Video_Handler::frameReady, [&decoded](const QImage&, qlonglong, int) { ++decoded; });
    quint32 id = 0;
    for (auto _ : state) {
        const int index = int(id % ClipFrames);
        for (const VideoFragment& f : fragments[index])
            handler.processVideoPacket(f.data, id, f.fragmentIndex, f.totalFragments, f.isKeyFragment, now);
        ++id;
        now += 33;
    }
    if (decoded != qint64(state.iterations()))
        state.SkipWithError("not every frame was decoded");
    state.SetLabel("fragments in, picture out: reassembly + reorder + decode + RGB conversion");
    state.SetItemsProcessed(state.iterations());
    state.counters["kB_per_frame"] = double(clipBytes()) / ClipFrames / 1000.0;
}
BENCHMARK(BM_ReceiveFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecoderFront1080p(benchmark::State& state)
{
    const auto& frames = clip();
    VideoDecoder decoder;
    QImage image;
    int index = 0;
    for (auto _ : state) {
        if (!decoder.decode(frames[index].data, image))
            state.SkipWithError("decode failed");
        index = (index + 1) % ClipFrames;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecoderFront1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareDecode1080p(benchmark::State& state)
{
    const auto& frames = clip();
    BareDecoder bare;
    int index = 0;
    for (auto _ : state) {
        if (!bare.decode(frames[index].data))
            state.SkipWithError("decode failed");
        index = (index + 1) % ClipFrames;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareDecode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both over the same frames in one loop, timed separately and in alternating order, so the
// ratio comes from one run under one machine state.
void BM_FrontVersusBare1080p(benchmark::State& state)
{
    const auto& frames = clip();
    VideoDecoder decoder;
    BareDecoder bare;
    QImage image;
    int index = 0;
    bool bareFirst = true;
    double frontNs = 0, bareNs = 0;
    using clock = std::chrono::steady_clock;
    auto timeFront = [&](const QByteArray& data) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(decoder.decode(data, image));
        frontNs += std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    };
    auto timeBare = [&](const QByteArray& data) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(bare.decode(data));
        bareNs += std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    };
    for (auto _ : state) {
        const QByteArray& data = frames[index].data;
        index = (index + 1) % ClipFrames;
        if (bareFirst) {
            timeBare(data);
            timeFront(data);
        } else {
            timeFront(data);
            timeBare(data);
        }
        bareFirst = !bareFirst;
    }
    state.counters["front_ms"] = frontNs / 1e6 / double(state.iterations());
    state.counters["bare_ms"] = bareNs / 1e6 / double(state.iterations());
    state.counters["front_over_bare"] = bareNs > 0 ? frontNs / bareNs : 0.0;
}
BENCHMARK(BM_FrontVersusBare1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv, [] { clip(); });
}
