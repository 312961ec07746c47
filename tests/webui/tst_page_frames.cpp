// The frame channel end to end on the real engine: pictures the test makes go through
// QuorlaneWebView::sendFrame, the socket and the page's drawing, and are read back from the
// canvas. Flat 16x16 blocks survive 4:2:0 exactly, so every block centre must come back within
// 3 per channel, with WebGL and with the script fallback, across a size change and a reload.
#include "tests/support/engine_gl.h"
#include "tests/support/event_wait.h"
#include "tests/support/frame_channel_probe.h"
#include "tests/support/page_fixtures.h"
#include "tests/support/page_harness.h"
#include "tests/support/web_test_main.h"

#include <QJsonArray>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QTest>

#include <array>

using testsupport::PageHarness;

namespace {

constexpr int Block = 16;
const QString Name = QStringLiteral("cam");
const QSize FullView(1920, 1080);

// Saturated, dark, light and mid colours: what a wrong matrix, range or plane order would change.
const QRgb Palette[] = {qRgb(255, 0, 0),     qRgb(0, 255, 0),    qRgb(0, 0, 255),     qRgb(255, 255, 255),
                        qRgb(20, 20, 20),     qRgb(240, 200, 40), qRgb(30, 140, 220),  qRgb(200, 60, 160),
                        qRgb(128, 128, 128),  qRgb(90, 40, 10),   qRgb(170, 230, 190), qRgb(60, 60, 200)};
constexpr int PaletteSize = int(std::size(Palette));

QRgb colourAt(int bx, int by, int phase)
{
    return Palette[(bx * 7 + by * 3 + phase) % PaletteSize];
}

QImage pattern(QSize size, int phase)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] = colourAt(x / Block, y / Block, phase);
    }
    return image;
}

} // namespace

class TestPageFrames : public QObject
{
    Q_OBJECT

private:
    // A reloaded page on a software rasteriser under the sanitizers, on a busy machine.
    static constexpr int SlowMs = 60000;
    std::unique_ptr<PageHarness> page;
    int phase = 0;

    QJsonObject stats() { return page->eval(QStringLiteral("window.quorlaneFrames.stats('cam')")).toObject(); }

    // Sends one frame and waits until the page has painted it, at `shown` (its own size when
    // empty).
    bool show(const QImage& image, QSize shown = QSize())
    {
        if (shown.isEmpty())
            shown = image.size();
        const int before = stats().value("painted").toInt();
        page->view().sendFrame(Name, image);
        return page->waitFor(QStringLiteral("(s => s.painted > %1 && s.width === %2 && s.height === %3)(window.quorlaneFrames.stats('cam'))")
                                 .arg(before)
                                 .arg(shown.width())
                                 .arg(shown.height()));
    }

    // The canvas as the page shows it, copied into a 2D canvas; at every sampled block centre
    // the colour of `phase` within 3 per channel. A picture of `size` shown at `shown` (its own
    // size when empty) has its blocks that much smaller. The failures, if any, are described.
    QString compareWithCanvas(QSize size, int phase, QSize shown = QSize())
    {
        if (shown.isEmpty())
            shown = size;
        QJsonArray points;
        QList<QPoint> centres;
        const int columns = size.width() / Block;
        const int rows = size.height() / Block;
        for (int by = 0; by < rows; by += 3)
            for (int bx = (by / 3) % 2; bx < columns; bx += 2)
                centres << QPoint(bx * Block + Block / 2, by * Block + Block / 2);
        centres << QPoint((columns - 1) * Block + Block / 2, (rows - 1) * Block + Block / 2);
        for (const QPoint& c : std::as_const(centres))
            points.append(QJsonArray{c.x() * shown.width() / size.width(), c.y() * shown.height() / size.height()});
        const QJsonValue read = page->eval(
            QStringLiteral("(() => { const c = document.querySelector('canvas[data-name=\"cam\"]'); if (!c) return null;"
                           " const t = document.createElement('canvas'); t.width = c.width; t.height = c.height;"
                           " const g = t.getContext('2d'); g.drawImage(c, 0, 0);"
                           " const d = g.getImageData(0, 0, t.width, t.height).data;"
                           " return { width: c.width, height: c.height,"
                           " pixels: %1.map(([x, y]) => Array.from(d.subarray((y * t.width + x) * 4, (y * t.width + x) * 4 + 3))) }; })()")
                .arg(testsupport::jsonText(points)));
        const QJsonObject result = read.toObject();
        if (result.value("width").toInt() != shown.width() || result.value("height").toInt() != shown.height())
            return QStringLiteral("canvas is %1x%2").arg(result.value("width").toInt()).arg(result.value("height").toInt());
        const QJsonArray pixels = result.value("pixels").toArray();
        if (pixels.size() != points.size())
            return QStringLiteral("no pixels read");
        QStringList wrong;
        for (qsizetype i = 0; i < points.size(); ++i) {
            const int x = centres.at(i).x();
            const int y = centres.at(i).y();
            const QRgb want = colourAt(x / Block, y / Block, phase);
            const QJsonArray got = pixels.at(i).toArray();
            if (qAbs(got.at(0).toInt() - qRed(want)) > 3 || qAbs(got.at(1).toInt() - qGreen(want)) > 3
                || qAbs(got.at(2).toInt() - qBlue(want)) > 3)
                wrong << QStringLiteral("(%1,%2) %3,%4,%5 for %6,%7,%8")
                             .arg(x).arg(y).arg(got.at(0).toInt()).arg(got.at(1).toInt()).arg(got.at(2).toInt())
                             .arg(qRed(want)).arg(qGreen(want)).arg(qBlue(want));
        }
        return wrong.isEmpty() ? QString() : QStringLiteral("%1 of %2 off: %3").arg(wrong.size()).arg(points.size()).arg(wrong.mid(0, 5).join("; "));
    }

    // Streams pictures of `*size` at about 30 per second, two in turn, until the returned timer
    // goes; `phase` names the last one sent. Each size's pictures are drawn once: drawing a large
    // one per frame in a sanitizer build keeps this thread, which is also the view's, from all
    // else on a busy machine.
    std::unique_ptr<QTimer> stream(const QSize* size)
    {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(33);
        const int first = ++phase;
        const int second = ++phase;
        connect(timer.get(), &QTimer::timeout, timer.get(), [this, size, first, second, drawn = std::array<QImage, 2>{}]() mutable {
            if (drawn[0].size() != *size)
                drawn = {pattern(*size, first), pattern(*size, second)};
            phase = phase == first ? second : first;
            page->view().sendFrame(Name, drawn[phase == first ? 0 : 1]);
        });
        timer->start();
        return timer;
    }

    bool settle() { return testsupport::waitUntil([this] { return FrameChannelProbe(page->view()).settled(Name); }, 10000); }

private slots:
    void initTestCase()
    {
        // As large as the largest frame, which then reaches the page at its own size.
        page = std::make_unique<PageHarness>(FullView);
        QVERIFY(page->start());
        page->post({{"type", "playerMode"}, {"name", Name}});
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('canvas[data-name=\"cam\"]')")));
    }

    void cleanupTestCase() { page.reset(); }

    void framesReadBackAsSent_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1280x720") << QSize(1280, 720);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void framesReadBackAsSent()
    {
        QFETCH(QSize, size);
        // Under the display, the engine has GL: the page must draw with it.
        const bool webgl = page->eval(QStringLiteral("!!document.createElement('canvas').getContext('webgl')")).toBool();
        if (qgetenv("QT_QPA_PLATFORM") == "xcb")
            QVERIFY(webgl);
        QVERIFY(show(pattern(size, ++phase)));
        QCOMPARE(stats().value("renderer").toString(), webgl ? QStringLiteral("webgl") : QStringLiteral("2d"));
        QVERIFY(stats().value("connected").toBool());
        const QString mismatch = compareWithCanvas(size, phase);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QVERIFY(!page->screenshot(QStringLiteral("frames-%1x%2").arg(size.width()).arg(size.height())).isEmpty());
        QVERIFY2(page->pageErrors().isEmpty(), qPrintable(page->pageErrors().join('\n')));
    }

    // A view smaller than the picture gets it scaled down to what it can show, by eighths: the
    // canvas takes that size and the blocks keep their colours.
    void framesLargerThanTheViewArriveScaled_data()
    {
        QTest::addColumn<QSize>("view");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("half") << QSize(960, 540) << QSize(960, 540);
        QTest::newRow("five eighths, even sides") << QSize(1100, 680) << QSize(1200, 674);
    }
    void framesLargerThanTheViewArriveScaled()
    {
        QFETCH(QSize, view);
        QFETCH(QSize, shown);
        const QSize size(1920, 1080);
        page->view().resize(view);
        QVERIFY(testsupport::waitUntil([&] { return page->view().size() == view; }, 10000));
        const bool drawn = show(pattern(size, ++phase), shown);
        const QString mismatch = drawn ? compareWithCanvas(size, phase, shown) : QStringLiteral("not drawn");
        page->view().resize(FullView);
        QVERIFY(testsupport::waitUntil([&] { return page->view().size() == FullView; }, 10000));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QVERIFY2(page->pageErrors().isEmpty(), qPrintable(page->pageErrors().join('\n')));
    }

    // A canvas laid out smaller than the view (a tile among others) gets the frames no larger
    // than it shows them, once the page has said so; laid out large again, it gets them whole.
    void framesFollowTheCanvasSize()
    {
        QSize size(1920, 1080);
        const auto layOut = [this](const QString& width, const QString& height) {
            page->eval(QStringLiteral("(() => { const c = document.querySelector('canvas[data-name=\"cam\"]');"
                                      " c.style.width = '%1'; c.style.height = '%2'; c.style.flex = '0 0 auto'; })()")
                           .arg(width, height));
        };
        std::unique_ptr<QTimer> timer = stream(&size);
        layOut(QStringLiteral("960px"), QStringLiteral("540px"));
        QVERIFY(page->waitFor(QStringLiteral("window.quorlaneFrames.stats('cam').width === 960"), SlowMs));
        timer.reset();
        QVERIFY(settle());
        const bool drawn = show(pattern(size, ++phase), QSize(960, 540));
        const QString mismatch = drawn ? compareWithCanvas(size, phase, QSize(960, 540)) : QStringLiteral("not drawn");
        layOut(QString(), QString());
        timer = stream(&size);
        QVERIFY(page->waitFor(QStringLiteral("window.quorlaneFrames.stats('cam').width === 1920"), SlowMs));
        timer.reset();
        QVERIFY(settle());
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QVERIFY2(page->pageErrors().isEmpty(), qPrintable(page->pageErrors().join('\n')));
    }

    // The file player's picture keeps the view's bound whatever space its canvas takes: a paused
    // video gets no next frame that could follow the canvas when it grows to full screen.
    void filePlayerFramesKeepTheViewsBound()
    {
        PageHarness main(QSize(1280, 800));
        QVERIFY(main.start());
        testsupport::PageFixture fixture;
        fixture.streams = 0;
        main.post(fixture.state());
        main.post({{"type", "filePlayer"}, {"open", true}, {"title", "clip.mp4"}, {"duration", 2000}, {"position", 0},
                   {"playing", false}, {"volume", 70}, {"muted", false}, {"fullscreen", false}, {"error", ""}});
        const QString file = QStringLiteral("window.quorlaneFrames.stats('__file__')");
        QVERIFY(main.waitFor(QStringLiteral("!!document.querySelector('canvas[data-name=\"__file__\"]')"), SlowMs));
        const QImage picture = pattern(QSize(1920, 1080), ++phase);
        for (int i = 0; i < 3; ++i) {
            const int before = main.eval(file + QStringLiteral(".painted")).toInt();
            main.view().sendFrame(QStringLiteral("__file__"), picture);
            QVERIFY(main.waitFor(QStringLiteral("%1.painted > %2").arg(file).arg(before), SlowMs));
        }
        // The canvas is laid out smaller than the picture; the view, 1280x800, shows it at six
        // eighths.
        QVERIFY(main.eval(QStringLiteral("document.querySelector('canvas[data-name=\"__file__\"]').clientHeight")).toInt() < 810);
        const QJsonObject shown = main.eval(file).toObject();
        QCOMPARE(QSize(shown.value("width").toInt(), shown.value("height").toInt()), QSize(1440, 810));
        QVERIFY2(main.pageErrors().isEmpty(), qPrintable(main.pageErrors().join('\n')));
    }

    // While frames flow the picture changes size, and later the page reloads: each time the
    // stream goes on and the canvas ends showing the last frame sent.
    void sizeChangeAndReloadMidStream()
    {
        QSize size(1280, 720);
        std::unique_ptr<QTimer> timer = stream(&size);
        // On a loaded machine, in a sanitizer build, a new size can take more than the usual ten
        // seconds to show.
        QVERIFY(page->waitFor(QStringLiteral("window.quorlaneFrames.stats('cam').width === 1280"), SlowMs));
        size = QSize(640, 368);
        QVERIFY(page->waitFor(QStringLiteral("window.quorlaneFrames.stats('cam').width === 640"), SlowMs));
        const int painted = stats().value("painted").toInt();
        QVERIFY(page->waitFor(QStringLiteral("window.quorlaneFrames.stats('cam').painted > %1").arg(painted + 5), SlowMs));
        timer->stop();
        QVERIFY(settle());
        QString mismatch = compareWithCanvas(size, phase);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        timer->start();
        QVERIFY(page->reload());
        page->post({{"type", "playerMode"}, {"name", Name}});
        // A fresh page on a fresh connection paints the stream again.
        QVERIFY(page->waitFor(QStringLiteral("window.quorlaneFrames.stats('cam').painted > 10"), SlowMs));
        QVERIFY(stats().value("connected").toBool());
        timer->stop();
        QVERIFY(settle());
        mismatch = compareWithCanvas(size, phase);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QVERIFY2(page->pageErrors().isEmpty(), qPrintable(page->pageErrors().join('\n')));
    }

    // A page with its socket open: another socket of the same page, with the right token and
    // origin, is refused, and the first keeps delivering.
    void secondSocketOfThePageIsRefused()
    {
        QVERIFY(show(pattern(QSize(640, 368), ++phase)));
        const QString address = FrameChannelProbe(page->view()).socket().address();
        page->eval(QStringLiteral("(() => { window.__second = { opened: false, closed: false, messages: 0 };"
                                  " const w = new WebSocket(%1); w.onopen = () => { window.__second.opened = true; };"
                                  " w.onmessage = () => { window.__second.messages++; };"
                                  " w.onclose = () => { window.__second.closed = true; }; return true; })()")
                       .arg(testsupport::jsString(address)));
        QVERIFY(page->waitFor(QStringLiteral("window.__second.closed")));
        QVERIFY(show(pattern(QSize(640, 368), ++phase)));
        QCOMPARE(page->eval(QStringLiteral("window.__second.messages")).toInt(), 0);
        QVERIFY(stats().value("connected").toBool());
    }

    // Without WebGL the page converts the picture itself; it looks the same.
    void scriptFallbackWithoutWebGL()
    {
        QWebEngineScript noWebGL;
        noWebGL.setName(QStringLiteral("test-no-webgl"));
        noWebGL.setSourceCode(QStringLiteral(
            "(() => { const get = HTMLCanvasElement.prototype.getContext;"
            " HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {"
            " return /webgl/.test(String(kind)) ? null : get.call(this, kind, ...rest); }; })();"));
        noWebGL.setInjectionPoint(QWebEngineScript::DocumentCreation);
        noWebGL.setWorldId(QWebEngineScript::MainWorld);
        page->engine().page()->scripts().insert(noWebGL);
        QVERIFY(page->reload());
        page->post({{"type", "playerMode"}, {"name", Name}});
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('canvas[data-name=\"cam\"]')")));
        const QSize size(1280, 720);
        QVERIFY(show(pattern(size, ++phase)));
        QCOMPARE(stats().value("renderer").toString(), QStringLiteral("2d"));
        const QString mismatch = compareWithCanvas(size, phase);
        page->engine().page()->scripts().remove(noWebGL);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QVERIFY2(page->pageErrors().isEmpty(), qPrintable(page->pageErrors().join('\n')));
    }
};

QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    // The page draws with WebGL where the engine offers it; this test is about that drawing.
    testsupport::enableEngineGl();
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QUORLANE_EXEC_WEB_TEST(TestPageFrames, browserData, result);
    return result;
}
#include "tst_page_frames.moc"
