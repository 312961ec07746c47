// Cost of watching a 1080p stream per frame: reassembly, decoding and conversion through the
// receive handler; the decoder front against a bare libavcodec and libswscale loop on the same
// frames; and glass to glass in real time: a window of another process draws numbered frames, the
// screen capturer takes and encodes them, two protocol objects and the fake server carry them
// over loopback, and a viewer window shows them. Needs an X display (scripts/bench starts one).
#include "bench/bench_capturer.h"
#include "bench/bench_main.h"
#include "bench/bench_support.h"
#include "session/udp_wrapper.h"
#include "video/scaler_destination.h"
#include "video/screen_capturer.h"
#include "video/stream_display_widget.h"
#include "video/stream_window.h"
#include "video/video_codec.h"
#include "video/video_handler.h"
#include "video/video_packets.h"

#include "tests/support/fake_udp_server.h"
#include "tests/support/pattern_window_process.h"
#include "tests/support/video_pattern.h"

#include <QApplication>
#include <QEventLoop>
#include <QMutex>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

namespace {

// Encodes one short 1080p clip and replays it in a cycle through the receive handler, through the
// decoder alone and through a plain libavcodec loop, so that their times per frame compare on the
// same bytes. The last benchmark leaves the clip aside and runs a live chain: a helper process
// draws numbered pictures, a capturer encodes them, a fake server relays them and a window paints
// them. Its measurements are joined afterwards, by pattern number for draw and paint and by
// capture timestamp for decoding. main passes the building of the clip as the preparation step.
constexpr int ClipFrames = 60; // two seconds at 30 fps, a key frame each second
const QSize FullHd(1920, 1080);

// The test pattern with a patch of fresh noise, which no prediction can save: together about
// 10 Mbit/s at 30 fps, a busy 1080p screen rather than a still one.
QImage busyPicture(quint32 n)
{
    QImage picture = testsupport::renderPattern(FullHd, n);
    // Seeding with the picture number makes picture n the same in each run, while the noise still
    // changes from one picture to the next.
    QRandomGenerator random(n);
    // The patch is 320 by 180 pixels, under 3 % of the picture. Writing whole QRgb values needs a
    // 32-bit image, and the OR with 0xff000000 keeps each random pixel opaque.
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
    // Runs once, on the first call. If the encoder does not open, the empty list stays for the
    // rest of the process, and a picture that gives no data is left out, so a caller that indexes
    // up to ClipFrames depends on the size being right.
    static const QList<EncodedVideoFrame> frames = [] {
        QList<EncodedVideoFrame> out;
        VideoEncoder encoder;
        if (!encoder.open(FullHd, 30, 20, {QStringLiteral("libx264")}, 1, false, 0, nullptr, true))
            return out;
        for (int i = 0; i < ClipFrames; ++i) {
            EncodedVideoFrame frame;
            // The last argument steps by 33 per picture, close to 30 fps in milliseconds: picture
            // 59 gets 1947.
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
        // Both thread settings must be in place before avcodec_open2. Slice threads share the work
        // on one picture and add no delay, whereas frame threads would hold pictures back and
        // break the rule of one packet in, one picture out.
        context->thread_count = 2;
        context->thread_type = FF_THREAD_SLICE;
        avcodec_open2(context, codec, nullptr);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
    }
    ~BareDecoder()
    {
        // The scaler is still null if no picture was ever decoded, which sws_freeContext accepts.
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
    // Returns true only if this packet gave a picture that was also converted. A packet that the
    // decoder takes without giving a picture back counts as a failure.
    bool decode(const QByteArray& data)
    {
        // The packet only borrows the caller's bytes, so nothing is released after sending. The
        // const_cast is there because AVPacket has no const data pointer.
        packet->data = reinterpret_cast<uint8_t*>(const_cast<char*>(data.constData()));
        packet->size = int(data.size());
        if (avcodec_send_packet(context, packet) < 0)
            return false;
        bool got = false;
        // Drains the decoder until it has no more to give, so that nothing is left over to be
        // charged to the next packet.
        while (avcodec_receive_frame(context, frame) == 0) {
            // Hands back the same context while size and format stay the same, and otherwise frees
            // it and makes a new one, which is why the result must replace the old pointer.
            scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                          frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr,
                                          nullptr, nullptr);
            // Allocates on the first picture and on a change of size only, so the steady state
            // measures no allocation.
            if (output.size() != QSize(frame->width, frame->height))
                output = scaler::image(frame->width, frame->height);
            // BGRA is one packed plane, so the other three entries stay empty.
            uint8_t* planes[4] = {output.bits(), nullptr, nullptr, nullptr};
            const int strides[4] = {int(output.bytesPerLine()), 0, 0, 0};
            // sws_scale returns the number of rows written, so a positive result means that there
            // is a picture.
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
    // The loop below indexes fragments modulo ClipFrames, so a shorter clip has to stop here.
    if (frames.size() != ClipFrames) {
        state.SkipWithError("the clip could not be encoded");
        return;
    }
    // Split ahead of the loop, so that the sender's work is not in the measured time.
    QList<QList<VideoFragment>> fragments;
    for (const EncodedVideoFrame& f : frames)
        fragments << VideoPacketizer::split(f, 800);

    // A made-up clock that moves 33 ms per frame, so the handler sees a 30 fps stream however fast
    // the loop runs. The handler's clock reads it by reference, so it must be declared before the
    // handler and outlive it.
    qint64 now = 0;
    Video_Handler handler;
    handler.setClock([&now] { return now; });
    handler.startProcessing();
    qint64 decoded = 0;
    // Without a context object the lambda runs directly in the emitting thread. The check after
    // the loop needs each picture to have come out before the loop ends.
    QObject::connect(&handler, &Video_Handler::frameReady, [&decoded](const QImage&, qlonglong, int) { ++decoded; });
    quint32 id = 0;
    for (auto _ : state) {
        // Ids keep rising while the pictures repeat: id 60 carries picture 0 again. To the handler
        // this is one unbroken stream, and the step back to the start decodes because the clip
        // opens with a key frame.
        const int index = int(id % ClipFrames);
        for (const VideoFragment& f : fragments[index])
            handler.processVideoPacket(f.data, id, f.fragmentIndex, f.totalFragments, f.isKeyFragment, now);
        ++id;
        now += 33;
    }
    // A dropped frame costs less than a decoded one, so a single missing picture makes the run an
    // error instead of a flattering time.
    if (decoded != qint64(state.iterations()))
        state.SkipWithError("not every frame was decoded");
    state.SetLabel("fragments in, picture out: reassembly + reorder + decode + RGB conversion");
    state.SetItemsProcessed(state.iterations());
    // Average size of an encoded picture; 10 Mbit/s at 30 fps would give about 42.
    state.counters["kB_per_frame"] = double(clipBytes()) / ClipFrames / 1000.0;
}
BENCHMARK(BM_ReceiveFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Feeds whole encoded frames, so the gap between this time and that of BM_ReceiveFrame1080p is
// what fragments and the handler around the decoder cost.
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
// Wall time is reported because part of the decoding runs on the codec's own threads, which the
// CPU time of the benchmark thread would leave out.
BENCHMARK(BM_BareDecode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both over the same frames in one loop, timed separately and in alternating order, so the
// ratio comes from one run under one machine state.
void BM_FrontVersusBare1080p(benchmark::State& state)
{
    const auto& frames = clip();
    // Each decoder keeps its own reference pictures, so both must be given every frame in order;
    // skipping one for either would spoil the frames that follow.
    VideoDecoder decoder;
    BareDecoder bare;
    QImage image;
    int index = 0;
    // Whichever decoder goes second finds the compressed bytes already in the cache. Swapping the
    // order on each iteration spreads that gain over both.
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
    // With 6 ms for the front and 5 ms for the bare loop this is 1.2. The time that the benchmark
    // itself reports covers both decodes together.
    state.counters["front_over_bare"] = bareNs > 0 ? frontNs / bareNs : 0.0;
}
// Long enough that the first frames (the codecs opening, the first touch of the picture memory)
// do not weigh in the ratio.
BENCHMARK(BM_FrontVersusBare1080p)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();


// Glass to glass: from the helper drawing frame n to the viewer's paint of frame n (read from the
// picture on show), at 1280x720 and 30 fps through every stage of the real pipeline, each on the
// thread the client gives it. With state.range(0) = 1 the server loses 5 % of the video, repair
// and key frame messages and reorders them; with state.range(1) = 1 every frame carries fresh
// noise (a busy screen: frames of several fragments), else only the pattern moves (frames of one
// or two fragments, which a loss takes whole).
void BM_GlassToGlass720p(benchmark::State& state)
{
    const bool faulty = state.range(0) != 0;
    const bool busy = state.range(1) != 0;
    const QSize size(1280, 720);
    const QString alice = QStringLiteral("alice");
    for (auto _ : state) {
        // Declared before both clients, so it is destroyed after them and they never outlive their
        // server.
        OnThread<testsupport::FakeUdpServer> server([] {
            auto* s = new testsupport::FakeUdpServer;
            s->start();
            return s;
        });
        const quint16 port = server.object->port();
        auto makeWrapper = [] { return new Udp_Wrapper; };
        OnThread<Udp_Wrapper> sender(makeWrapper);
        OnThread<Udp_Wrapper> watcher(makeWrapper);
        // The spies exist before any call that can raise these signals, so an early answer is
        // counted too.
        QSignalSpy senderConnected(sender.object, &Udp_Wrapper::Connected);
        QSignalSpy watcherConnected(watcher.object, &Udp_Wrapper::Connected);
        QSignalSpy streamReady(sender.object, &Udp_Wrapper::StreamReady);
        QSignalSpy started(watcher.object, &Udp_Wrapper::UserStartedStream);
        for (auto* w : {&sender, &watcher})
            w->run([port](Udp_Wrapper& u) { u.SetServer(QHostAddress(QHostAddress::LocalHost), port); });
        sender.run([alice](Udp_Wrapper& u) { u.ConnectToServer(alice); });
        watcher.run([](Udp_Wrapper& u) { u.ConnectToServer(QStringLiteral("bob")); });
        if (!spin(5000, [&] { return senderConnected.count() && watcherConnected.count(); })) {
            state.SkipWithError("the clients did not connect");
            return;
        }
        sender.run([](Udp_Wrapper& u) { u.StartStream(30, 20, 800); });
        // Both sides must know of the stream: the sender that it may send, the watcher that there
        // is something to join.
        if (!spin(5000, [&] { return streamReady.count() && started.count(); })) {
            state.SkipWithError("the stream was not approved");
            return;
        }

        testsupport::PatternWindowProcess helper(size, QPoint(0, 0), 30, true, busy);
        if (!helper.start()) {
            state.SkipWithError("the pattern window did not start");
            return;
        }
        Screen_Capturer capturer;
        setUpGlassCapturer(capturer, Screen_Capturer::QualityMedium, sender.object);
        // A set, because the signal comes once per fragment: a frame of three fragments adds one
        // id here and three to fragmentsSent.
        std::set<quint32> sentIds;
        qint64 fragmentsSent = 0;
        QObject::connect(&capturer, &Screen_Capturer::videoPacketReady, &capturer,
                         [&](const QByteArray&, uint32_t id, uint16_t, uint16_t, uint8_t, qlonglong) {
                             sentIds.insert(id);
                             ++fragmentsSent;
                         });
        std::vector<double> encodeMs;
        QObject::connect(&capturer, &Screen_Capturer::framePipelineTiming, &capturer,
                         [&](qlonglong, qlonglong encodeUs) { encodeMs.push_back(double(encodeUs) / 1000.0); });

        Stream_Window window(alice);
        Udp_Wrapper* bob = watcher.object;
        // With the window as context, packets cross from the network thread to the window's thread
        // before they are handled.
        QObject::connect(bob, &Udp_Wrapper::VideoReceived, &window,
                         [&window, bob](const QString& from, const QByteArray& packet, uint32_t id, uint16_t index,
                                        uint16_t total, uint8_t key, qlonglong timestamp) {
                             // Called for each message and ahead of the sender check, so a packet
                             // that is then ignored is released as well.
                             bob->ReleaseVideoInFlight();
                             if (from == QLatin1String("alice"))
                                 window.onVideoMessageReceived(packet, id, index, total, key, timestamp);
                         });
        // The way back: what the window finds missing goes to the watcher's protocol object, on
        // that object's thread.
        QObject::connect(&window, &Stream_Window::keyframeRequested, bob, &Udp_Wrapper::RequestKeyframe);
        QObject::connect(&window, &Stream_Window::fragmentsRequested, bob,
                         [bob](const QString& s, uint frame, const QList<int>& missing) { bob->RequestFragments(s, frame, missing); });
        QMutex decodedMutex;
        std::map<qint64, qint64> decodedAtUs; // capture timestamp -> when the pipeline handed it on
        std::set<quint32> decodedIds;
        // The direct connection runs the lambda on the emitting thread, so the time is that of the
        // hand-over and not of a later turn of the event loop. This is also why the mutex guards
        // both containers.
        QObject::connect(
            window.receiveHandler(), &Video_Handler::frameReady, window.receiveHandler(),
            [&](const QImage&, qlonglong timestamp, int id) {
                // Read before taking the lock, so that waiting for it does not count as decoding
                // time.
                const qint64 now = steadyUs();
                QMutexLocker lock(&decodedMutex);
                // emplace keeps the first time if the same capture timestamp comes again.
                decodedAtUs.emplace(timestamp, now);
                decodedIds.insert(quint32(id));
            },
            Qt::DirectConnection);
        struct Paint
        {
            qint64 paintedUs;
            qint64 captureMs;
            // Empty if no number could be read from the picture; such paints are skipped in the
            // evaluation.
            std::optional<quint32> number;
        };
        std::vector<Paint> paints;
        bool measuring = false;
        Stream_Display_Widget* display = window.displayWidget();
        QObject::connect(display, &Stream_Display_Widget::framePainted, &window, [&](qlonglong timestamp) {
            // A braced list is evaluated from left to right, so the clock is read before the
            // slower search for the number in the picture.
            if (measuring)
                paints.push_back({steadyUs(), timestamp, testsupport::readPatternNumber(display->shownImage())});
        });

        // Set only once both clients are connected and the stream is approved, so the setup runs
        // without loss. The fixed seed repeats the same random choices in each run.
        if (faulty) {
            testsupport::FakeUdpServer::Faults faults;
            faults.types = {"video_data", "video_nack", "video_source_nack", "video_feedback"};
            faults.dropOutgoing = 0.05;
            faults.reorder = true;
            faults.seed = 7;
            server.run([faults](testsupport::FakeUdpServer& s) { s.setFaults(faults); });
        }
        // Joining comes after all receivers are connected, so the first packets already find the
        // whole chain in place.
        watcher.run([alice](Udp_Wrapper& u) { u.JoinStream(alice); });
        window.resize(1300, 800);
        window.showStream();
        window.onStartDisplay();
        if (!capturer.StartCapture(Screen_Capturer::CaptureWindow, helper.window())) {
            state.SkipWithError("the capture did not start");
            return;
        }

        // Warm up, then measure ten seconds.
        spin(2000);
        // Throws away what the warm-up collected, so that the counts start together.
        helper.takeDrawTimes();
        sentIds.clear();
        fragmentsSent = 0;
        {
            QMutexLocker lock(&decodedMutex);
            // Only the ids are cleared. decodedAtUs keeps its entries, because a picture decoded
            // just before this point may be painted just after it.
            decodedIds.clear();
        }
        encodeMs.clear();
        measuring = true;
        QHash<quint32, qint64> drawn;
        // Ten seconds in microseconds.
        const qint64 end = steadyUs() + 10000000;
        while (steadyUs() < end) {
            spin(200);
            // Merges each batch of draw times into one table, keyed by picture number.
            drawn.insert(helper.takeDrawTimes());
        }
        measuring = false;
        capturer.StopCapture();
        // Gives frames still under way time to be decoded and the helper time to report its last
        // draws. Paints in this phase are not recorded.
        spin(300);
        drawn.insert(helper.takeDrawTimes());

        std::vector<double> total, toCapture, captureToDecoded, decodedToPaint;
        std::set<quint32> seen;
        {
            QMutexLocker lock(&decodedMutex);
            for (const Paint& p : paints) {
                // Leaves out unreadable pictures, those without a known draw time and repaints.
                // The insert comes last, so a number is marked as seen only when it is used, and
                // its first paint is the one that counts.
                if (!p.number || !drawn.contains(*p.number) || !seen.insert(*p.number).second)
                    continue;
                const qint64 drawUs = drawn.value(*p.number);
                // All times must come from the same steady clock, also across the processes. Drawn
                // at 1000000 us, captured at 1010 ms, decoded at 1022000 us and painted at 1030000
                // us gives 30 ms in total, split into 10, 12 and 8.
                total.push_back(double(p.paintedUs - drawUs) / 1000.0);
                // The capture time is in whole milliseconds, so the two stages that touch it are
                // no finer than that.
                toCapture.push_back(double(p.captureMs * 1000 - drawUs) / 1000.0);
                const auto decoded = decodedAtUs.find(p.captureMs);
                // Without a decode time the frame still counts in the total, so the stage lists
                // can be shorter than it.
                if (decoded != decodedAtUs.end()) {
                    captureToDecoded.push_back(double(decoded->second - p.captureMs * 1000) / 1000.0);
                    decodedToPaint.push_back(double(p.paintedUs - decoded->second) / 1000.0);
                }
            }
        }
        // Ten seconds at 30 fps are about 300 pictures; with under a third of them the percentiles
        // would say little.
        if (total.size() < 100) {
            state.SkipWithError("fewer than 100 frames measured");
            return;
        }
        int shown = 0;
        {
            QMutexLocker lock(&decodedMutex);
            // Counts frames that the handler passed on, painted or not: 294 of 300 sent gives 98
            // %.
            for (quint32 id : sentIds)
                shown += decodedIds.count(id) ? 1 : 0;
        }
        state.counters["frames"] = double(total.size());
        state.counters["g2g_median_ms"] = percentile(total, 0.5);
        state.counters["g2g_p95_ms"] = percentile(total, 0.95);
        // Each stage has its own median, so the stages need not add up to the median of the whole.
        state.counters["draw_to_capture_ms"] = percentile(toCapture, 0.5);
        state.counters["encode_ms"] = percentile(encodeMs, 0.5);
        state.counters["capture_to_decoded_ms"] = percentile(captureToDecoded, 0.5);
        state.counters["decoded_to_paint_ms"] = percentile(decodedToPaint, 0.5);
        state.counters["shown_pct"] = sentIds.empty() ? 0.0 : 100.0 * shown / double(sentIds.size());
        state.counters["recovered"] = window.metrics.value("recovered").toDouble();
        state.counters["fragments_per_frame"] = sentIds.empty() ? 0.0 : double(fragmentsSent) / double(sentIds.size());
        state.SetLabel(QStringLiteral("%1, %2").arg(faulty ? "5 % loss with reordering" : "no faults",
                                                    busy ? "busy screen" : "pattern only").toStdString());
    }
}
// Runs all four pairings of loss and busy, once each. The reported time includes setup and
// warm-up, so the result is in the counters.
BENCHMARK(BM_GlassToGlass720p)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"loss", "busy"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks<QApplication>(argc, argv, [] { clip(); });
}
