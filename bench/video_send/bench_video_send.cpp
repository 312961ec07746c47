// Sending one's own 1080p screen: what each stage costs per frame (grab, conversion, encode,
// split), the real capturer at 30 fps, and the encoder front against a bare libavcodec libx264
// loop with the same options and conversion on the same frames. Needs an X display (scripts/bench
// starts one): the pattern helper fills the screen.
#include "bench/bench_main.h"
#include "tests/support/pattern_window_process.h"
#include "video/scaler_destination.h"
#include "video/screen_capturer.h"
#include "video/video_codec.h"
#include "video/video_packets.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// Times the sending of a 1080p screen in three ways: stage by stage on live grabs, as the rate the
// real capturer reaches, and as a ratio between the encoder front and a plain libavcodec loop on
// stored grabs. A helper window covering the screen supplies moving content for all of them. main
// first checks the display, then starts that window and then stores the grabs, an order that
// matters because the grabs show whatever is on the screen at that moment. Most of these
// benchmarks time themselves by hand, so that setup and event handling stay out of the result.
const QSize FullHd(1920, 1080);
constexpr int Fps = 30;
constexpr int Crf = 20;
constexpr int FrameSetSize = 60;

// Null until main's preparation step creates it; it is then kept, so the pattern goes on moving
// through all benchmarks.
std::unique_ptr<testsupport::PatternWindowProcess> helper;

QScreen* screen()
{
    return QGuiApplication::primaryScreen();
}

QImage grab()
{
    // Window 0 is the whole screen. Turning the pixmap into an image is part of the cost of a
    // grab, since the encoder needs the pixels in memory.
    return screen()->grabWindow(0).toImage();
}

// Two seconds of the moving pattern as the screen grab delivers it.
const QList<QImage>& frameSet()
{
    static QList<QImage> frames;
    // Filled on the first call and handed out unchanged afterwards, so that each pass encodes the
    // same pictures.
    if (frames.isEmpty()) {
        for (int i = 0; i < FrameSetSize; ++i) {
            QElapsedTimer wait;
            wait.start();
            // Waits 33 ms between grabs, so the pattern has time to move on; 60 grabs take about
            // two seconds. Events are handled meanwhile, in turns of at most 5 ms.
            while (wait.elapsed() < 1000 / Fps)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            frames.append(grab());
        }
    }
    return frames;
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// libx264 through libavcodec exactly as the FFmpeg backend sets it up for 1080p, without the
// front and its checks.
class BareEncoder
{
public:
    BareEncoder()
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        context = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        context->width = FullHd.width();
        context->height = FullHd.height();
        context->pix_fmt = AV_PIX_FMT_YUV420P;
        // One tick is one frame, which is why encode() raises pts by one per picture.
        context->time_base = AVRational{1, Fps};
        context->framerate = AVRational{Fps, 1};
        // 108000 frames, an hour at 30 fps. With scene cuts switched off below, key frames come in
        // practice only when encode() asks for one.
        context->gop_size = Fps * 3600;
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // Without B-frames, and with the zerolatency tuning below, no picture waits for a later
        // one, so its packet can be fetched in the same call.
        context->max_b_frames = 0;
        context->thread_count = 2;
        context->rc_max_rate = 10000000;
        context->bit_rate = 7500000;
        // 666666 bits, two frames' worth at the maximum rate of 10 Mbit/s.
        context->rc_buffer_size = 20000000 / Fps;
        // The private options take effect when the codec is opened, so they must be set before
        // avcodec_open2.
        av_opt_set(context->priv_data, "preset", "ultrafast", 0);
        av_opt_set(context->priv_data, "tune", "zerolatency", 0);
        // Constant quality takes precedence over the average bit rate set above; the maximum rate
        // and the buffer still limit it.
        av_opt_set(context->priv_data, "crf", QByteArray::number(Crf).constData(), 0);
        av_opt_set(context->priv_data, "x264-params", "repeat-headers=1:scenecut=0:aq-mode=1:aq-strength=1.0:ipratio=1.0", 0);
        ok = avcodec_open2(context, codec, nullptr) >= 0;
        // The frame gets its buffer only if the codec opened. Either failure leaves ok false,
        // which the benchmarks check before using the object.
        ok = ok && scaler::writableFrame(frame, context->pix_fmt, context->width, context->height) >= 0;
    }
    ~BareEncoder()
    {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }

    // Conversion only (the same scaler call as the backend's).
    void convert(const QImage& image)
    {
        scaler = sws_getCachedContext(scaler, image.width(), image.height(), AV_PIX_FMT_BGRA, context->width,
                                      context->height, context->pix_fmt, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        // Asked for again with each picture, because the encoder may still hold a reference to the
        // buffer it was sent last, and writing into that would change a picture in use.
        scaler::writableFrame(frame, context->pix_fmt, context->width, context->height);
        // paddedRows is a member, so whatever is stored in it outlasts the scaling and can be
        // reused for the next picture.
        const scaler::SourceRows rows = scaler::sourceRows(image, paddedRows);
        const uint8_t* const planes[1] = {rows.data};
        const int strides[1] = {rows.stride};
        sws_scale(scaler, planes, strides, 0, image.height(), frame->data, frame->linesize);
    }

    // Returns the bytes produced for this picture, 0 if the encoder gave nothing out yet and -1 if
    // it refused the frame.
    qint64 encode(const QImage& image, bool key)
    {
        // Must come first, since it may give the frame a new buffer, and the fields set below
        // belong to the frame that is sent.
        convert(image);
        frame->pts = pts++;
        frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        qint64 bytes = 0;
        if (avcodec_send_frame(context, frame) < 0)
            return -1;
        while (avcodec_receive_packet(context, packet) >= 0) {
            bytes += packet->size;
            av_packet_unref(packet);
        }
        return bytes;
    }

    bool ok = false;

private:
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    QByteArray paddedRows;
    qint64 pts = 0;
};

bool openFront(VideoEncoder& encoder)
{
    // Same size, frame rate, quality and encoder name as in BareEncoder; the comparison means
    // something only while the two stay in step.
    return encoder.open(FullHd, Fps, Crf, {QStringLiteral("libx264")}, 1, true, 0, nullptr, true);
}

// One 1080p frame through every stage of the send side, each timed.
void BM_StagesPerFrame(benchmark::State& state)
{
    VideoEncoder encoder;
    // Serves for its convert() alone here, and encodes nothing.
    BareEncoder conversion;
    if (!openFront(encoder) || !conversion.ok) {
        state.SkipWithError("libx264 did not open");
        return;
    }
    double grabMs = 0, convertMs = 0, encodeMs = 0, splitMs = 0;
    qint64 frames = 0, fragments = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const QImage picture = grab();
        const double g = msSince(start);

        start = std::chrono::steady_clock::now();
        conversion.convert(picture);
        const double c = msSince(start);

        EncodedVideoFrame encoded;
        start = std::chrono::steady_clock::now();
        // Asks for a key frame at frames 0, 30, 60 and so on, one per second at 30 fps, so the
        // average contains their higher cost in a realistic share.
        encoder.encode(picture, encoded, frames % Fps == 0, frames);
        const double e = msSince(start);

        start = std::chrono::steady_clock::now();
        const QList<VideoFragment> pieces = VideoPacketizer::split(encoded, 800);
        const double s = msSince(start);

        grabMs += g;
        convertMs += c;
        encodeMs += e;
        splitMs += s;
        fragments += pieces.size();
        ++frames;
        // The conversion is measured apart; the encoder front converts again inside its encode.
        state.SetIterationTime((g + e + s) / 1000.0);
        // Comes after the last stage is timed, so event handling is charged to none of them.
        QCoreApplication::processEvents(); // the helper keeps drawing
    }
    // At least 1, so that a run without frames does not divide by zero.
    const double n = double(qMax<qint64>(1, frames));
    state.counters["grab_ms"] = grabMs / n;
    state.counters["conversion_ms"] = convertMs / n;
    state.counters["encode_ms"] = encodeMs / n;
    state.counters["split_ms"] = splitMs / n;
    state.counters["sum_ms"] = (grabMs + encodeMs + splitMs) / n;
    state.counters["fragments"] = double(fragments) / n;
}
// 150 frames are five seconds' worth and contain five key frames.
BENCHMARK(BM_StagesPerFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(150);

// The real capturer, its own threads and timers, capturing the screen at 30 fps for 5 s.
void BM_CapturerAt30Fps(benchmark::State& state)
{
    for (auto _ : state) {
        Screen_Capturer capturer;
        capturer.setFps(Fps);
        capturer.setCrf(Crf);
        capturer.setPayloadSize(800);
        capturer.setQuality(Screen_Capturer::QualityHigh);
        capturer.setEncoderCandidates({QStringLiteral("libx264")});
        int sent = 0, captured = 0, encoded = 0;
        qint64 encodeUs = 0;
        QObject::connect(&capturer, &Screen_Capturer::videoPacketReady, &capturer,
                         [&](QByteArray, uint32_t, uint16_t index, uint16_t count, uint8_t, qlonglong) {
                             // Only the last fragment of a frame counts: of five fragments, the
                             // one with index 4. That makes this a number of frames, not of
                             // packets.
                             sent += index + 1 == count;
                         });
        QObject::connect(&capturer, &Screen_Capturer::frameCaptured, &capturer,
                         [&](qlonglong, QString, qulonglong, qlonglong) { ++captured; });
        QObject::connect(&capturer, &Screen_Capturer::frameEncoded, &capturer, [&](qlonglong us) {
            ++encoded;
            encodeUs += us;
        });
        QString statistics;
        QObject::connect(&capturer, &Screen_Capturer::statisticsUpdated, &capturer,
                         [&](const QString& text) { statistics = text; });
        // One second to settle, then five counted.
        QEventLoop loop;
        capturer.StartCapture(Screen_Capturer::CaptureScreen, 0);
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        // Drops what came in while the capturer settled. The lambdas hold these variables by
        // reference, so they go on counting from zero.
        sent = captured = encoded = 0;
        encodeUs = 0;
        const auto start = std::chrono::steady_clock::now();
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        // The time that really passed, as the loop can end a little late: 150 frames in 5.01 s are
        // 29.9 per second, not 30.
        const double seconds = msSince(start) / 1000.0;
        capturer.StopCapture();
        state.SetIterationTime(seconds);
        state.counters["frames_sent_per_s"] = sent / seconds;
        state.counters["frames_captured_per_s"] = captured / seconds;
        state.counters["encode_results_per_s"] = encoded / seconds;
        // The average of microseconds as milliseconds, or 0 if nothing was encoded.
        state.counters["encode_job_ms"] = encoded ? encodeUs / 1000.0 / encoded : 0;
        std::fprintf(stderr, "capturer statistics: %s\n", qPrintable(statistics));
    }
}
BENCHMARK(BM_CapturerAt30Fps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The same frames through the front and through the bare loop, alternating frame by frame.
void BM_FrontVersusBare(benchmark::State& state)
{
    const QList<QImage>& frames = frameSet();
    double frontMs = 0, bareMs = 0;
    qint64 count = 0, frontBytes = 0, bareBytes = 0;
    for (auto _ : state) {
        // New encoders for each pass, so that each starts without history. Opening them is outside
        // the timed parts.
        VideoEncoder front;
        BareEncoder bare;
        if (!openFront(front) || !bare.ok) {
            state.SkipWithError("libx264 did not open");
            return;
        }
        double passMs = 0;
        for (int i = 0; i < frames.size(); ++i) {
            // Only the first picture is forced to be a key frame, and for both encoders alike, so
            // their sizes compare as well.
            const bool key = i == 0;
            EncodedVideoFrame out;
            auto start = std::chrono::steady_clock::now();
            front.encode(frames[i], out, key, i);
            const double f = msSince(start);
            start = std::chrono::steady_clock::now();
            const qint64 bytes = bare.encode(frames[i], key);
            const double b = msSince(start);
            frontMs += f;
            bareMs += b;
            passMs += f + b;
            frontBytes += out.data.size();
            bareBytes += bytes;
            ++count;
        }
        // A pass is all 60 pictures through both encoders, so the reported time is not per frame;
        // the counters are.
        state.SetIterationTime(passMs / 1000.0);
    }
    const double n = double(qMax<qint64>(1, count));
    state.counters["front_ms"] = frontMs / n;
    state.counters["bare_ms"] = bareMs / n;
    state.counters["front_over_bare"] = bareMs > 0 ? frontMs / bareMs : 0;
    state.counters["front_kB"] = frontBytes / n / 1000.0;
    state.counters["bare_kB"] = bareBytes / n / 1000.0;
}
BENCHMARK(BM_FrontVersusBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QGuiApplication>(argc, argv, [] {
        // The encoders are opened for exactly this size, and the grabs must match it for the
        // conversion to be a change of format without scaling.
        if (QGuiApplication::platformName() != QLatin1String("xcb") || screen()->size() != FullHd) {
            std::fprintf(stderr, "needs an X display of 1920x1080 (scripts/bench starts one)\n");
            std::exit(1);
        }
        helper = std::make_unique<testsupport::PatternWindowProcess>(FullHd, QPoint(0, 0));
        if (!helper->start()) {
            std::fprintf(stderr, "the pattern window did not start\n");
            std::exit(1);
        }
        // Takes the two seconds of grabs now, with the pattern window already up.
        frameSet();
    });
}
