// The page host against a scripted browser: start-up and its failures, what the page may do, the
// checks on its messages and drops, the video frame channel and the display trace.
#include "tests/support/fake_web_host.h"
#include "tests/support/frame_channel_probe.h"
#include "webui/i420_worker.h"
#include "webui/quorlane_web_view.h"
#include "webui/web_view_data.h"

#include "tests/support/event_wait.h"
#include "tests/support/temp_folders.h"
#include "tests/support/web_test_main.h"

#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QTest>

using testsupport::FakeWebBrowser;
using testsupport::FakeWebHost;
using WebHostCompletion = platform::WebHost::Completion;

namespace {

// Colours are given as QRgb and pass through QColor, so the fill converts them to the image's
// format. QImage::fill(uint) would store the number as a raw pixel value, which differs for
// formats such as RGB888 or Grayscale8.
QImage solid(int width, int height, QRgb colour, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(width, height, format);
    image.fill(QColor::fromRgba(colour));
    return image;
}

// Builds the page's answer to a videoFrame message by copying its three keys untouched, so ids
// that came as strings go back as strings. answersThatMatchNoFrameChangeNothing() shows that the
// view ignores the same ids sent as numbers.
QJsonObject consumed(const QJsonObject& frame, bool failed = false)
{
    QJsonObject answer{{"action", "frameConsumed"},
                       {"name", frame.value("name")},
                       {"buffer", frame.value("buffer")},
                       {"sequence", frame.value("sequence")}};
    if (failed)
        answer.insert("failed", true);
    return answer;
}

// Type and frame keys of every message, in order: "clearFrameBuffers:a", "videoBuffer:a:1",
// "videoFrame:a:1:1" (name, buffer, sequence).
QStringList outline(const QList<QJsonObject>& messages)
{
    // toString() gives an empty string for a JSON number, so an id posted as a number would show
    // up as "videoBuffer:a:" and fail the comparison. The outline thus checks the type of the ids
    // as well as their value.
    QStringList out;
    for (const QJsonObject& m : messages) {
        QString line = m.value("type").toString();
        for (const char* key : {"name", "buffer", "sequence"})
            if (m.contains(QLatin1String(key)))
                line += QLatin1Char(':') + m.value(QLatin1String(key)).toString();
        out << line;
    }
    return out;
}

// Returns the text of the view's status label, or an empty string when the label is hidden or
// absent.
QString statusOf(const QuorlaneWebView& view)
{
    const auto* label = view.findChild<QLabel*>();
    // isHidden() asks whether the label itself was hidden. isVisible() would also need the view on
    // screen, which no test here arranges.
    return label && !label->isHidden() ? label->text() : QString();
}

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so each row
// gets a fake host and empty records of its own. A test makes its view with start(), or by hand
// when it must hold back the browser or look at the state before one arrives. It then plays the
// page through FakeWebBrowser and checks what the view posted, navigated to or passed to its
// owner.
class TestQuorlaneWebView : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests of the run and not emptied between them, so files that must not exist
    // yet need names of their own, as with trace.jsonl and trace-window.jsonl.
    testsupport::TemporarySettingsFolder settings;
    // Must exist before a view is made, because the view's constructor already asks it for a
    // browser.
    std::unique_ptr<FakeWebHost> host;
    std::unique_ptr<QuorlaneWebView> view;
    // Messages that reached the owner's callback, in order. Those the view deals with itself, such
    // as frameConsumed, must not turn up here.
    QList<QJsonObject> actions;
    QList<QStringList> drops;

    // Makes the view, hooks its two callbacks to the records and waits for the browser. It returns
    // null on a timeout instead of checking by itself, because QVERIFY contains a plain return and
    // does not compile in a function with a result; the callers therefore check the pointer first.
    FakeWebBrowser* start()
    {
        view = std::make_unique<QuorlaneWebView>();
        view->message = [this](const QJsonObject& action) { actions << action; };
        view->droppedFiles = [this](const QStringList& paths) { drops << paths; };
        if (!testsupport::waitUntil([this] { return host->last() != nullptr; }))
            return nullptr;
        return host->last();
    }

    // Freezes the trace's clock at the given value until the next call, so time limits can be
    // tested to the millisecond without waiting.
    void setTraceClock(qint64 ms) { view->setTraceClock([ms] { return ms; }); }

private slots:
    void initTestCase() { settings.applyToThisProcess(); }

    void init()
    {
        host = std::make_unique<FakeWebHost>();
        actions.clear();
        drops.clear();
    }

    void cleanup()
    {
        // The view must go before the host: its browser was built on the host's list of browsers,
        // and that list has to be alive while the browser is destroyed.
        view.reset();
        host.reset();
        // The conversion thread outlives the view and finishes its jobs in order: what a test left
        // it (a 4K picture takes seconds under the thread sanitizer) would hold back the first
        // frames of the next. A tiny job asked for now is done when all before it are.
        QImage dot(2, 2, QImage::Format_RGB32);
        dot.fill(Qt::black);
        const std::shared_ptr<const I420Job> last = I420Worker::shared().convert(dot);
        QVERIFY(last);
        // The limit is raised far above the usual wait because the tiny job may stand behind a
        // large picture in the queue.
        QVERIFY(testsupport::waitUntil([&] { return last->done(); }, 120000));
    }

    void loadsThePageFromTheWebFolderUnderItsFixedOrigin()
    {
        // Holding the start keeps the view between construction and the browser's arrival, so the
        // loading text and the lost message can be checked before completeStarts() lets it go on.
        host->holdStarts = true;
        view = std::make_unique<QuorlaneWebView>();
        QVERIFY(!view->ready());
        QCOMPARE(statusOf(*view), QStringLiteral("Загрузка Quorlane…"));
        view->send({{"type", "notice"}}); // no browser yet: lost
        // No event loop has run since the constructor, so the start was asked for inside it, and
        // exactly once.
        QCOMPARE(host->folders, QStringList{WebViewData::directory("shell")});

        host->completeStarts();
        FakeWebBrowser* page = host->last();
        QVERIFY(page);
        QVERIFY(view->ready());
        QCOMPARE(statusOf(*view), QString());
        // The top-level name .invalid is reserved and never resolves in public DNS, so the page
        // can come from the mapped folder but not from a real server.
        QCOMPARE(page->mappedHost, QStringLiteral("quorlane.invalid"));
        QCOMPARE(page->mappedFolder, QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + "/web"));
        QCOMPARE(page->navigations, QList<QUrl>{QUrl("https://quorlane.invalid/quorlane.html")});
        // The notice sent before the browser came was dropped, not queued: nothing is posted after
        // the start either.
        QVERIFY(page->posted.isEmpty());

        view->send({{"type", "notice"}, {"text", "x"}});
        // The inner parentheses keep the preprocessor from splitting the braced list at its commas
        // into several macro arguments.
        QCOMPARE(page->posted, (QList<QJsonObject>{{{"type", "notice"}, {"text", "x"}}}));
    }

    // A row fails the start at one of three points: the call itself (startResult), its later
    // completion (completionResult) or the mapping of the page folder (failMapping). The last
    // column is the code the label must show, as eight lower-case hex digits.
    void startFailuresAreShownWithTheirCode_data()
    {
        QTest::addColumn<quint32>("startResult");
        QTest::addColumn<quint32>("completionResult");
        QTest::addColumn<bool>("failMapping");
        QTest::addColumn<QString>("code");
        QTest::newRow("no browser layer") << 0x80004002u << 0u << false << "80004002";
        QTest::newRow("start refused") << 0x8007000eu << 0u << false << "8007000e";
        QTest::newRow("start fails later") << 0u << 0x80070005u << false << "80070005";
        // Both results are 0 here, so the expected code does not come from the row's numbers but
        // from the failed mapping.
        QTest::newRow("page folder cannot be served") << 0u << 0u << true << "80004005";
    }
    void startFailuresAreShownWithTheirCode()
    {
        QFETCH(quint32, startResult);
        QFETCH(quint32, completionResult);
        QFETCH(bool, failMapping);
        QFETCH(QString, code);
        // Set before the view is made, since the constructor asks for the browser at once and
        // would otherwise see a successful start.
        host->startResult = startResult;
        host->holdStarts = true;
        view = std::make_unique<QuorlaneWebView>();
        // A refused start leaves no completion to run; the label must already show the code when
        // the constructor returns.
        if (startResult == 0) {
            QCOMPARE(host->pending.size(), 1);
            if (failMapping) {
                // The browser comes, but the page folder cannot be served.
                const WebHostCompletion done = host->pending.takeFirst();
                // The browser is built by hand so that failMapping is set before the view gets it.
                // The completion itself reports success with 0 and hands over ownership, which
                // leaves the mapping as the step that fails.
                auto browser = std::make_unique<FakeWebBrowser>(&host->browsers);
                browser->failMapping = true;
                done(0, std::move(browser));
            } else {
                host->completeStarts(completionResult);
            }
        }
        QVERIFY(!view->ready());
        QCOMPARE(statusOf(*view),
                 QStringLiteral("Не удалось открыть интерфейс Quorlane (0x%1). Требуется WebView2 Runtime.").arg(code));
        // Nothing navigates, and nothing is retried.
        for (FakeWebBrowser* browser : host->browsers)
            QVERIFY(browser->navigations.isEmpty());
        // Lets a queued retry run. As starts are still held, it would then show up in the host's
        // pending list.
        QCoreApplication::processEvents();
        QVERIFY(host->pending.isEmpty());
    }

    void dataFolderThatCannotBeMadeIsShownWithItsPath()
    {
        // The data location sits below a plain file, so the browser's folder cannot be made.
        QVERIFY(settings.writeFile("blocked", "x"));
        // The variable belongs to the whole process, so it is put back before the first check on
        // the view: a failing QVERIFY returns at once and would leave the blocked path to the
        // tests that follow.
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", settings.filePath("blocked/data").toUtf8());
        view = std::make_unique<QuorlaneWebView>();
        // Asked for while the variable still points below the plain file, so that it names the
        // folder the view has just tried to make.
        const QString folder = WebViewData::directory("shell");
        qputenv("XDG_DATA_HOME", saved);
        QVERIFY(folder.startsWith(settings.filePath("blocked/data")));
        QCOMPARE(statusOf(*view), QStringLiteral("Нет доступа к папке данных интерфейса: ") + folder);
        // The failure comes before the browser: no start was asked for at all.
        QVERIFY(host->folders.isEmpty());
        QVERIFY(!view->ready());
    }

    // The browser may arrive after its widget is gone; it is closed at once, nothing runs on the
    // dead widget.
    void browserArrivingAfterTheWidgetIsGoneIsClosed()
    {
        host->holdStarts = true;
        view = std::make_unique<QuorlaneWebView>();
        // The completion is still held by the host, so it outlives the view and must notice by
        // itself that the widget is gone when completeStarts() runs it.
        view.reset();
        host->completeStarts();
        // The late browser was handed over and destroyed straight away, which took it off the
        // host's list.
        QVERIFY(host->browsers.isEmpty());
    }

    // pageNavigates() tells whether the view lets a navigation through. The whole address must
    // match: a fragment, another document of the same origin, a foreign host and a local file are
    // all turned down.
    void pageMayOnlyShowItself()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        QVERIFY(page->pageNavigates(QUrl("https://quorlane.invalid/quorlane.html")));
        QVERIFY(!page->pageNavigates(QUrl("https://quorlane.invalid/quorlane.html#settings")));
        QVERIFY(!page->pageNavigates(QUrl("https://quorlane.invalid/other.html")));
        QVERIFY(!page->pageNavigates(QUrl("https://example.com/")));
        QVERIFY(!page->pageNavigates(QUrl("file:///etc/passwd")));
        // Frames are held to the same address.
        QVERIFY(!page->pageNavigates(QUrl("https://example.com/"), false));
        for (const char* permission : {"microphone", "camera", "notifications", "geolocation", "screen"})
            QVERIFY2(!page->pageAsksPermission(QLatin1String(permission)), permission);
        // A new window is swallowed: nothing opens, nothing navigates.
        QVERIFY(!page->pageOpensWindow(QUrl("https://example.com/")));
        QCOMPARE(host->browsers.size(), 1);
        // The one navigation counted is the view's own at start-up.
        QCOMPARE(page->navigations.size(), 1);
    }

    // A message is delivered when its source is exactly the page's address, its text is within the
    // size limit and it parses as one JSON object. Some actions that pass these checks still stop
    // at the view, as the rows for dropFiles and frameConsumed show.
    void pageMessagesAreChecked_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("delivered");
        const QString page = "https://quorlane.invalid/quorlane.html";
        // Objects of exactly the given length in UTF-16 units.
        const auto sized = [](int length, const QString& unit) {
            const QString head = "{\"action\":\"send\",\"text\":\"";
            const QString tail = "\"}";
            // The fixed parts take 25 and 2 units, so a length of 65536 leaves 65536 - 27 = 65509
            // units to fill.
            const int units = length - int(head.size() + tail.size());
            return head + unit.repeated(units / int(unit.size())) + tail;
        };
        QTest::newRow("object from the page") << page << "{\"action\":\"mic\"}" << true;
        QTest::newRow("from another origin") << "https://evil.invalid/quorlane.html" << "{\"action\":\"mic\"}" << false;
        QTest::newRow("from another document of the origin") << "https://quorlane.invalid/frame.html" << "{\"action\":\"mic\"}" << false;
        QTest::newRow("from the page with a fragment") << page + "#x" << "{\"action\":\"mic\"}" << false;
        // The limit is inclusive: 65536 units pass and 65537, in the next row, do not.
        QTest::newRow("at the size limit") << page << sized(65536, "a") << true;
        QTest::newRow("one unit over") << page << sized(65537, "a") << false;
        // An emoji is one surrogate pair, two UTF-16 units but four bytes in UTF-8. The 65509 / 2
        // = 32754 of them make 131043 bytes of JSON, so this row passes only if the limit counts
        // units and not bytes.
        QTest::newRow("at the limit in surrogate pairs") << page << sized(65536, QString::fromUtf8("😀")) << true;
        QTest::newRow("array") << page << "[{\"action\":\"mic\"}]" << false;
        QTest::newRow("number") << page << "42" << false;
        QTest::newRow("string") << page << "\"mic\"" << false;
        QTest::newRow("malformed") << page << "{\"action\":\"mic\"" << false;
        QTest::newRow("empty") << page << "" << false;
        QTest::newRow("two objects") << page << "{\"action\":\"mic\"}{\"action\":\"deafen\"}" << false;
        // The view handles this action itself. Without files there is nothing to report, so
        // neither the action callback nor the drop callback may run.
        QTest::newRow("drop without files") << page << "{\"action\":\"dropFiles\"}" << false;
        // Frame answers belong to the view's frame channel, so even an incomplete one is swallowed
        // and not passed to the owner.
        QTest::newRow("frame answer") << page << "{\"action\":\"frameConsumed\",\"name\":\"a\"}" << false;
        // The view acts on "ready" by starting its frame channel afresh, yet the owner still gets
        // the message; the same goes for the display rate, which is also traced.
        QTest::newRow("ready goes on") << page << "{\"action\":\"ready\"}" << true;
        QTest::newRow("display rate goes on") << page << "{\"action\":\"displayFps\",\"fps\":30}" << true;
    }
    void pageMessagesAreChecked()
    {
        QFETCH(QString, source);
        QFETCH(QString, json);
        QFETCH(bool, delivered);
        FakeWebBrowser* page = start();
        QVERIFY(page);
        // Sends raw text under a claimed source, so malformed JSON and foreign documents can be
        // tried, which a ready-made object would not allow.
        page->pageSendsText(json, QUrl(source));
        QCOMPARE(actions.size(), delivered ? 1 : 0);
        if (delivered)
            QCOMPARE(actions.first(), QJsonDocument::fromJson(json.toUtf8()).object());
        QVERIFY(drops.isEmpty());
    }

    // A drop is taken whole or not at all. Twenty files is the inclusive limit, and a twenty-first
    // refuses all of them instead of cutting the list.
    void droppedFilesReachTheOwnerWhole_data()
    {
        QTest::addColumn<QStringList>("objects");
        QTest::addColumn<bool>("delivered");
        QStringList twenty;
        for (int i = 0; i < 20; ++i)
            twenty << QStringLiteral("/tmp/file-%1.txt").arg(i);
        QTest::newRow("one") << QStringList{"/tmp/a.png"} << true;
        QTest::newRow("twenty in order") << twenty << true;
        QTest::newRow("none") << QStringList{} << false;
        QTest::newRow("twenty-one") << (twenty + QStringList{"/tmp/b"}) << false;
        // The empty path stands for a dropped object that is no file. The two good files beside it
        // are refused with it.
        QTest::newRow("one object is no file") << QStringList{"/tmp/a", "", "/tmp/c"} << false;
    }
    void droppedFilesReachTheOwnerWhole()
    {
        QFETCH(QStringList, objects);
        QFETCH(bool, delivered);
        FakeWebBrowser* page = start();
        QVERIFY(page);
        page->pageDrops(objects);
        // Comparing the list of calls checks three things at once: one call per drop, all paths in
        // it, and their order.
        QCOMPARE(drops, delivered ? QList<QStringList>{objects} : QList<QStringList>{});
        QVERIFY(actions.isEmpty()); // the owner's action callback never sees a drop
    }

    // The first frame of a name announces fresh buffers with the view's socket; the page that
    // connects then gets the frame's bytes as BT.709 limited-range I420, stamped with its buffer
    // and sequence.
    void firstFrameAnnouncesItsBufferAndSocket()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        view->sendFrame("alice", solid(3, 2, qRgb(255, 0, 0)));
        // The order matters to the page: old buffers are cleared first, then the buffer is
        // announced with its size and socket address, and only then does a frame refer to it.
        QCOMPARE(outline(page->posted), (QStringList{"clearFrameBuffers:alice", "videoBuffer:alice:1", "videoFrame:alice:1:1"}));
        const QJsonObject announced = page->posted.at(1);
        QCOMPARE(announced.value("width").toInt(), 3);
        QCOMPARE(announced.value("height").toInt(), 2);
        QVERIFY(announced.value("buffer").isString());
        const QUrl address(announced.value("url").toString());
        QCOMPARE(address.scheme(), QStringLiteral("ws"));
        QCOMPARE(address.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(address.port(), int(FrameChannelProbe(*view).socket().port()));
        // The token is the secret part of the address; socketRefusesAnyoneButThePage() shows that
        // a connection without the right one is closed.
        QVERIFY(QUrlQuery(address).queryItemValue("token").size() >= 40);

        // The page connects after the frame was sent, as it does in real use, since it learns the
        // address from the announcement. The view therefore has to keep the bytes until somebody
        // is there to read them.
        testsupport::FrameSocketClient client;
        client.open(address);
        QVERIFY(client.waitOpen());
        QVERIFY(client.waitMessages(1)); // the frame in flight, sent once the page is there
        const testsupport::SocketFrame frame = testsupport::SocketFrame::read(client.messages.first());
        QVERIFY(frame.valid);
        QCOMPARE(frame.buffer, 1u);
        QCOMPARE(frame.sequence, 1u);
        QCOMPARE(frame.width, 3u);
        QCOMPARE(frame.height, 2u);
        // Red in BT.709 limited range: Y = 16 + 219 * 0.2126 = 62.6, U = 128 - 224 * 0.2126 /
        // 1.8556 = 102.3 and V = 128 + 224 * 0.5 = 240. A difference of one is allowed for
        // rounding. Pixel (2, 1) lies in the last, half-covered chroma column.
        QVERIFY(qAbs(frame.y(2, 1) - 63) <= 1);
        QVERIFY(qAbs(frame.u(2, 1) - 102) <= 1);
        QVERIFY(qAbs(frame.v(2, 1) - 240) <= 1);
        QVERIFY(actions.isEmpty());
    }

    // The expected values follow BT.709 limited range, rounded. For blue: Y = 16 + 219 * 0.0722 =
    // 31.8, U = 128 + 112 = 240, V = 128 - 224 * 0.0722 / 1.5748 = 117.7. Greys keep both chroma
    // values at 128, and the grey level 9 gives Y = 16 + 219 * 9 / 255 = 23.7.
    void framesOfEveryFormatArriveAsI420_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<uint>("colour");
        QTest::addColumn<QList<int>>("yuv");
        QTest::newRow("RGB32 white") << int(QImage::Format_RGB32) << qRgb(255, 255, 255) << QList<int>{235, 128, 128};
        QTest::newRow("RGB32 black") << int(QImage::Format_RGB32) << qRgb(0, 0, 0) << QList<int>{16, 128, 128};
        QTest::newRow("RGB32 blue") << int(QImage::Format_RGB32) << qRgb(0, 0, 255) << QList<int>{32, 240, 118};
        QTest::newRow("RGB888 green") << int(QImage::Format_RGB888) << qRgb(0, 255, 0) << QList<int>{173, 42, 26};
        QTest::newRow("ARGB32 opaque grey") << int(QImage::Format_ARGB32) << qRgba(128, 128, 128, 255) << QList<int>{126, 128, 128};
        QTest::newRow("Grayscale8") << int(QImage::Format_Grayscale8) << qRgb(9, 9, 9) << QList<int>{24, 128, 128};
    }
    void framesOfEveryFormatArriveAsI420()
    {
        QFETCH(int, format);
        QFETCH(uint, colour);
        QFETCH(QList<int>, yuv);
        FakeWebBrowser* page = start();
        QVERIFY(page);
        testsupport::FrameSocketClient client;
        // Here the socket is open before any frame exists, the opposite order to
        // firstFrameAnnouncesItsBufferAndSocket(), so both ways round are covered.
        client.open(QUrl(FrameChannelProbe(*view).socket().address()));
        QVERIFY(client.waitOpen());
        // Odd sizes: the last chroma column and row cover one pixel only.
        view->sendFrame("x", solid(37, 5, colour, QImage::Format(format)));
        QVERIFY(client.waitMessages(1));
        const testsupport::SocketFrame frame = testsupport::SocketFrame::read(client.messages.first());
        QVERIFY(frame.valid);
        QCOMPARE(QSize(int(frame.width), int(frame.height)), QSize(37, 5));
        // A 37 x 5 picture has 19 x 3 chroma samples. Pixel (36, 4) reads the last one, at (18,
        // 2), where a wrong rounding of the plane sizes would show.
        for (const QPoint at : {QPoint(0, 0), QPoint(36, 4), QPoint(17, 2)}) {
            QVERIFY2(qAbs(frame.y(at.x(), at.y()) - yuv.at(0)) <= 1, qPrintable(QString::number(frame.y(at.x(), at.y()))));
            QVERIFY2(qAbs(frame.u(at.x(), at.y()) - yuv.at(1)) <= 1, qPrintable(QString::number(frame.u(at.x(), at.y()))));
            QVERIFY2(qAbs(frame.v(at.x(), at.y()) - yuv.at(2)) <= 1, qPrintable(QString::number(frame.v(at.x(), at.y()))));
        }
    }

    // A picture goes to the page no larger than the view shows it, scaled by whole eighths.
    void sentSizeCoversTheViewByEighths_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("view");
        QTest::addColumn<QSize>("sent");
        QTest::newRow("fits") << QSize(1280, 720) << QSize(1920, 1080) << QSize(1280, 720);
        QTest::newRow("just fits") << QSize(1920, 1080) << QSize(1920, 1080) << QSize(1920, 1080);
        QTest::newRow("a pixel short") << QSize(1920, 1080) << QSize(1919, 1080) << QSize(1920, 1080);
        // 1280 / 1920 is 5.33 eighths, less than 800 / 1080 with 5.93, so the width decides.
        // Rounded up to six eighths the picture becomes 1440 x 810.
        QTest::newRow("three quarters") << QSize(1920, 1080) << QSize(1280, 800) << QSize(1440, 810);
        QTest::newRow("a little smaller, same step") << QSize(1920, 1080) << QSize(1250, 790) << QSize(1440, 810);
        QTest::newRow("narrow view decides") << QSize(1920, 1080) << QSize(480, 1000) << QSize(480, 270);
        // 1100 / 1920 is 4.58 eighths, so five are used: 1920 * 5 / 8 = 1200 and 1080 * 5 / 8 =
        // 675, which is cut to the even 674.
        QTest::newRow("even sides") << QSize(1920, 1080) << QSize(1100, 680) << QSize(1200, 674);
        QTest::newRow("an eighth at least") << QSize(1920, 1080) << QSize(10, 10) << QSize(240, 134);
        QTest::newRow("odd picture") << QSize(1001, 601) << QSize(500, 300) << QSize(500, 300);
        // An empty view gives no bound, so the picture keeps its full size instead of shrinking to
        // the smallest step.
        QTest::newRow("no view yet") << QSize(1920, 1080) << QSize(0, 0) << QSize(1920, 1080);
        // The width decides with 2.67 eighths, so three are used, which would leave sides of 1 and
        // 0. They are raised to 2 but not above the picture's own side, which gives 2 x 1.
        QTest::newRow("a thin picture keeps its one row") << QSize(3, 1) << QSize(1, 1) << QSize(2, 1);
        QTest::newRow("a tiny picture never grows") << QSize(2, 1) << QSize(1, 1) << QSize(2, 1);
    }
    void sentSizeCoversTheViewByEighths()
    {
        QFETCH(QSize, picture);
        // This local size hides the member of the same name for the rest of the function.
        // sentSize() is static, so the test needs neither a view nor a browser.
        QFETCH(QSize, view);
        QFETCH(QSize, sent);
        QCOMPARE(QuorlaneWebView::sentSize(picture, view), sent);
    }

    // A view smaller than the stream announces and gets the smaller picture, in its colours.
    void largerFramesGoScaledToTheView()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        // Resized before the first frame, so one announcement is enough. 640 / 1920 is 2.67
        // eighths, rounded up to three: 1920 * 3 / 8 = 720 and 1080 * 3 / 8 = 405, cut to 404.
        view->resize(640, 360);
        testsupport::FrameSocketClient client;
        client.open(QUrl(FrameChannelProbe(*view).socket().address()));
        QVERIFY(client.waitOpen());
        view->sendFrame("s", solid(1920, 1080, qRgb(0, 0, 255)));
        const QList<QJsonObject> announced = page->postedOfType("videoBuffer");
        QCOMPARE(announced.size(), 1);
        QCOMPARE(announced.first().value("width").toInt(), 720);
        QCOMPARE(announced.first().value("height").toInt(), 404);
        QVERIFY(client.waitMessages(1));
        const testsupport::SocketFrame frame = testsupport::SocketFrame::read(client.messages.first());
        QVERIFY(frame.valid);
        QCOMPARE(QSize(int(frame.width), int(frame.height)), QSize(720, 404));
        // Both far corners and the middle are read, so a scaled picture that fills just part of
        // its planes would be noticed.
        for (const QPoint at : {QPoint(0, 0), QPoint(719, 403), QPoint(360, 200)}) {
            QVERIFY(qAbs(frame.y(at.x(), at.y()) - 32) <= 1);
            QVERIFY(qAbs(frame.u(at.x(), at.y()) - 240) <= 1);
            QVERIFY(qAbs(frame.v(at.x(), at.y()) - 118) <= 1);
        }
    }

    // The space the page says it shows a name in bounds the next frames (whole eighths, as for
    // the view); a word that is no size leaves the view's bound. A change of size renews the
    // buffers once both are back.
    void framesFollowTheSpaceThePageShowsThemIn_data()
    {
        QTest::addColumn<QJsonValue>("width");
        QTest::addColumn<QJsonValue>("height");
        QTest::addColumn<QSize>("sent");
        QTest::newRow("a tile") << QJsonValue(480) << QJsonValue(270) << QSize(480, 270);
        // The page can lower the view's bound but not raise it: a space larger than the view still
        // gives the view's own 1440 x 810.
        QTest::newRow("larger than the view") << QJsonValue(4000) << QJsonValue(3000) << QSize(1440, 810);
        // 700 / 1920 is 2.92 eighths and 700 / 1080 is 5.19; the smaller, rounded up to three,
        // gives 720 x 405, cut to 404.
        QTest::newRow("odd eighth") << QJsonValue(700) << QJsonValue(700) << QSize(720, 404);
        QTest::newRow("one pixel") << QJsonValue(1) << QJsonValue(1) << QSize(240, 134);
        QTest::newRow("zero") << QJsonValue(0) << QJsonValue(270) << QSize(1440, 810);
        QTest::newRow("negative") << QJsonValue(-480) << QJsonValue(270) << QSize(1440, 810);
        QTest::newRow("text") << QJsonValue("480") << QJsonValue("270") << QSize(1440, 810);
        QTest::newRow("fraction") << QJsonValue(480.5) << QJsonValue(270) << QSize(1440, 810);
        QTest::newRow("beyond any screen") << QJsonValue(1e12) << QJsonValue(270) << QSize(1440, 810);
        // An undefined value stands for a key that is left out of the answer.
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << QJsonValue(QJsonValue::Undefined) << QSize(1440, 810);
    }
    void framesFollowTheSpaceThePageShowsThemIn()
    {
        QFETCH(QJsonValue, width);
        QFETCH(QJsonValue, height);
        QFETCH(QSize, sent);
        FakeWebBrowser* page = start();
        QVERIFY(page);
        view->resize(1280, 720);
        view->sendFrame("s", solid(1920, 1080, qRgb(0, 0, 255)));
        // A second frame takes the name's other buffer, so both are out, and both answers then
        // carry the space.
        view->sendFrame("s", solid(1920, 1080, qRgb(0, 0, 255)));
        QList<QJsonObject> frames = page->postedOfType("videoFrame");
        QCOMPARE(frames.size(), 2);
        for (const QJsonObject& frame : frames) {
            QJsonObject answer = consumed(frame);
            if (!width.isUndefined())
                answer.insert("areaWidth", width);
            if (!height.isUndefined())
                answer.insert("areaHeight", height);
            page->pageSends(answer);
        }
        // Both buffers are back by now, so a new size can take effect with this very frame.
        view->sendFrame("s", solid(1920, 1080, qRgb(0, 0, 255)));
        const QList<QJsonObject> announced = page->postedOfType("videoBuffer");
        QVERIFY(!announced.isEmpty());
        // When the size stays at 1440 x 810 nothing new is announced, and the last announcement is
        // still that of the second frame, with the same size.
        QCOMPARE(QSize(announced.last().value("width").toInt(), announced.last().value("height").toInt()), sent);
        // The first frame cleared the name's buffers; a new size clears them again.
        QCOMPARE(page->postedOfType("clearFrameBuffers").size(), sent == QSize(1440, 810) ? 1 : 2);
        QCOMPARE(page->postedOfType("videoFrame").size(), 3);
    }

    // The largest picture, 3840 x 2160, is an inclusive limit that holds for each side by itself:
    // a single column or row more drops the frame.
    void framesOutsideTheLimitsAreDropped_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("sent");
        QTest::newRow("largest") << "a" << QSize(3840, 2160) << true;
        QTest::newRow("one column more") << "a" << QSize(3841, 2160) << false;
        QTest::newRow("one row more") << "a" << QSize(3840, 2161) << false;
        QTest::newRow("no name") << "" << QSize(4, 4) << false;
        QTest::newRow("null picture") << "a" << QSize() << false;
    }
    void framesOutsideTheLimitsAreDropped()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QFETCH(bool, sent);
        FakeWebBrowser* page = start();
        QVERIFY(page);
        // A default QSize is invalid, which selects a null QImage for the last row.
        view->sendFrame(name, size.isValid() ? solid(size.width(), size.height(), qRgb(1, 1, 1)) : QImage());
        QCOMPARE(page->postedOfType("videoFrame").size(), sent ? 1 : 0);
    }

    // The view carries frames for at most sixteen names at a time. Further names get nothing until
    // forgetFrames() frees a place.
    void seventeenthNameWaitsForAFreeOne()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        for (int i = 0; i < 16; ++i)
            view->sendFrame(QString::number(i), solid(2, 2, qRgb(i, 0, 0)));
        QCOMPARE(page->postedOfType("videoFrame").size(), 16);
        view->sendFrame("late", solid(2, 2, 0));
        // The count is unchanged: the seventeenth name's frame is turned away.
        QCOMPARE(page->postedOfType("videoFrame").size(), 16);
        // The sixteen keep flowing.
        view->sendFrame("3", solid(2, 2, 0));
        QCOMPARE(page->postedOfType("videoFrame").size(), 17);
        view->forgetFrames("7");
        // Clearing the name is the last message posted, so freeing a place does not bring back the
        // refused frame; "late" has to send again.
        QCOMPARE(outline({page->posted.last()}), QStringList{"clearFrameBuffers:7"});
        view->sendFrame("late", solid(2, 2, 0));
        // section() keeps the type and the name and leaves out the ids, which depend on how many
        // buffers the view has handed out before.
        QCOMPARE(outline({page->postedOfType("videoFrame").last()}).first().section(':', 0, 1), QStringLiteral("videoFrame:late"));
    }

    // Two frames out at most; while both are out, the newest frame waits and newer ones replace
    // it, so one answer sends the latest picture.
    void twoBuffersThenTheNewestFrameWaits()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        testsupport::FrameSocketClient client;
        client.open(QUrl(FrameChannelProbe(*view).socket().address()));
        QVERIFY(client.waitOpen());
        view->sendFrame("s", solid(2, 1, qRgb(255, 0, 0)));
        view->sendFrame("s", solid(2, 1, qRgb(0, 255, 0)));
        view->sendFrame("s", solid(2, 1, qRgb(0, 0, 255)));
        view->sendFrame("s", solid(2, 1, qRgb(255, 255, 255)));
        // Two of the four frames are posted, each in a buffer of its own. Blue waited and was
        // replaced by white, so neither shows up yet.
        QCOMPARE(outline(page->posted), (QStringList{"clearFrameBuffers:s", "videoBuffer:s:1", "videoFrame:s:1:1",
                                                     "videoBuffer:s:2", "videoFrame:s:2:2"}));
        const QList<QJsonObject> frames = page->postedOfType("videoFrame");
        // The bytes follow once converted; a frame answered before that never sends them.
        QVERIFY(client.waitMessages(2));
        page->pageSends(consumed(frames.at(0)));
        // The waiting frame takes the buffer that was freed, number 1, and the next sequence, 3.
        // Sequences are given when a frame is posted, so the replaced blue frame used none up.
        QCOMPARE(outline({page->posted.last()}), QStringList{"videoFrame:s:1:3"});
        QVERIFY(client.waitMessages(3));
        const testsupport::SocketFrame third = testsupport::SocketFrame::read(client.messages.at(2));
        QCOMPARE(third.buffer, 1u);
        QCOMPARE(third.sequence, 3u);
        // White has Y = 235 and the replaced blue frame would have 32, so this tells which of the
        // two was kept.
        QCOMPARE(third.y(0, 0), 235); // the fourth frame, white
        // Buffers are reused while the size stays: no new announcement.
        QCOMPARE(page->postedOfType("videoBuffer").size(), 2);
        page->pageSends(consumed(frames.at(1)));
        // Five messages from the start and one for the waiting frame; the second answer frees its
        // buffer without posting.
        QCOMPARE(page->posted.size(), 6); // nothing was waiting
        QVERIFY(actions.isEmpty());
    }

    // An answer frees a buffer only if name, buffer and sequence all match a frame that is out,
    // with both ids as strings. The rows break one of these conditions at a time, and the last
    // leaves out all the keys.
    void answersThatMatchNoFrameChangeNothing_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::newRow("sequence as a number") << QJsonObject{{"action", "frameConsumed"}, {"name", "s"}, {"buffer", "1"}, {"sequence", 1}};
        QTest::newRow("buffer as a number") << QJsonObject{{"action", "frameConsumed"}, {"name", "s"}, {"buffer", 1}, {"sequence", "1"}};
        QTest::newRow("stale sequence") << QJsonObject{{"action", "frameConsumed"}, {"name", "s"}, {"buffer", "1"}, {"sequence", "0"}};
        // Buffer 2 is out with sequence 2, so the pair of 2 and 1 is wrong although both numbers
        // exist for this name.
        QTest::newRow("other buffer's sequence") << QJsonObject{{"action", "frameConsumed"}, {"name", "s"}, {"buffer", "2"}, {"sequence", "1"}};
        QTest::newRow("unknown name") << QJsonObject{{"action", "frameConsumed"}, {"name", "t"}, {"buffer", "1"}, {"sequence", "1"}};
        QTest::newRow("no keys") << QJsonObject{{"action", "frameConsumed"}};
    }
    void answersThatMatchNoFrameChangeNothing()
    {
        QFETCH(QJsonObject, answer);
        FakeWebBrowser* page = start();
        QVERIFY(page);
        view->sendFrame("s", solid(2, 1, 0));
        view->sendFrame("s", solid(2, 1, 0));
        view->sendFrame("s", solid(2, 1, 0)); // waits
        // A third frame is waiting at this point, so a wrongly accepted answer would post it at
        // once and change the count.
        const qsizetype before = page->posted.size();
        page->pageSends(answer);
        QCOMPARE(page->posted.size(), before);
        QVERIFY(actions.isEmpty()); // consumed all the same
        // The real answer still frees its buffer.
        page->pageSends(consumed(page->postedOfType("videoFrame").first()));
        // One message more: the waiting frame goes out in the freed buffer, which was announced
        // before and needs no new videoBuffer.
        QCOMPARE(page->posted.size(), before + 1);
    }

    void sizeChangeWaitsUntilBothBuffersAreBack()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        view->sendFrame("s", solid(4, 4, 0));
        view->sendFrame("s", solid(4, 4, 0));
        const QList<QJsonObject> out = page->postedOfType("videoFrame");
        const qsizetype before = page->posted.size();
        // The new size cannot use the 4 x 4 buffers, so this frame waits. Even a free buffer does
        // not help it while the other one is still out, because clearing the name drops both.
        view->sendFrame("s", solid(8, 2, qRgb(9, 9, 9)));
        page->pageSends(consumed(out.at(0)));
        QCOMPARE(page->posted.size(), before); // one buffer is still out
        page->pageSends(consumed(out.at(1)));
        // The ids go on from the view's counter, so the renewed buffer is number 3 and cannot be
        // mistaken for one of the two old ones.
        QCOMPARE(outline(page->posted.mid(before)), (QStringList{"clearFrameBuffers:s", "videoBuffer:s:3", "videoFrame:s:3:3"}));
        QCOMPARE(page->postedOfType("videoBuffer").last().value("width").toInt(), 8);
    }

    void failedFrameStopsTheNameUntilItIsForgotten()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        view->sendFrame("s", solid(2, 2, 0));
        view->sendFrame("s", solid(2, 2, 0));
        view->sendFrame("s", solid(2, 2, 0)); // waits, and is dropped by the failure
        const QList<QJsonObject> out = page->postedOfType("videoFrame");
        // The failed answer stops the whole name, not just its buffer: the waiting frame is thrown
        // away and the page is told once, by a notice.
        page->pageSends(consumed(out.at(0), true));
        const QList<QJsonObject> notices = page->postedOfType("notice");
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first().value("text").toString(),
                 QStringLiteral("Не удалось отобразить видео. Закройте и снова откройте трансляцию."));
        page->pageSends(consumed(out.at(1), true)); // the other buffer fails as well: still one notice
        view->sendFrame("s", solid(2, 2, 0));
        QCOMPARE(page->postedOfType("notice").size(), 1);
        // Still the first two frames: neither the waiting one nor the one sent after the failure
        // was posted.
        QCOMPARE(page->postedOfType("videoFrame").size(), 2);

        view->forgetFrames("s");
        view->sendFrame("s", solid(2, 2, 0));
        // The first clear comes from forgetFrames() and the second from the first frame of a name
        // the view no longer knows. Buffer and sequence go on at 3, after the two used before the
        // failure.
        QCOMPARE(outline(page->posted.mid(page->posted.size() - 4)),
                 (QStringList{"clearFrameBuffers:s", "clearFrameBuffers:s", "videoBuffer:s:3", "videoFrame:s:3:3"}));
    }

    // A reloaded page has lost its buffers: "ready" drops every record without telling it, and
    // the next frames start with new buffers whose ids go on from the view's counter. The new
    // load gets a token of its own: the old page's connection is closed and its token refused.
    void readyStartsEveryNameAfresh()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        // Taken before "ready", which replaces the token and with it this address.
        const QString oldAddress = FrameChannelProbe(*view).socket().address();
        testsupport::FrameSocketClient oldPage;
        oldPage.open(QUrl(oldAddress));
        QVERIFY(oldPage.waitOpen());
        view->sendFrame("a", solid(2, 2, 0));
        view->sendFrame("b", solid(2, 2, 0));
        // Name "a" has buffer 1 and "b" has buffers 2 and 3 by now, which is why the first buffer
        // after the reload is number 4.
        view->sendFrame("b", solid(2, 2, 0));
        const qsizetype before = page->posted.size();
        page->pageSends({{"action", "ready"}});
        QCOMPARE(page->posted.size(), before);
        QCOMPARE(actions, (QList<QJsonObject>{{{"action", "ready"}}}));
        QVERIFY(oldPage.waitClosed());
        view->sendFrame("b", solid(2, 2, 0));
        QCOMPARE(outline(page->posted.mid(before)), (QStringList{"clearFrameBuffers:b", "videoBuffer:b:4", "videoFrame:b:4:4"}));
        // The second message after the reload is the videoBuffer announcement, the one that
        // carries the address with the new token.
        const QString newAddress = page->posted.at(before + 1).value("url").toString();
        QVERIFY(newAddress != oldAddress);

        testsupport::FrameSocketClient stale;
        stale.open(QUrl(oldAddress));
        // A refusal may end the connection during the handshake or just after it, and both count.
        QVERIFY(!stale.waitOpen() || stale.waitClosed());
        testsupport::FrameSocketClient fresh;
        fresh.open(QUrl(newAddress));
        QVERIFY(fresh.waitOpen());
        QVERIFY(fresh.waitMessages(1));
        // The first message on the new connection is frame 4; the three frames meant for the old
        // page are not sent again.
        QCOMPARE(testsupport::SocketFrame::read(fresh.messages.first()).sequence, 4u);
        QVERIFY(stale.messages.isEmpty());
    }

    // Only the page's current load reads frames: on the page's origin, with its token, one
    // connection at a time. Whoever is refused hears nothing, and the page still gets in.
    void socketRefusesAnyoneButThePage_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("change");
        const QString page = QStringLiteral("https://quorlane.invalid");
        QTest::newRow("no token") << page << "no token";
        QTest::newRow("wrong token") << page << "wrong token";
        QTest::newRow("token one character short") << page << "short token";
        QTest::newRow("other path") << page << "other path";
        QTest::newRow("foreign origin") << "https://evil.invalid" << "";
        QTest::newRow("origin on another port") << "https://quorlane.invalid:8443" << "";
        QTest::newRow("no origin") << "" << "";
        QTest::newRow("second connection") << page << "second";
    }
    void socketRefusesAnyoneButThePage()
    {
        QFETCH(QString, origin);
        QFETCH(QString, change);
        FakeWebBrowser* page = start();
        QVERIFY(page);
        // A frame is already out and would be sent to whoever connects first, so an intruder let
        // in by mistake would have something to read.
        view->sendFrame("s", solid(4, 4, qRgb(0, 0, 255)));
        QUrl address(FrameChannelProbe(*view).socket().address());
        testsupport::FrameSocketClient first;
        // Here the page takes its place first, so the second client is refused although its
        // address and origin are right.
        if (change == "second") {
            first.open(address);
            QVERIFY(first.waitOpen());
            QVERIFY(first.waitMessages(1));
        }
        QUrlQuery query(address);
        const QString token = query.queryItemValue("token");
        query.removeAllQueryItems("token");
        // Replacing the first character by a different one keeps the length, so this row tests the
        // comparison of the token itself and the next one its length.
        if (change == "wrong token")
            query.addQueryItem("token", QString(token).replace(0, 1, token.at(0) == 'A' ? "B" : "A"));
        else if (change == "short token")
            query.addQueryItem("token", token.chopped(1));
        else if (change != "no token")
            query.addQueryItem("token", token);
        address.setQuery(query);
        if (change == "other path")
            address.setPath("/other");

        testsupport::FrameSocketClient intruder(origin);
        intruder.open(address);
        QVERIFY(intruder.waitClosed());
        QVERIFY(intruder.messages.isEmpty());

        // The page itself is not locked out by any of it.
        page->pageSends(consumed(page->postedOfType("videoFrame").last()));
        // In the second-connection case the page's own socket must have survived the refused one
        // and go on receiving.
        if (change == "second") {
            QVERIFY(first.socket.state() == QAbstractSocket::ConnectedState);
            view->sendFrame("s", solid(4, 4, qRgb(0, 0, 255)));
            QVERIFY(first.waitMessages(2));
        } else {
            // Sent before the real page connects, so it is again the frame in flight that greets
            // the new connection.
            view->sendFrame("s", solid(4, 4, qRgb(0, 0, 255)));
            testsupport::FrameSocketClient real;
            real.open(QUrl(FrameChannelProbe(*view).socket().address()));
            QVERIFY(real.waitOpen());
            QVERIFY(real.waitMessages(1));
        }
        // Checked again now that more frames have flowed to the page.
        QVERIFY(intruder.messages.isEmpty());
    }

    // The page only reads: whatever it sends on the socket ends the connection.
    void dataFromThePageClosesTheSocket_data()
    {
        QTest::addColumn<bool>("binary");
        QTest::newRow("text") << false;
        QTest::newRow("binary") << true;
    }
    void dataFromThePageClosesTheSocket()
    {
        QFETCH(bool, binary);
        FakeWebBrowser* page = start();
        QVERIFY(page);
        testsupport::FrameSocketClient client;
        client.open(QUrl(FrameChannelProbe(*view).socket().address()));
        QVERIFY(client.waitOpen());
        // Text and binary messages arrive through separate signals of QWebSocket, so each needs a
        // row of its own.
        if (binary)
            client.socket.sendBinaryMessage(QByteArray(100000, 'x'));
        else
            client.socket.sendTextMessage("{\"action\":\"frameConsumed\"}");
        QVERIFY(client.waitClosed());
        // The two ends learn of the close at different moments, so the view's side is waited for
        // separately before the next frame is sent.
        QVERIFY(testsupport::waitUntil([this] { return !FrameChannelProbe(*view).socket().connected(); }));
        view->sendFrame("s", solid(2, 2, 0));
        QVERIFY(client.messages.isEmpty());
    }

    // Nothing off this machine, nor on another loopback family, reaches the socket.
    void socketListensOn127001Only()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        const quint16 port = FrameChannelProbe(*view).socket().port();
        QVERIFY(port != 0);
        // Besides the IPv6 loopback, the port is tried on the machine's own IPv4 addresses. A
        // socket bound to all interfaces would answer there even though the call comes from this
        // machine.
        QList<QHostAddress> elsewhere{QHostAddress::LocalHostIPv6};
        for (const QHostAddress& a : QNetworkInterface::allAddresses())
            if (!a.isLoopback() && a.protocol() == QAbstractSocket::IPv4Protocol)
                elsewhere << a;
        for (const QHostAddress& a : std::as_const(elsewhere)) {
            QTcpSocket probe;
            probe.connectToHost(a, port);
            // A refusal and a timeout both count as not reachable.
            QVERIFY2(!probe.waitForConnected(3000), qPrintable(a.toString()));
        }
        QTcpSocket loopback;
        loopback.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(loopback.waitForConnected(3000));
    }

    // The main page and its viewer windows are views of one page on one profile: each keeps its
    // own buffers, frame answers and owner.
    void viewsOfOnePageKeepTheirChannelsApart()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        // Declared before the viewer, whose callback refers to it, so that it is destroyed after
        // the viewer.
        QList<QJsonObject> viewerActions;
        QuorlaneWebView viewer;
        viewer.message = [&](const QJsonObject& action) { viewerActions << action; };
        QVERIFY(testsupport::waitUntil([this] { return host->browsers.size() == 2; }));
        FakeWebBrowser* viewerPage = host->browsers.at(1);
        // The same data folder means the same browser profile for both views.
        QCOMPARE(host->folders.at(1), host->folders.at(0));
        QCOMPARE(viewerPage->pageAddress(), page->pageAddress());

        view->sendFrame("s", solid(2, 2, 0));
        view->sendFrame("s", solid(2, 2, 0));
        view->sendFrame("s", solid(2, 2, 0)); // waits for an answer of the main page
        QVERIFY(viewerPage->posted.isEmpty());
        const QJsonObject first = page->postedOfType("videoFrame").first();
        // The viewer's page answers with the main page's ids: nothing moves on either side.
        viewerPage->pageSends(consumed(first));
        // The main view still has a third frame waiting, so an answer that crossed over from the
        // viewer would have raised this count to 3.
        QCOMPARE(page->postedOfType("videoFrame").size(), 2);
        viewer.sendFrame("s", solid(4, 4, 0));
        // The viewer counts its buffers and sequences from 1 by itself, although the main view has
        // already used 1 and 2 for the same name.
        QCOMPARE(outline(viewerPage->posted), (QStringList{"clearFrameBuffers:s", "videoBuffer:s:1", "videoFrame:s:1:1"}));
        page->pageSends(consumed(first));
        QCOMPARE(page->postedOfType("videoFrame").size(), 3);

        viewerPage->pageSends({{"action", "close"}});
        QCOMPARE(viewerActions, (QList<QJsonObject>{{{"action", "close"}}}));
        QVERIFY(actions.isEmpty());
    }

    // The trace file is named by an environment variable and belongs to the view that creates it.
    // A later view that finds the file there writes nothing, so the lines of two views never mix.
    void displayStatisticsAreTracedByTheFirstViewOnly()
    {
        const QString path = settings.filePath("trace.jsonl");
        qputenv("QUORLANE_VIDEO_TRACE", path.toUtf8());
        FakeWebBrowser* page = start();
        QVERIFY(page);
        QuorlaneWebView second; // finds the file there already
        QVERIFY(testsupport::waitUntil([this] { return host->browsers.size() == 2; }));
        // Unset once both views have started, so that views of later tests do not trace.
        qunsetenv("QUORLANE_VIDEO_TRACE");
        setTraceClock(1000);

        // Covers the cleaning of values: the name of 70 characters is cut to 64, and "painted" is
        // text instead of a number and is written as 0.
        page->pageSends({{"action", "displayFps"}, {"name", QString(70, 'n')}, {"fps", 59.5}, {"painted", "12"}, {"dropped", 3}});
        host->browsers.at(1)->pageSends({{"action", "displayFps"}, {"name", "other"}, {"fps", 1}});
        QFile file(path);
        // The view still has the file open for further lines, so a line must reach the disk as
        // soon as it is written to be seen here.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QList<QByteArray> lines = file.readAll().split('\n');
        // One line with its line break splits into two parts, the second empty. The other view's
        // message, sent just before, has therefore left no line.
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.last().isEmpty());
        const QJsonObject line = QJsonDocument::fromJson(lines.first()).object();
        QCOMPARE(line.value("name").toString(), QString(64, 'n'));
        QCOMPARE(line.value("fps").toDouble(), 59.5);
        QCOMPARE(line.value("painted").toDouble(), 0.0); // not a number
        QCOMPARE(line.value("dropped").toDouble(), 3.0);
        QCOMPARE(line.size(), 16);
        QVERIFY(QDateTime::fromString(line.value("utc").toString(), Qt::ISODateWithMs).isValid());
        // The second view has no callback set, so the one action is that of the first page.
        QCOMPARE(actions.size(), 1); // still the owner's action

        // 180 lines in all; the 181st closes the file for good.
        for (int i = 1; i < 185; ++i)
            page->pageSends({{"action", "displayFps"}, {"fps", i}});
        file.seek(0);
        lines = file.readAll().split('\n');
        // The loop sends 184 more messages, 185 with the first. 180 lines are kept, and the empty
        // part after the last line break makes 181.
        QCOMPARE(lines.size(), 181);
    }

    void traceEndsNinetySecondsAfterItsFirstLine()
    {
        const QString path = settings.filePath("trace-window.jsonl");
        qputenv("QUORLANE_VIDEO_TRACE", path.toUtf8());
        FakeWebBrowser* page = start();
        // Unset before the check of the page, so that a failed start does not leave the variable
        // to the next test.
        qunsetenv("QUORLANE_VIDEO_TRACE");
        QVERIFY(page);
        setTraceClock(5000);
        page->pageSends({{"action", "displayFps"}});
        // 95000 - 5000 is exactly 90 seconds, which still counts as inside the window. One
        // millisecond later the trace ends.
        setTraceClock(95000);
        page->pageSends({{"action", "displayFps"}});
        setTraceClock(95001);
        page->pageSends({{"action", "displayFps"}});
        // A further message after the end shows that the file is not opened again.
        setTraceClock(95002);
        page->pageSends({{"action", "displayFps"}});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().count('\n'), 2);
    }

    // A trace needs a file of its own: when one of that name exists it is neither appended to nor
    // emptied, and the view runs on without a trace.
    void existingTraceFileIsNeverWritten()
    {
        QVERIFY(settings.writeFile("old-trace.jsonl", "keep\n"));
        qputenv("QUORLANE_VIDEO_TRACE", settings.filePath("old-trace.jsonl").toUtf8());
        FakeWebBrowser* page = start();
        qunsetenv("QUORLANE_VIDEO_TRACE");
        QVERIFY(page);
        page->pageSends({{"action", "displayFps"}, {"fps", 30}});
        QCOMPARE(settings.readFile("old-trace.jsonl"), QByteArray("keep\n"));
    }

    void previewIsAPngOfThePage()
    {
        FakeWebBrowser* page = start();
        QVERIFY(page);
        // Starts as the opposite of what is expected, so the first check fails if the callback
        // does not run. The result is read right after the call, which relies on the fake browser
        // answering at once.
        bool result = true;
        view->capturePreview(settings.filePath("none.png"), [&](bool ok) { result = ok; });
        QVERIFY(!result);
        // Until now the fake page had no picture, which made the first capture fail.
        page->picture = solid(20, 10, qRgb(200, 10, 10));
        view->capturePreview(settings.filePath("page.png"), [&](bool ok) { result = ok; });
        QVERIFY(result);
        const QImage written(settings.filePath("page.png"));
        QCOMPARE(written.size(), QSize(20, 10));
        // PNG is lossless, so the pixel must match exactly, unlike the video frames with their
        // tolerance of one.
        QCOMPARE(written.pixel(5, 5), qRgb(200, 10, 10));
    }
};

QUORLANE_WEB_TEST_MAIN(TestQuorlaneWebView)
#include "tst_quorlane_web_view.moc"
