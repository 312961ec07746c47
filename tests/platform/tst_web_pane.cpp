// The pane every host of pages builds on: what it refuses unless its owner allows it, shown on the
// real engine with a page that tries (one browser for the whole program: the engine is slow to
// start), and on the scripted browser where a pane has no owner's choices at all.
#include "platform/web_pane.h"

#include "tests/support/event_wait.h"
#include "tests/support/fake_web_host.h"
#include "tests/support/temp_folders.h"
#include "tests/support/test_devices.h"
#include "tests/support/web_test_main.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>

using platform::WebPane;

namespace {

constexpr int LoadTimeoutMs = 30000;
constexpr int TimeoutMs = 10000;

const char* const PageHtml = R"html(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<script>quorlaneHost.postMessage({ loaded: location.href });</script></body></html>)html";

// Posts {"answer": value}; `expression` is a JavaScript promise or value.
QString answering(const QString& expression)
{
    return QStringLiteral("Promise.resolve().then(() => %1).then(v => quorlaneHost.postMessage({ answer: v }),"
                          " e => quorlaneHost.postMessage({ answer: 'threw ' + e.name }))")
        .arg(expression);
}

// The text of `path` as the page reads it, or "refused".
QString reading(const QString& path)
{
    return QStringLiteral("new Promise(done => { const r = new XMLHttpRequest(); r.open('GET', '%1');"
                          " r.onload = () => done(r.status === 200 ? r.responseText : 'refused');"
                          " r.onerror = () => done('refused'); r.send(); })")
        .arg(path);
}

} // namespace

class TestWebPane : public QObject
{
    Q_OBJECT

private:
    testsupport::TemporaryFolder files;
    QWidget window;
    WebPane* pane = nullptr;
    QUrl page;
    QList<QJsonObject> messages;
    QList<std::pair<QUrl, bool>> asked; // every navigation the owner's rule was asked about

    QJsonObject nextAfter(const std::function<void()>& action, const QString& key, int timeoutMs = TimeoutMs)
    {
        const qsizetype before = messages.size();
        action();
        QJsonObject found;
        testsupport::waitUntil(
            [&] {
                for (qsizetype i = before; i < messages.size() && found.isEmpty(); ++i)
                    if (messages.at(i).contains(key))
                        found = messages.at(i);
                return !found.isEmpty();
            },
            timeoutMs);
        return found;
    }

    QJsonValue answer(const QString& script)
    {
        return nextAfter([&] { pane->browser()->runScript(script); }, QStringLiteral("answer")).value("answer");
    }

    bool loadPage()
    {
        return nextAfter([&] { pane->navigate(page); }, QStringLiteral("loaded"), LoadTimeoutMs).value("loaded").toString()
               == page.toString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(files.writeFile("site/page.html", PageHtml));
        QVERIFY(files.writeFile("site/other.html", PageHtml));
        QVERIFY(files.writeFile("site/plain.txt", "plain"));
        QVERIFY(files.writeFile("site/.hidden.txt", "hidden"));
        QVERIFY(files.writeFile("site/.config/settings.txt", "hidden folder"));

        window.resize(400, 300);
        pane = new WebPane(&window);
        pane->resize(window.size());
        window.show();
        // The owner of this pane allows its one page, at top level and nowhere else, and listens.
        pane->setNavigationRule([this](const QUrl& address, bool mainFrame) {
            asked.append({address, mainFrame});
            return mainFrame && address == page;
        });
        pane->setMessageHandler([this](const platform::WebMessage& message) {
            messages << QJsonDocument::fromJson(message.json.toUtf8()).object();
        });
        quint32 result = 1;
        const WebPane::Start started =
            pane->start(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/pane", [&](quint32 code) { result = code; });
        QVERIFY(started.folderUsable);
        QCOMPARE(started.code, 0u);
        QVERIFY(testsupport::waitUntil([&] { return result != 1; }, LoadTimeoutMs));
        QCOMPARE(result, 0u);
        QVERIFY(pane->browser());
        QCOMPARE(pane->browser()->widget()->parentWidget(), pane);
        const QUrl root = pane->serveFolder("pane.invalid", files.filePath("site"));
        QVERIFY(root.isValid());
        page = root.resolved(QUrl("page.html"));
        QVERIFY(loadPage());
    }

    void cleanupTestCase() { pane->closeBrowser(); }

    void init() { asked.clear(); }

    // Each row is something a page tries; the answer shows whether it got it. The first row shows
    // that the page does reach the folder at all.
    void pageGetsOnlyWhatItsOwnerAllows_data()
    {
        QTest::addColumn<QString>("attempt");
        // For a navigation: the address the rule must have been asked about and refused, and what
        // the page finds afterwards.
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QString>("probe");
        QTest::addColumn<QJsonValue>("expected");
        QTest::addColumn<QString>("device"); // a kind of media device the attempt needs, if any
        QTest::newRow("a visible file of the served folder") << reading("plain.txt") << QString() << QString() << QJsonValue("plain") << QString();
        QTest::newRow("a hidden file of the served folder") << reading(".hidden.txt") << QString() << QString() << QJsonValue("refused") << QString();
        QTest::newRow("a file in a hidden folder") << reading(".config/settings.txt") << QString() << QString() << QJsonValue("refused") << QString();
        QTest::newRow("notifications") << "Notification.requestPermission()" << QString() << QString() << QJsonValue("denied") << QString();
        QTest::newRow("the microphone") << "navigator.mediaDevices.getUserMedia({ audio: true }).then(() => 'granted')" << QString()
                                        << QString() << QJsonValue("threw NotAllowedError") << "audioinput";
        // The page gets a window object either way; one that nobody opens is closed at once.
        QTest::newRow("a new window")
            << "new Promise(done => { const w = window.open('other.html');"
               " const check = () => !w || w.closed ? done('none') : setTimeout(check, 10); check(); })"
            << QString() << QString() << QJsonValue("none") << QString();
        QTest::newRow("the top document elsewhere in the folder")
            << "location.href = 'other.html'" << "other.html" << "location.href" << QJsonValue() << QString();
        QTest::newRow("a frame of the folder")
            << "const f = document.createElement('iframe'); f.src = 'other.html'; document.body.append(f);" << "other.html"
            << "document.querySelector('iframe').contentWindow.location.href" << QJsonValue("about:blank") << QString();
    }
    void pageGetsOnlyWhatItsOwnerAllows()
    {
        QFETCH(QString, attempt);
        QFETCH(QString, refused);
        QFETCH(QString, probe);
        QFETCH(QJsonValue, expected);
        QFETCH(QString, device);
        QVERIFY(loadPage());
        if (!device.isEmpty()) {
            const QString listed = QStringLiteral("navigator.mediaDevices.enumerateDevices().then(d => d.some(x => x.kind === '%1'))");
            QUORLANE_REQUIRE_DEVICE(answer(answering(listed.arg(device))).toBool(), device);
        }
        if (refused.isEmpty()) {
            QCOMPARE(answer(answering(attempt)), expected);
        } else {
            const QUrl address = page.resolved(QUrl(refused));
            pane->browser()->runScript(attempt);
            QVERIFY(testsupport::waitUntil(
                [&] { return std::any_of(asked.cbegin(), asked.cend(), [&](const auto& a) { return a.first == address; }); },
                TimeoutMs));
            // The page is still there to answer, and the attempt found nothing of what it asked for.
            QCOMPARE(answer(answering(probe)), expected.isNull() ? QJsonValue(page.toString()) : expected);
        }
        // Whatever the row did, no other document loaded.
        for (const QJsonObject& message : std::as_const(messages))
            if (message.contains("loaded"))
                QCOMPARE(message.value("loaded").toString(), page.toString());
    }

    void dataFolderMustBeAbsoluteCreatableAndWritable_data()
    {
        QTest::addColumn<QString>("folder"); // "%1" is the test's own folder
        QTest::addColumn<bool>("usable");
        QTest::newRow("none") << QString() << false;
        QTest::newRow("relative") << "relative/profile" << false;
        QTest::newRow("below a plain file") << "%1/blocker/profile" << false;
        QTest::newRow("made where missing") << "%1/data/a/b/profile" << true;
    }
    void dataFolderMustBeAbsoluteCreatableAndWritable()
    {
        QFETCH(QString, folder);
        QFETCH(bool, usable);
        QVERIFY(files.writeFile("blocker", "x"));
        const QString path = folder.contains("%1") ? folder.arg(files.path()) : folder;
        QCOMPARE(WebPane::prepareDataFolder(path), usable);
        if (usable) {
            QVERIFY(QFileInfo(path).isDir());
            // The write check leaves nothing behind.
            QVERIFY(QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        }
    }

    // A folder that cannot hold the profile starts nothing: the owner hears it at once, and no
    // browser comes later.
    void unusableDataFolderStartsNothing()
    {
        testsupport::FakeWebHost host;
        QVERIFY(files.writeFile("blocker", "x"));
        WebPane unusable;
        bool called = false;
        const WebPane::Start started = unusable.start(files.filePath("blocker/profile"), [&](quint32) { called = true; });
        QVERIFY(!started.folderUsable);
        QVERIFY(host.folders.isEmpty());
        QCoreApplication::processEvents();
        QVERIFY(!called);
        QVERIFY(!unusable.browser());
    }

    // A pane whose owner chose nothing loads nothing, grants nothing, opens nothing and passes no
    // message on; once closed, even a chosen handler hears nothing.
    void paneWithoutChoicesRefusesEverything()
    {
        testsupport::FakeWebHost host;
        host.holdStarts = true;
        WebPane bare;
        quint32 result = 1;
        QVERIFY(bare.start(files.filePath("bare"), [&](quint32 code) { result = code; }).folderUsable);
        QCOMPARE(host.folders, QStringList{QDir::toNativeSeparators(files.filePath("bare"))});
        host.completeStarts();
        QCOMPARE(result, 0u);
        testsupport::FakeWebBrowser* browser = host.last();
        QVERIFY(browser);
        QCOMPARE(bare.browser(), browser);
        browser->navigations << QUrl("https://pane.invalid/page.html");
        QVERIFY(!browser->pageNavigates(QUrl("https://pane.invalid/page.html")));
        QVERIFY(!browser->pageNavigates(QUrl("https://pane.invalid/frame.html"), false));
        QVERIFY(!browser->pageAsksPermission("microphone"));
        QVERIFY(!browser->pageOpensWindow(QUrl("https://pane.invalid/other.html")));
        QCOMPARE(host.browsers.size(), 1);
        browser->pageSends({{"action", "x"}});
        browser->pageClosesWindow();

        // The owner's choices hold from when they are made, and only as far as they go.
        int heard = 0;
        bare.setMessageHandler([&](const platform::WebMessage&) { ++heard; });
        bare.setNavigationRule([](const QUrl& address, bool mainFrame) { return mainFrame && address.path() == "/other.html"; });
        browser->pageSends({{"action", "x"}});
        QCOMPARE(heard, 1);
        QVERIFY(browser->pageNavigates(QUrl("https://pane.invalid/other.html")));
        QVERIFY(!browser->pageNavigates(QUrl("https://pane.invalid/other.html"), false));
        QVERIFY(!browser->pageNavigates(QUrl("https://pane.invalid/third.html")));
        QVERIFY(!browser->pageAsksPermission("microphone")); // no choice of the owner grants one

        bare.closeBrowser();
        QVERIFY(host.browsers.isEmpty());
        QVERIFY(!bare.browser());
        QCOMPARE(bare.start(files.filePath("bare"), [&](quint32 code) { result = code; }).code, platform::WebResultFailed);
    }
};

QUORLANE_WEB_TEST_MAIN(TestWebPane)
#include "tst_web_pane.moc"
