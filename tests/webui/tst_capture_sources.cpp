/*
 * Drives the list of capture sources and the window previews against a fake window catalog that
 * stands in for the system's. The catalog is installed before each test and taken out after it,
 * while Page collects every message the sources send. Refusals are answered inside the request
 * call, but pictures come from worker jobs, so tests wait on the event loop for them. To catch a
 * job halfway, a test calls hold(), sends the request, waits with waitForHeld(), changes something
 * and calls release().
 */
#include "webui/capture_sources.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_window_catalog.h"
#include "tests/support/gui_test_main.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QScreen>
#include <QTest>

#include <memory>

using platform::CatalogWindow;
using testsupport::FakeWindowCatalog;

namespace {

// Gives a null image for an empty answer or any other kind of data URL, so a null check covers a
// wrong prefix as well as undecodable bytes.
QImage imageOf(const QString& dataUrl)
{
    const QString prefix = QStringLiteral("data:image/jpeg;base64,");
    if (!dataUrl.startsWith(prefix))
        return {};
    return QImage::fromData(QByteArray::fromBase64(dataUrl.mid(prefix.size()).toLatin1()), "JPEG");
}

// The value goes in unconverted, so a test can also send a number or null where the page would
// send text.
QJsonObject previewAction(const QJsonValue& window)
{
    return QJsonObject{{QStringLiteral("action"), QStringLiteral("capturePreview")}, {QStringLiteral("window"), window}};
}

// The page's side: a guard object standing for the view, and what it was sent.
struct Page
{
    // Declared first and so destroyed last: sources ends while both this guard and `sent`, which
    // its callback writes to, still exist.
    std::unique_ptr<QObject> view = std::make_unique<QObject>();
    QList<QJsonObject> sent;
    std::unique_ptr<CaptureSources> sources;

    // The callback keeps a pointer to this Page, so a Page must stay where it was built for as
    // long as its sources live.
    Page() { sources = std::make_unique<CaptureSources>(view.get(), [this](const QJsonObject& m) { sent << m; }); }

    QList<QJsonObject> previews(const QString& window) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& m : sent)
            if (m.value("type") == QLatin1String("capturePreview") && m.value("window") == window)
                found << m;
        return found;
    }
};

} // namespace

class TestCaptureSources : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and again before every data row, so no
    // windows, holds or render counts carry over.
    void init()
    {
        catalog = std::make_unique<FakeWindowCatalog>();
        // Only a raw pointer is handed over; the test keeps ownership and must withdraw it before
        // the catalog is replaced.
        platform::WindowCatalog::setForTesting(catalog.get());
    }

    void cleanup()
    {
        // A failed check leaves its test early, perhaps with the catalog still on hold, so the
        // hold is lifted here before the catalog is taken out.
        catalog->release();
        platform::WindowCatalog::setForTesting(nullptr);
    }

    // Screens first with their numbers, pixel sizes and thumbnails, then the windows.
    void sourcesMessage()
    {
        const QList<QScreen*> screens = QGuiApplication::screens();
        QVERIFY(!screens.isEmpty());
        // Only the first screen gets a set size, which is why only entry 0 has its width and
        // height compared below.
        catalog->setScreenPixels(screens.first()->name(), QSize(2560, 1440));
        CatalogWindow tool = FakeWindowCatalog::normal(11, QStringLiteral("Палитра"));
        // The tool window sits between two normal ones: it must be left out, giving two window
        // entries, with window 12 directly after window 10.
        tool.tool = true;
        catalog->setWindows({FakeWindowCatalog::normal(10, QStringLiteral("Игра <b>1</b>"), {1280, 720}), tool,
                             FakeWindowCatalog::normal(12, QStringLiteral("Браузер"), {1000, 700})});
        Page page;
        page.sources->listSources();
        QCOMPARE(page.sent.size(), 1);
        const QJsonObject message = page.sent.first();
        QCOMPARE(message.value("type").toString(), QStringLiteral("captureSources"));
        const QJsonArray sources = message.value("sources").toArray();
        QCOMPARE(sources.size(), screens.size() + 2);
        for (int i = 0; i < screens.size(); ++i) {
            const QJsonObject screen = sources.at(i).toObject();
            QCOMPARE(screen.value("id").toString(), screens.at(i)->name());
            QCOMPARE(screen.value("kind").toString(), QStringLiteral("screen"));
            QCOMPARE(screen.value("label").toString(), QStringLiteral("Экран %1").arg(i + 1));
            QVERIFY(!screen.contains("window"));
            const QImage thumbnail = imageOf(screen.value("image").toString());
            QVERIFY(!thumbnail.isNull());
            // The thumbnail fits into 640x360 with its proportions kept, so at least one side
            // touches the limit: a 1920x1200 screen would give 576x360.
            QVERIFY(thumbnail.width() <= 640 && thumbnail.height() <= 360);
            QVERIFY(thumbnail.width() == 640 || thumbnail.height() == 360);
        }
        QCOMPARE(sources.at(0).toObject().value("width").toInt(), 2560);
        QCOMPARE(sources.at(0).toObject().value("height").toInt(), 1440);
        // A screen the display cannot size: its logical size times its pixel ratio.
        if (screens.size() == 1) {
            catalog->setScreenPixels(screens.first()->name(), QSize());
            const QJsonObject fallback = page.sources->sourcesMessage().value("sources").toArray().at(0).toObject();
            // The product is rounded, not cut: 1707 logical pixels at a ratio of 1.5 make 2560.5
            // and count as 2561.
            QCOMPARE(fallback.value("width").toInt(),
                     qRound(screens.first()->size().width() * screens.first()->devicePixelRatio()));
        }
        const QJsonObject window = sources.at(screens.size()).toObject();
        // The whole object is compared, so an extra key fails too: a window entry carries no
        // image, as its picture is asked for separately. The markup in the title must come through
        // unchanged.
        QCOMPARE(window, (QJsonObject{{"id", "window:10"}, {"kind", "window"}, {"window", "10"},
                                      {"label", "Игра <b>1</b>"}, {"width", 1280}, {"height", 720}}));
        QCOMPARE(sources.at(screens.size() + 1).toObject().value("id").toString(), QStringLiteral("window:12"));
    }

    // Text that is no usable window number is answered under "0"; a number that reads well but is
    // refused comes back as itself, so the page can match the answer to its tile.
    void refusedAtOnce_data()
    {
        QTest::addColumn<QJsonValue>("window");
        QTest::addColumn<QString>("answered");
        QTest::newRow("letters") << QJsonValue("abc") << "0";
        QTest::newRow("empty") << QJsonValue("") << "0";
        QTest::newRow("negative") << QJsonValue("-1") << "0";
        // One more than the largest 64-bit unsigned number, so it must be refused rather than wrap
        // round to 0 or be cut.
        QTest::newRow("2^64") << QJsonValue("18446744073709551616") << "0";
        // Window 10 is in the test's table, so only the type of the value can cause this refusal.
        QTest::newRow("number, not text") << QJsonValue(10) << "0";
        QTest::newRow("missing") << QJsonValue() << "0";
        QTest::newRow("no such window") << QJsonValue("77") << "77";
        QTest::newRow("minimised") << QJsonValue("13") << "13";
        QTest::newRow("own window") << QJsonValue("14") << "14";
    }

    void refusedAtOnce()
    {
        QFETCH(QJsonValue, window);
        QFETCH(QString, answered);
        CatalogWindow minimised = FakeWindowCatalog::normal(13, QStringLiteral("m"));
        minimised.minimised = true;
        CatalogWindow own = FakeWindowCatalog::normal(14, QStringLiteral("o"));
        own.pid = FakeWindowCatalog::OwnPid;
        catalog->setWindows({FakeWindowCatalog::normal(10, QStringLiteral("w")), minimised, own});
        Page page;
        QJsonObject action = previewAction(window);
        // A null value would still leave the key in the object; removing it makes the "missing"
        // row really lack it.
        if (window.isUndefined() || window.isNull())
            action.remove("window");
        page.sources->requestPreview(action);
        // No event loop turns between the request and this check, so the refusal has to be sent
        // from within the call. The image is present and empty, not left out.
        QCOMPARE(page.sent, (QList<QJsonObject>{{{"type", "capturePreview"}, {"window", answered}, {"image", ""}}}));
        QCOMPARE(page.sources->runningJobs(), 0);
        // Together with the job count this shows that a refused request never reaches a worker.
        QCOMPARE(catalog->renders(), 0);
    }

    // The answer comes later, once, with a picture the page can show; or "" when the worker had
    // none (never the bare data-URL prefix).
    void answeredByTheWorker_data()
    {
        // Pictures are fitted into 640x360. For 500x1000 the scale is 360/1000, giving 180x360;
        // for 7000x5000 it is 360/5000, giving 504x360. A 1x500 window would shrink to less than
        // one pixel wide and gets no picture. The last two rows bracket the size limit: 48 million
        // pixels are refused, 35 million are not.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("picture"); // empty: "image" is ""
        QTest::newRow("1920x1080") << QSize(1920, 1080) << QSize(640, 360);
        QTest::newRow("500x1000") << QSize(500, 1000) << QSize(180, 360);
        QTest::newRow("1x500") << QSize(1, 500) << QSize();
        QTest::newRow("8000x6000") << QSize(8000, 6000) << QSize();
        QTest::newRow("7000x5000") << QSize(7000, 5000) << QSize(504, 360);
    }

    void answeredByTheWorker()
    {
        QFETCH(QSize, size);
        QFETCH(QSize, picture);
        catalog->setWindows({FakeWindowCatalog::normal(21, QStringLiteral("w"), size)});
        Page page;
        page.sources->requestPreview(previewAction("21"));
        QVERIFY(testsupport::waitUntil([&] { return !page.sent.isEmpty(); }));
        QCOMPARE(page.sent.size(), 1);
        const QString image = page.sent.first().value("image").toString();
        QCOMPARE(page.sent.first().value("window").toString(), QStringLiteral("21"));
        if (picture.isEmpty()) {
            QCOMPARE(image, QString());
        } else {
            const QImage decoded = imageOf(image);
            QCOMPARE(decoded.size(), picture);
            // JPEG is lossy, so the centre pixel may differ a little from the window's colour;
            // fewer than 8 steps per channel are allowed.
            const QColor centre = decoded.pixelColor(decoded.width() / 2, decoded.height() / 2);
            const QColor expected = FakeWindowCatalog::colourOf(21);
            QVERIFY(qAbs(centre.red() - expected.red()) < 8 && qAbs(centre.green() - expected.green()) < 8 &&
                    qAbs(centre.blue() - expected.blue()) < 8);
        }
        QCOMPARE(page.sources->runningJobs(), 0);
    }

    // The request was valid when made, so the page still needs an answer: an empty image rather
    // than silence.
    void windowGoneMidJob()
    {
        catalog->setWindows({FakeWindowCatalog::normal(30, QStringLiteral("w"))});
        Page page;
        catalog->hold();
        page.sources->requestPreview(previewAction("30"));
        // The worker must have reached the catalog before the window is removed, or the test would
        // not cover a loss in the middle of a job.
        QVERIFY(catalog->waitForHeld(1));
        catalog->removeWindow(30);
        catalog->release();
        QVERIFY(testsupport::waitUntil([&] { return !page.sent.isEmpty(); }));
        QCOMPARE(page.sent.first().value("image").toString(), QString());
    }

    // The page view goes while its preview renders: the answer is dropped, nothing touches it.
    void pageGoneMidJob()
    {
        catalog->setWindows({FakeWindowCatalog::normal(31, QStringLiteral("w"))});
        Page page;
        catalog->hold();
        page.sources->requestPreview(previewAction("31"));
        QVERIFY(catalog->waitForHeld(1));
        page.view.reset();
        catalog->release();
        // No message will come to wait for, so the end of the job is read from the running count.
        QVERIFY(testsupport::waitUntil([&] { return page.sources->runningJobs() == 0; }));
        QVERIFY(page.sent.isEmpty());
        // Later requests of a page that is gone get no answer either.
        page.sources->requestPreview(previewAction("abc"));
        // For a live page "abc" is refused within the call, so an answer would already be here
        // without waiting.
        QVERIFY(page.sent.isEmpty());
    }

    // The picker goes while a job runs: its end waits for the job, and the answer is dropped.
    void pickerGoneMidJob()
    {
        catalog->setWindows({FakeWindowCatalog::normal(32, QStringLiteral("w"))});
        Page page;
        catalog->hold();
        page.sources->requestPreview(previewAction("32"));
        QVERIFY(catalog->waitForHeld(1));
        // The release has to come before the reset: destroying the sources waits for the job on
        // this thread, and a job still held would never end.
        catalog->release();
        page.sources.reset();
        // Gives anything the worker had queued for this thread its chance to arrive, so that the
        // empty list below means something.
        QCoreApplication::processEvents();
        QVERIFY(page.sent.isEmpty());
    }

    // Repeats of a window share one job; every request is answered once with its picture.
    void repeatsShareOneJob()
    {
        catalog->setWindows({FakeWindowCatalog::normal(40, QStringLiteral("w"))});
        Page page;
        catalog->hold();
        for (int i = 0; i < 5; ++i)
            page.sources->requestPreview(previewAction("40"));
        QVERIFY(catalog->waitForHeld(1));
        QCOMPARE(page.sources->runningJobs(), 1);
        // The first request started the job; the other four wait for its result instead of
        // starting their own.
        QCOMPARE(page.sources->waitingRequests(), 4);
        catalog->release();
        QVERIFY(testsupport::waitUntil([&] { return page.sent.size() == 5; }));
        QCOMPARE(catalog->renders(), 1);
        for (const QJsonObject& m : page.sent)
            QCOMPARE(m, page.sent.first());
        QVERIFY(!imageOf(page.sent.first().value("image").toString()).isNull());
        QCOMPARE(page.sources->waitingRequests(), 0);
    }

    // A page floods the picker: 1000 requests over 100 windows and bad texts, at once. At most 4
    // jobs run and 64 requests wait; every request is answered exactly once.
    void floodIsBounded()
    {
        QList<CatalogWindow> table;
        for (quint64 h = 100; h < 200; ++h)
            table << FakeWindowCatalog::normal(h, QStringLiteral("w%1").arg(h), {64, 36});
        catalog->setWindows(table);
        Page page;
        catalog->hold();
        QHash<QString, int> asked;
        for (int i = 0; i < 1000; ++i) {
            // Every tenth text is bad, 100 in all. As 7 and 100 share no factor, the other 900
            // requests spread evenly: 90 window numbers, ten times each. The first 100 steps
            // repeat no window, so the running and waiting places fill with different ones.
            const QString window = i % 10 == 9 ? QStringLiteral("x%1").arg(i) : QString::number(100 + (i * 7) % 100);
            page.sources->requestPreview(previewAction(window));
            // Bad texts are counted under "0", the number their refusals carry, so the two tallies
            // can be compared directly at the end.
            ++asked[window.startsWith('x') ? QStringLiteral("0") : window];
        }
        QVERIFY(catalog->waitForHeld(CaptureSources::MaxRunning));
        QCOMPARE(page.sources->runningJobs(), CaptureSources::MaxRunning);
        QCOMPARE(page.sources->waitingRequests(), CaptureSources::MaxWaiting);
        const int early = int(page.sent.size());
        // With 4 running and 64 waiting, 932 are answered during the loop: the 100 bad texts and
        // 832 requests that found no room.
        QCOMPARE(early, 1000 - CaptureSources::MaxRunning - CaptureSources::MaxWaiting);
        for (qsizetype i = 0; i < early; ++i)
            QCOMPARE(page.sent.at(i).value("image").toString(), QString());
        catalog->release();
        QVERIFY(testsupport::waitUntil([&] { return page.sent.size() == 1000; }, 20000));
        QVERIFY(catalog->mostAtOnce() <= CaptureSources::MaxRunning);
        QCOMPARE(page.sources->runningJobs(), 0);
        QCOMPARE(page.sources->waitingRequests(), 0);
        QHash<QString, int> answered;
        int pictures = 0;
        for (const QJsonObject& m : page.sent) {
            ++answered[m.value("window").toString()];
            pictures += m.value("image").toString().isEmpty() ? 0 : 1;
        }
        // Equal tallies rule out both an answer sent twice and one sent under another window's
        // number, which the total of 1000 alone would miss.
        QCOMPARE(answered, asked);
        // Only the 68 requests that were accepted get a picture.
        QCOMPARE(pictures, CaptureSources::MaxRunning + CaptureSources::MaxWaiting);
        // Nothing arrives afterwards.
        QCoreApplication::processEvents();
        QCOMPARE(page.sent.size(), 1000);
    }

private:
    std::unique_ptr<FakeWindowCatalog> catalog;
};

QUORLANE_GUI_TEST_MAIN(TestCaptureSources)
#include "tst_capture_sources.moc"
