// The frame channel on the real engine under the display's software GL: frames go in through
// QuorlaneWebView::sendFrame and are painted by the real page, which answers each one.
//   - 1080p offered at 30 per second: frames painted per second, and the time from posting a
//     frame to its "frameConsumed" (median and 95th percentile);
//   - 1080p offered as fast as the page answers, beside the rate at which the same page paints
//     1080p pictures it makes itself with the same drawing code (the engine's own ceiling);
//   - four 720p streams at 30 per second each: frames painted per second of the slowest, with the
//     frames travelling whole, and as the page asks for them when it shows them as tiles;
//   - the conversion to I420 alone, at full size and for a view three quarters as large.
// Beside each: the page's share of a frame's time (waiting for the bytes, drawing). The page's
// window is 1280x800, grown to 1920x1080 for the 1080p runs so that their frames are not scaled.
#include <benchmark/benchmark.h>

#include "tests/support/engine_gl.h"
#include "tests/support/frame_channel_probe.h"
#include "tests/support/page_harness.h"
#include "platform/web_host.h"
#include "webui/i420_picture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QJsonObject>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int RunMs = 5000;
std::unique_ptr<testsupport::PageHarness> page;

// A few pictures per size, each touched before it is offered again so that every offer is a new
// picture to convert.
class Pictures
{
public:
    explicit Pictures(QSize size)
    {
        for (int i = 0; i < 8; ++i) {
            QImage image(size, QImage::Format_RGB32);
            for (int y = 0; y < size.height(); ++y) {
                auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int x = 0; x < size.width(); ++x)
                    row[x] = qRgb((x + i * 40) & 255, (y * 2) & 255, ((x ^ y) + i * 17) & 255);
            }
            images.push_back(image);
        }
    }
    QImage next()
    {
        QImage& image = images[size_t(at++ % images.size())];
        image.bits()[0] ^= 1; // a new cache key, and no copy while nobody else holds it
        return image;
    }

private:
    std::vector<QImage> images;
    quint64 at = 0;
};

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int painted(const QString& name)
{
    return page->eval(QStringLiteral("window.quorlaneFrames.stats(%1).painted").arg(testsupport::jsString(name))).toInt();
}

QString renderer(const QString& name)
{
    return page->eval(QStringLiteral("window.quorlaneFrames.stats(%1).renderer").arg(testsupport::jsString(name))).toString();
}

// Canvases of these names on the page in a grid of two columns, each laid out `layoutWidth` CSS
// pixels wide (16:9) and shown `shownWidth` wide. The page asks for frames no larger than the
// layout: laid out at the frames' own size, they travel whole and are shown smaller, as before
// the page said where it shows them; laid out at the shown size, they travel at that size.
void showCanvases(const QStringList& names, int shownWidth, int layoutWidth)
{
    page->eval(QStringLiteral("(() => { document.getElementById('root').style.display = 'none';"
                              " for (const c of document.querySelectorAll('canvas.bench')) c.remove();"
                              " window.__benchDetach = []; return import(new URL('frames.js', location.href).href).then(m => {"
                              " %1.forEach((name, i) => {"
                              " const c = document.createElement('canvas'); c.className = 'bench';"
                              " const shown = %2, layout = %3, scale = shown / layout;"
                              " Object.assign(c.style, { position: 'absolute', left: (i % 2) * shown + 'px',"
                              " top: Math.floor(i / 2) * shown * 9 / 16 + 'px', width: layout + 'px', height: layout * 9 / 16 + 'px',"
                              " transformOrigin: '0 0', transform: 'scale(' + scale + ')' });"
                              " document.body.appendChild(c); window.__benchDetach.push(m.attach(name, c)); }); })"
                              ".catch(e => { window.__benchError = String(e); }); })()")
                   .arg(testsupport::jsonText(QJsonArray::fromStringList(names)))
                   .arg(shownWidth)
                   .arg(layoutWidth));
    if (!page->waitFor(QStringLiteral("document.querySelectorAll('canvas.bench').length === %1").arg(names.size())))
        qFatal("no canvases: %s", qPrintable(page->eval(QStringLiteral("String(window.__benchError)")).toString()));
}

// The page's window, grown where needed to hold frames of `frames` at their own size: a view
// smaller than a frame gets it scaled down to what it can show.
void windowFor(QSize frames)
{
    const QSize size(std::max(frames.width(), 1280), std::max(frames.height(), 800));
    page->view().resize(size);
    if (!page->waitFor(QStringLiteral("window.innerWidth === %1 && window.innerHeight === %2").arg(size.width()).arg(size.height())))
        qFatal("the page's window did not take %dx%d", size.width(), size.height());
}

// Where the page's share of a frame's time goes: waiting after "videoFrame" for the frame's bytes
// (counted over the frames whose bytes came second), and the draw calls.
void pageTimes(benchmark::State& state, const QString& name)
{
    const QJsonObject s = page->eval(QStringLiteral("window.quorlaneFrames.stats(%1)").arg(testsupport::jsString(name))).toObject();
    state.counters["page_bytes_wait_ms"] = s.value(QStringLiteral("waitMs")).toDouble();
    state.counters["page_draw_ms"] = s.value(QStringLiteral("drawMs")).toDouble();
}

double median(std::vector<double> values, double at = 0.5)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(double(values.size()) * at))];
}

// Frames of every name offered every `intervalMs`; the time from posting a frame to its answer.
void paced(benchmark::State& state, QSize size, const QStringList& names, int intervalMs, int shownWidth, int layoutWidth)
{
    windowFor(size);
    showCanvases(names, shownWidth, layoutWidth);
    FrameChannelProbe probe(page->view());
    Pictures pictures(size);
    QHash<quint64, qint64> postedAt;
    std::vector<double> latencies;
    QElapsedTimer clock;
    clock.start();
    probe.onAnswered([&](const QString&, quint64 sequence) {
        const auto found = postedAt.constFind(sequence);
        if (found != postedAt.constEnd())
            latencies.push_back(double(clock.nsecsElapsed() - *found) / 1e6);
    });
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(intervalMs);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        for (const QString& name : names) {
            const quint64 before = probe.sequenceCounter();
            const qint64 now = clock.nsecsElapsed();
            page->view().sendFrame(name, pictures.next());
            if (probe.sequenceCounter() != before)
                postedAt.insert(probe.sequenceCounter(), now);
        }
    });
    timer.start();
    runFor(1000); // warm up: buffers, textures, compiled code
    for (auto _ : state) {
        std::vector<int> start;
        for (const QString& name : names)
            start.push_back(painted(name));
        latencies.clear();
        QElapsedTimer window;
        window.start();
        runFor(RunMs);
        const double seconds = double(window.elapsed()) / 1000.0;
        double slowest = 1e9;
        for (qsizetype i = 0; i < names.size(); ++i)
            slowest = std::min(slowest, double(painted(names.at(i)) - start[size_t(i)]) / seconds);
        state.SetIterationTime(seconds);
        pageTimes(state, names.first());
        state.counters["painted_per_s"] = slowest;
        state.counters["post_to_answer_median_ms"] = median(latencies);
        state.counters["post_to_answer_p95_ms"] = median(latencies, 0.95);
        state.counters["sent_width"] = page->eval(QStringLiteral("window.quorlaneFrames.stats(%1).width")
                                                      .arg(testsupport::jsString(names.first()))).toDouble();
    }
    timer.stop();
    probe.onAnswered({});
    state.SetLabel(renderer(names.first()).toStdString());
}

void BM_Frames1080pAt30(benchmark::State& state)
{
    paced(state, QSize(1920, 1080), {QStringLiteral("hd")}, 33, 960, 1920);
}
BENCHMARK(BM_Frames1080pAt30)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Frames4x720pAt30(benchmark::State& state)
{
    paced(state, QSize(1280, 720), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}, 33,
          480, 1280);
}
BENCHMARK(BM_Frames4x720pAt30)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same four as the page lays them out when it shows them as tiles of 480 pixels: they travel
// at that size.
void BM_Frames4x720pAt30AsTiles(benchmark::State& state)
{
    paced(state, QSize(1280, 720), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}, 33,
          480, 480);
}
BENCHMARK(BM_Frames4x720pAt30AsTiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// As fast as the page answers: each answer brings the next picture, beside the page's own
// ceiling measured right after on the same page and canvas size.
void BM_Frames1080pAtMaximum(benchmark::State& state)
{
    const QString name = QStringLiteral("max");
    windowFor(QSize(1920, 1080));
    showCanvases({name}, 960, 1920);
    FrameChannelProbe probe(page->view());
    Pictures pictures(QSize(1920, 1080));
    QObject context;
    probe.onAnswered([&](const QString&, quint64) {
        QTimer::singleShot(0, &context, [&] { page->view().sendFrame(name, pictures.next()); });
    });
    page->view().sendFrame(name, pictures.next());
    page->view().sendFrame(name, pictures.next());
    runFor(1000);
    for (auto _ : state) {
        const int start = painted(name);
        QElapsedTimer window;
        window.start();
        runFor(RunMs);
        const double seconds = double(window.elapsed()) / 1000.0;
        state.SetIterationTime(seconds);
        state.counters["painted_per_s"] = double(painted(name) - start) / seconds;
        pageTimes(state, name);
    }
    probe.onAnswered({});
    runFor(200);

    // The same drawing code fed by the page itself: two pictures made once, uploaded and drawn
    // one after the other, yielding to the engine between draws as a message would. Each draw
    // is waited for: the drawing code only hands its work to the GL thread.
    const QJsonValue ceiling = page->eval(QStringLiteral(R"js(
      import(new URL('frames-gl.js', location.href).href).then(({ createRenderer }) => new Promise(done => {
        const canvas = document.createElement('canvas');
        // Shown below the stream's canvas, as large, where nothing covers it.
        canvas.className = 'bench';
        Object.assign(canvas.style, { position: 'absolute', left: '0px', top: '540px', width: '960px' });
        document.body.appendChild(canvas);
        const r = createRenderer(canvas);
        const gl = r.kind === 'webgl' ? canvas.getContext('webgl') : null;
        const w = 1920, h = 1080, cw = 960, ch = 540;
        const pictures = [0, 1].map(k => {
          const data = new Uint8Array(64 + w * h + 2 * cw * ch);
          for (let i = 64; i < data.length; i++) data[i] = (i * 7 + k * 50) & 255;
          return { width: w, height: h, data, y: 64, u: 64 + w * h, v: 64 + w * h + cw * ch, strideY: w, strideC: cw };
        });
        let n = 0;
        const started = performance.now();
        const step = () => {
          r.draw(pictures[n & 1]);
          if (gl) gl.getError();
          n++;
          if (performance.now() - started < %1) setTimeout(step, 0);
          else done({ perSecond: n * 1000 / (performance.now() - started), kind: r.kind });
        };
        step();
      })).then(v => { window.__ceiling = v; })
    )js").arg(RunMs));
    (void)ceiling;
    page->waitFor(QStringLiteral("!!window.__ceiling"), RunMs + 10000);
    const double own = page->eval(QStringLiteral("window.__ceiling.perSecond")).toDouble();
    state.counters["page_own_ceiling_per_s"] = own;
    state.counters["ratio_to_ceiling"] = own > 0 ? state.counters["painted_per_s"].value / own : 0;
    state.SetLabel((renderer(name) + "/" + page->eval(QStringLiteral("window.__ceiling.kind")).toString()).toStdString());
}
BENCHMARK(BM_Frames1080pAtMaximum)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The native half alone: one 1080p picture to I420.
void BM_ConvertI420At1080p(benchmark::State& state)
{
    Pictures pictures(QSize(1920, 1080));
    I420Converter converter;
    for (auto _ : state) {
        auto picture = converter.convert(pictures.next());
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(BM_ConvertI420At1080p)->Unit(benchmark::kMillisecond);

// One 1080p picture to I420 for a view that shows it at three quarters.
void BM_ConvertI420At1080pScaled(benchmark::State& state)
{
    Pictures pictures(QSize(1920, 1080));
    I420Converter converter;
    for (auto _ : state) {
        auto picture = converter.convert(pictures.next(), QSize(1440, 810));
        benchmark::DoNotOptimize(picture);
    }
}
BENCHMARK(BM_ConvertI420At1080pScaled)->Unit(benchmark::kMillisecond);


} // namespace

int main(int argc, char** argv)
{
    testsupport::enableEngineGl();
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QTemporaryDir browserData;
    if (browserData.isValid())
        qputenv("XDG_DATA_HOME", browserData.path().toUtf8());
    platform::prepareWebBrowsers();
    QApplication app(argc, argv);
    page = std::make_unique<testsupport::PageHarness>(QSize(1280, 800));
    if (!page->start())
        qFatal("the page did not come up");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    page.reset();
    return 0;
}
