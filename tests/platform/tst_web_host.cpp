// The browser layer on the real engine: one browser for the whole program (the engine is slow to
// start), pages served from a folder under fixed origins, messages both ways, what a page may ask
// and what it may read.
#include "platform/web_host.h"

#include "tests/support/event_wait.h"
#include "tests/support/sandbox_choice.h"
#include "tests/support/temp_folders.h"
#include "tests/support/web_test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QWidget>
#include <QTest>

#include <unistd.h>

using platform::WebBrowser;

namespace {

// Loading gets the longer limit because it covers starting the engine as well as fetching a page;
// the shorter one is for answers from a page that is already running.
constexpr int LoadTimeoutMs = 30000;
constexpr int TimeoutMs = 10000;

// The test page answers every message: a "url" is read with XMLHttpRequest and the bytes come
// back (the address is kept as window.lastUrl); anything else is echoed.
const char* const PageScript = R"js(
quorlaneHost.addEventListener('message', event => {
  const m = event.data;
  if (typeof m.url === 'string') {
    window.lastUrl = m.url;
    const request = new XMLHttpRequest();
    request.open('GET', m.url);
    request.responseType = 'arraybuffer';
    request.onload = () => quorlaneHost.postMessage({ read: Array.from(new Uint8Array(request.response)) });
    request.onerror = () => quorlaneHost.postMessage({ read: null });
    request.send();
    return;
  }
  quorlaneHost.postMessage({ echo: m });
});
quorlaneHost.postMessage({ loaded: location.href, injected: window.injectedBefore || 0 });
)js";

// The script is named by a relative address, so each mapped folder needs a page.js of its own
// beside the page.
QByteArray pageHtml(const QByteArray& body = {})
{
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script src=\"page.js\"></script></head><body>" + body
           + "</body></html>";
}

// A script that reads `url` as text in the page and posts {"body"} or {"failed": true}.
QString readText(const QString& url)
{
    // The address becomes a JavaScript string literal by way of JSON: a one-element array is
    // written as ["x"], and dropping the first and last character leaves "x" with its quotes and
    // escapes. The outer function keeps `r` local, so the script can run repeatedly in one
    // document.
    return QStringLiteral("(() => { const r = new XMLHttpRequest(); r.open('GET', %1);"
                          " r.onload = () => quorlaneHost.postMessage(r.status === 200 ? { body: r.responseText } : { failed: true });"
                          " r.onerror = () => quorlaneHost.postMessage({ failed: true }); r.send(); })()")
        .arg(QString::fromUtf8(QJsonDocument(QJsonArray{url}).toJson(QJsonDocument::Compact)).mid(1).chopped(1));
}

} // namespace

// Runs all its tests against one browser made in initTestCase, so each test starts from whatever
// the last one left in it. The callbacks set by listen fill the lists below, and the tests run a
// script or send an event and then wait for a list to change. A test that needs a page calls load
// first, which also empties the messages; init resets the other records.
class TestWebHost : public QObject
{
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the browser would go before the window that holds
    // its widget and before the folder it serves.
    testsupport::TemporaryFolder files;
    QWidget window;
    std::unique_ptr<WebBrowser> browser;
    QUrl root;      // of the folder "site" at a.invalid
    QUrl otherRoot; // of the folder "other" at b.invalid
    // Emptied by load and not by init, so a test that does not load a page first still sees the
    // messages of earlier tests.
    QList<platform::WebMessage> messages;
    QList<std::pair<QUrl, bool>> navigations;
    QStringList permissions;
    int closeRequests = 0;

    // Every browser of the test records into the same lists; navigation is free unless a test
    // says otherwise.
    void listen(WebBrowser& target)
    {
        // The callbacks write to members of this object, so a browser passed here must not outlive
        // it.
        target.messageReceived = [this](const platform::WebMessage& message) { messages << message; };
        // The address is recorded before the decision, which lets a test see a navigation that was
        // then refused. Returning false stops it.
        target.navigationStarting = [this](const QUrl& address, bool mainFrame) {
            navigations.append({address, mainFrame});
            return !address.path().endsWith(QLatin1String("refused.html"));
        };
        // Each request is noted and denied, so no test can get a permission granted.
        target.permissionRequested = [this](const QUrl&, const QString& permission) {
            permissions << permission;
            return false;
        };
        target.windowCloseRequested = [this] { ++closeRequests; };
    }

    // The next message's object, after running `script` in `target` (the browser by default).
    QJsonObject answerTo(const QString& script, WebBrowser* target = nullptr)
    {
        // The count is taken before the script runs, and the answer is the message at that index.
        // Taking the last message instead could pick up a later one.
        const qsizetype before = messages.size();
        (target ? target : browser.get())->runScript(script);
        // A timeout gives an empty object. So does an answer that is not a JSON object, such as an
        // array, and callers that expect one must look at the raw message.
        if (!testsupport::waitUntil([&] { return messages.size() > before; }, TimeoutMs))
            return {};
        return QJsonDocument::fromJson(messages.at(before).json.toUtf8()).object();
    }

    // Opens a page and waits until its own script reports the same address, which also proves that
    // the page can post messages. It works only for pages that include page.js, and it returns
    // false when the time runs out.
    bool load(const QUrl& address)
    {
        // Old messages must go first: a report left from an earlier visit to the same address
        // would end the wait at once.
        messages.clear();
        browser->navigate(address);
        return testsupport::waitUntil(
            [&] {
                // The whole list is searched because other messages may arrive before the report.
                for (const platform::WebMessage& m : std::as_const(messages))
                    if (QJsonDocument::fromJson(m.json.toUtf8()).object().value("loaded").toString() == address.toString())
                        return true;
                return false;
            },
            LoadTimeoutMs);
    }

private slots:
    void initTestCase()
    {
        // Both folders get the same page, so tests can compare two origins that differ in nothing
        // but their address and files. The hidden file, the link and the file outside "site" are
        // there to be refused.
        QVERIFY(files.writeFile("site/page.html", pageHtml()));
        QVERIFY(files.writeFile("site/page.js", PageScript));
        QVERIFY(files.writeFile("site/.hidden.txt", "hidden"));
        QVERIFY(files.writeFile("site/plain.txt", "plain text"));
        QVERIFY(files.writeFile("other/page.html", pageHtml()));
        QVERIFY(files.writeFile("other/page.js", PageScript));
        QVERIFY(files.writeFile("secret.txt", "outside"));
        QVERIFY(QFile::link(files.filePath("secret.txt"), files.filePath("site/linked.txt")));

        window.resize(400, 300);
        window.show();
        // Holds 1 until the callback brings a code, so the wait below can tell "not answered yet"
        // from success, which is 0.
        quint32 result = 1;
        // Creation has two results: the returned code says whether the start was accepted, and the
        // callback later brings the outcome together with the browser.
        const quint32 started = platform::webHost().createBrowser(
            &window, QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/browser", [&](quint32 code, std::unique_ptr<WebBrowser> made) {
                result = code;
                browser = std::move(made);
            });
        QCOMPARE(started, 0u);
        QVERIFY(testsupport::waitUntil([&] { return result != 1; }, LoadTimeoutMs));
        QCOMPARE(result, 0u);
        QVERIFY(browser);
        QVERIFY(browser->widget());
        QCOMPARE(browser->widget()->parentWidget(), &window);
        // The window has no layout, so the browser's widget has to be given its size by hand.
        browser->widget()->resize(window.size());
        // The callbacks must be in place before the first navigation, or the page's "loaded"
        // message would be lost and load would time out.
        listen(*browser);
        root = browser->mapFolder("a.invalid", files.filePath("site"));
        otherRoot = browser->mapFolder("b.invalid", files.filePath("other"));
        QVERIFY(root.isValid());
        QVERIFY(otherRoot.isValid());
        // A folder that does not exist gives an invalid address.
        QVERIFY(!browser->mapFolder("c.invalid", files.filePath("missing")).isValid());
        // Applies to documents created from now on in this browser. The page reports the value as
        // "injected", so 42 there proves that the script ran first.
        QVERIFY(browser->addScriptOnDocumentCreated("window.injectedBefore = 42;"));
    }

    // Lets the browser go while the window, the files and the lists its callbacks write to are all
    // still there.
    void cleanupTestCase() { browser.reset(); }

    // Runs before each test function and each data row. The new-window callback is dropped because
    // it may refer to locals of the test that set it.
    void init()
    {
        permissions.clear();
        navigations.clear();
        closeRequests = 0;
        browser->newWindowRequested = nullptr;
    }

    // The page's messages arrive with its address; native objects reach its listener whole.
    void messagesTravelBothWaysAfterTheDocumentScript()
    {
        const QUrl page = root.resolved(QUrl("page.html"));
        QVERIFY(load(page));
        // load emptied the list, so the page's greeting is the one message in it.
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().source, page);
        const QJsonObject hello = QJsonDocument::fromJson(messages.first().json.toUtf8()).object();
        QCOMPARE(hello.value("injected").toInt(), 42); // ran before the page's own script
        // The pair is the address and whether it was the top document.
        QVERIFY(navigations.contains(std::pair{page, true}));

        const qsizetype before = messages.size();
        // The object has no "url", so the page script takes its echo branch and sends it back
        // under "echo". The Cyrillic text shows that characters outside ASCII survive both
        // directions.
        browser->postJson(R"({"type":"notice","text":"привет"})");
        QVERIFY(testsupport::waitUntil([&] { return messages.size() > before; }, TimeoutMs));
        QCOMPARE(QJsonDocument::fromJson(messages.last().json.toUtf8()).object(),
                 (QJsonObject{{"echo", QJsonObject{{"type", "notice"}, {"text", "привет"}}}}));
        // What the page posts is the JSON of the value, whatever it is.
        QCOMPARE(answerTo("quorlaneHost.postMessage([1, 'x'])"), QJsonObject());
        // answerTo gives an empty object for an array, so the text itself is compared here.
        QCOMPARE(messages.last().json, QStringLiteral("[1,\"x\"]"));
    }

    void navigationsAskTheOwnerForTheTopDocumentAndFrames()
    {
        const QUrl page = root.resolved(QUrl("page.html"));
        QVERIFY(load(page));
        // The relative address resolves to refused.html under the same root, which the callback
        // from listen turns down after recording it.
        browser->runScript("location.href = 'refused.html'");
        const QUrl refused = root.resolved(QUrl("refused.html"));
        QVERIFY(testsupport::waitUntil([&] { return navigations.contains(std::pair{refused, true}); }, TimeoutMs));
        // Still the page: it answers.
        QCOMPARE(answerTo("quorlaneHost.postMessage({ at: location.href })").value("at").toString(), page.toString());

        // The same callback is asked about a frame, this time with false for the top document.
        browser->runScript("const f = document.createElement('iframe'); f.src = 'plain.txt'; document.body.append(f);");
        const QUrl frame = root.resolved(QUrl("plain.txt"));
        QVERIFY(testsupport::waitUntil([&] { return navigations.contains(std::pair{frame, false}); }, TimeoutMs));
    }

    // Only the top document speaks: a frame of another origin neither gets the page side nor
    // reaches the channel by itself.
    void framesCannotPostMessages()
    {
        QVERIFY(load(root.resolved(QUrl("page.html"))));
        // A frame of an opaque origin, with the channel's client of its own; it tells the page
        // what it found.
        QFile channelClient(":/qtwebchannel/qwebchannel.js");
        // This is the channel client that Qt ships as a resource. The frame gets its own copy, so
        // a failure to post cannot be put down to a missing client.
        QVERIFY(channelClient.open(QIODevice::ReadOnly));
        // The frame tries the channel before it reports, and only if it finds a transport. Its
        // report goes through parent.postMessage, which works across origins and needs nothing
        // from the host.
        const QByteArray frame = "<!DOCTYPE html><script>" + channelClient.readAll()
                                 + "</script><script>"
                                   "const found = { host: !!window.quorlaneHost, transport: !!(window.qt && qt.webChannelTransport) };"
                                   "if (found.transport) new QWebChannel(qt.webChannelTransport, c =>"
                                   " c.objects.quorlaneHost.post('{\"fromFrame\":true}'));"
                                   "parent.postMessage(found, '*');</script>";
        // Base64 keeps the quotes and tags of the frame's document from ending the script string
        // it is placed in. The listener is added before the frame, so the report cannot be missed.
        browser->runScript(QStringLiteral("addEventListener('message', e => quorlaneHost.postMessage({ frameFound: e.data }));"
                                          "const f = document.createElement('iframe'); f.src = 'data:text/html;base64,%1';"
                                          "document.body.append(f);")
                               .arg(QString::fromLatin1(frame.toBase64())));
        QJsonObject found;
        QVERIFY(testsupport::waitUntil(
            [&] {
                // The report has two fields even when both are false, so an empty object means
                // that it has not come yet.
                for (const platform::WebMessage& m : std::as_const(messages))
                    if (m.json.contains("frameFound"))
                        found = QJsonDocument::fromJson(m.json.toUtf8()).object().value("frameFound").toObject();
                return !found.isEmpty();
            },
            TimeoutMs));
        // Only "host" is required to be false. A transport may be present, as long as nothing sent
        // through it arrives, which the loop below checks.
        QCOMPARE(found.value("host").toBool(), false);
        QTest::qWait(300); // a message from the frame's own channel would have come by now
        for (const platform::WebMessage& m : std::as_const(messages))
            QVERIFY2(!m.json.contains("fromFrame"), qPrintable(m.json));
    }

    void filesDroppedOnTheViewReachTheOwnerOnly()
    {
        const QUrl page = root.resolved(QUrl("page.html"));
        QVERIFY(load(page));
        QMimeData mime;
        // One local file and one web address: the second has no local path and must come out as an
        // empty string in its own place, so that positions still match.
        mime.setUrls({QUrl::fromLocalFile("/tmp/a b.png"), QUrl("https://example.com/x")});
        // Drops the page's greeting, so that the one message counted below is that of the drop.
        messages.clear();
        // A drag enters the widget inside the view that takes drops, then drops there.
        QWidget* target = browser->widget();
        // The list of children is made once, before `target` changes. The last child that accepts
        // drops is taken, and the browser's own widget remains if none does.
        for (QWidget* child : target->findChildren<QWidget*>())
            if (child->acceptDrops())
                target = child;
        // Drag events are handled by a direct sendEvent, so the acceptance and the message can be
        // checked straight away without waiting.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().source, page);
        QVERIFY(messages.first().hasObjects);
        QCOMPARE(messages.first().objects, (QStringList{"/tmp/a b.png", ""}));
        // The page posted nothing here: this JSON comes from the browser layer, and the paths
        // travel beside it in `objects`.
        QCOMPARE(QJsonDocument::fromJson(messages.first().json.toUtf8()).object(), (QJsonObject{{"action", "dropFiles"}}));
    }

    void permissionRequestsAskTheOwner()
    {
        QVERIFY(load(root.resolved(QUrl("page.html"))));
        // The promise settles after the owner's refusal, so the page's answer and the recorded
        // request can both be checked once the message is here.
        const QJsonObject answer =
            answerTo("Notification.requestPermission().then(p => quorlaneHost.postMessage({ permission: p }))");
        QCOMPARE(answer.value("permission").toString(), QStringLiteral("denied"));
        QCOMPARE(permissions, QStringList{"notifications"});
    }

    // The owner gives a new window a browser of its own, which shares the profile and gets the
    // document; without the owner nothing opens.
    void newWindowOpensInABrowserOfTheOwner()
    {
        QVERIFY(load(root.resolved(QUrl("page.html"))));
        QWidget popupWindow;
        std::unique_ptr<WebBrowser> popup;
        QUrl asked;
        // The browser serves the tests after this one: the callback goes with this test's locals.
        const auto forget = qScopeGuard([this] { browser->newWindowRequested = {}; });
        browser->newWindowRequested = [&](platform::WebNewWindowRequest& request) {
            // The address is copied, since it is compared after the callback has returned.
            asked = request.address();
            popup = request.openIn(&popupWindow);
            QVERIFY(popup);
            QVERIFY(!request.openIn(&popupWindow)); // once per request
            // Listening starts inside the callback, before the new page can run. Its greeting is
            // the message the test waits for.
            listen(*popup);
        };
        // The opener's own greeting would otherwise end the wait below before the popup had
        // loaded.
        messages.clear();
        browser->runScript("window.open('page.html?popup', 'signin', 'width=300,height=200')");
        const QUrl address = root.resolved(QUrl("page.html?popup"));
        QVERIFY(testsupport::waitUntil([&] { return !messages.isEmpty(); }, LoadTimeoutMs));
        QCOMPARE(asked, address);
        QCOMPARE(messages.first().source, address);
        // The document script was added to the first browser and is not carried over to the popup,
        // so the page reports its fallback of 0.
        QCOMPARE(QJsonDocument::fromJson(messages.first().json.toUtf8()).object().value("injected").toInt(), 0);

        // The page asks to close its window; the owner decides.
        browser->runScript("window.close()");
        popup->runScript("window.close()");
        QVERIFY(testsupport::waitUntil([&] { return closeRequests > 0; }, TimeoutMs));
        // Two pages called window.close() and one request is counted: browsers let a script close
        // only a window that a script opened, which leaves the popup.
        QCOMPARE(closeRequests, 1);
        popup.reset();

        // Nobody opens it: the request ends without a window.
        browser->newWindowRequested = [&](platform::WebNewWindowRequest& request) { asked = request.address(); };
        browser->runScript("window.open('page.html?again')");
        // The query tells this request from the earlier one, which ended in "popup".
        QVERIFY(testsupport::waitUntil([&] { return asked.query() == QLatin1String("again"); }, TimeoutMs));
    }

    // A shared buffer is read whole by the page it was handed to, and by no other origin.
    void sharedBufferIsReadByItsPageOnly()
    {
        QVERIFY(load(root.resolved(QUrl("page.html"))));
        std::unique_ptr<platform::WebSharedBuffer> buffer = browser->createSharedBuffer(6);
        QVERIFY(buffer);
        QCOMPARE(buffer->size(), 6);
        // The bytes include a zero and values that are not valid UTF-8, so handling them as text
        // at any step would change the result: \xfe has to come back as 254.
        std::memcpy(buffer->data(), "\x00\x01\xfe\xff\x7f\x80", 6);
        const qsizetype before = messages.size();
        // The page is told an address and not given the bytes. Its "url" branch fetches them and
        // posts them back as numbers under "read".
        QVERIFY(browser->postSharedBuffer(*buffer, R"({"type":"videoBuffer","buffer":"1"})"));
        QVERIFY(testsupport::waitUntil([&] { return messages.size() > before; }, TimeoutMs));
        QCOMPARE(QJsonDocument::fromJson(messages.last().json.toUtf8()).object().value("read").toArray(),
                 (QJsonArray{0, 1, 254, 255, 127, 128}));
        // An empty buffer is refused with a null pointer.
        QVERIFY(!browser->createSharedBuffer(0));

        // The address of the buffer, as the page was told it.
        const QString url = answerTo("quorlaneHost.postMessage({ url: window.lastUrl })").value("url").toString();
        // The buffer lies under the origin of the page it was posted to, which is what lets that
        // page read it.
        QVERIFY(url.startsWith(root.toString()));

        QVERIFY(load(otherRoot.resolved(QUrl("page.html"))));
        // The buffer still exists at this point, so the failure is due to the other origin and not
        // to a missing source.
        QCOMPARE(answerTo(readText(url)), (QJsonObject{{"failed", true}}));
        QVERIFY(load(root.resolved(QUrl("page.html"))));
        // Read as text, each of the three bytes that are not valid UTF-8 becomes one replacement
        // character, so six bytes still give six characters.
        QCOMPARE(answerTo(readText(url)).value("body").toString().size(), 6);
        buffer.reset(); // gone: nobody reads it any more
        QCOMPARE(answerTo(readText(url)), (QJsonObject{{"failed", true}}));
    }

    void onlyTheFolderIsServed_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("body"); // empty: refused
        QTest::newRow("a file of the folder") << "plain.txt" << "plain text";
        QTest::newRow("a missing file") << "none.txt" << "";
        QTest::newRow("a hidden file") << ".hidden.txt" << "";
        // The link lies inside the folder but leads to secret.txt above it, so the place it leads
        // to decides and not its name.
        QTest::newRow("a link out of the folder") << "linked.txt" << "";
        QTest::newRow("climbing out, encoded") << "%2e%2e/secret.txt" << "";
        QTest::newRow("the folder itself") << "" << "";
    }
    void onlyTheFolderIsServed()
    {
        QFETCH(QString, path);
        QFETCH(QString, body);
        QVERIFY(load(root.resolved(QUrl("page.html"))));
        // The path is joined as text so that the encoded dots reach the page as they are written
        // in the row; this relies on the root ending in a slash.
        const QJsonObject answer = answerTo(readText(root.toString() + path));
        // Every refusal looks the same from the page: readText reports a network error and any
        // status other than 200 alike as "failed".
        if (body.isEmpty())
            QCOMPARE(answer, (QJsonObject{{"failed", true}}));
        else
            QCOMPARE(answer.value("body").toString(), body);
    }

    void anotherOriginReadsNoFileOfTheFolder()
    {
        QVERIFY(load(otherRoot.resolved(QUrl("page.html"))));
        // The same file is readable from its own origin, as the first row of the test above shows,
        // so only the reader's origin makes the difference.
        QCOMPARE(answerTo(readText(root.resolved(QUrl("plain.txt")).toString())), (QJsonObject{{"failed", true}}));
    }

    // A responder answers its exact address from memory, for scripts and reads alike; declining
    // leaves the request to its own source.
    void responderAnswersItsAddressFromMemory()
    {
        // No such file was written to the folder, so content at this address can come only from
        // the responder.
        const QUrl script = root.resolved(QUrl("virtual/worklet.js"));
        const QUrl declined = root.resolved(QUrl("plain.txt"));
        int asked = 0;
        QVERIFY(browser->addResourceResponder(script, [&](const QUrl& address) -> std::optional<platform::WebResponse> {
            ++asked;
            if (address != script)
                return std::nullopt;
            return platform::WebResponse{"text/javascript", "quorlaneHost.postMessage({ served: 'from memory' });"};
        }));
        // This responder counts the request and then declines, so the file's own text must still
        // arrive.
        QVERIFY(browser->addResourceResponder(declined, [&](const QUrl&) -> std::optional<platform::WebResponse> {
            ++asked;
            return std::nullopt;
        }));
        // An invalid address cannot be registered.
        QVERIFY(!browser->addResourceResponder(QUrl(), [](const QUrl&) { return std::optional<platform::WebResponse>(); }));
        QVERIFY(load(root.resolved(QUrl("page.html"))));

        // The served text runs as a script and posts the message itself, which shows that it was
        // accepted as JavaScript and not merely delivered.
        QCOMPARE(answerTo("const s = document.createElement('script'); s.src = 'virtual/worklet.js'; document.head.append(s);"),
                 (QJsonObject{{"served", "from memory"}}));
        QCOMPARE(answerTo(readText(script.toString())).value("body").toString(),
                 QStringLiteral("quorlaneHost.postMessage({ served: 'from memory' });"));
        QCOMPARE(answerTo(readText(declined.toString())).value("body").toString(), QStringLiteral("plain text"));
        // The query makes it a different address: the responder is not asked, and there is no file
        // to fall back on.
        QCOMPARE(answerTo(readText(script.toString() + "?other")), (QJsonObject{{"failed", true}}));
        // One request from the script element, one read of the same address and one that was
        // declined; the address with a query adds nothing.
        QCOMPARE(asked, 3);
    }

    // WebGL on a software rasteriser only where that is the display's GL, and never against
    // flags that already say what to do with the GPU.
    void engineFlagsFollowTheDisplaysGl_data()
    {
        QTest::addColumn<QByteArray>("flags");
        QTest::addColumn<QByteArray>("renderer");
        QTest::addColumn<QByteArray>("expected");
        // With no flags to begin with, the result has no leading space.
        QTest::newRow("llvmpipe, no flags") << QByteArray() << QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)")
                                            << QByteArray("--ignore-gpu-blocklist");
        QTest::newRow("softpipe keeps other flags") << QByteArray("--no-sandbox") << QByteArray("softpipe")
                                                    << QByteArray("--no-sandbox --ignore-gpu-blocklist");
        QTest::newRow("a GPU") << QByteArray("--no-sandbox") << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)")
                               << QByteArray("--no-sandbox");
        QTest::newRow("no GL") << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("GPU switched off") << QByteArray("--no-sandbox --disable-gpu") << QByteArray("llvmpipe")
                                          << QByteArray("--no-sandbox --disable-gpu");
        // A flag that is already there is not added twice.
        QTest::newRow("already allowed") << QByteArray("--ignore-gpu-blocklist") << QByteArray("llvmpipe")
                                         << QByteArray("--ignore-gpu-blocklist");
        // Flags are compared whole: --disable-gpu-compositing starts like --disable-gpu but must
        // not count as it.
        QTest::newRow("a longer flag is another flag") << QByteArray("--disable-gpu-compositing") << QByteArray("llvmpipe")
                                                       << QByteArray("--disable-gpu-compositing --ignore-gpu-blocklist");
    }
    void engineFlagsFollowTheDisplaysGl()
    {
        QFETCH(QByteArray, flags);
        QFETCH(QByteArray, renderer);
        QFETCH(QByteArray, expected);
        QCOMPARE(platform::webEngineFlagsForGl(flags, renderer), expected);
    }

    // Software painting is expected only when the renderer is a software one, the flags say
    // nothing about the GPU and no scene graph backend has been chosen. Each false row breaks one
    // of these conditions.
    void viewsPaintedInSoftwareOnASoftwareRasteriser_data()
    {
        QTest::addColumn<QByteArray>("flags");
        QTest::addColumn<QByteArray>("renderer");
        QTest::addColumn<QByteArray>("quickBackend");
        QTest::addColumn<bool>("software");
        QTest::newRow("llvmpipe") << QByteArray() << QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)") << QByteArray() << true;
        QTest::newRow("softpipe, other flags") << QByteArray("--no-sandbox") << QByteArray("softpipe") << QByteArray() << true;
        QTest::newRow("a GPU") << QByteArray() << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << QByteArray() << false;
        QTest::newRow("no GL") << QByteArray() << QByteArray() << QByteArray() << false;
        QTest::newRow("WebGL asked for") << QByteArray("--ignore-gpu-blocklist") << QByteArray("llvmpipe") << QByteArray() << false;
        QTest::newRow("GPU switched off") << QByteArray("--disable-gpu") << QByteArray("llvmpipe") << QByteArray() << false;
        QTest::newRow("scene graph chosen") << QByteArray() << QByteArray("llvmpipe") << QByteArray("rhi") << false;
    }
    void viewsPaintedInSoftwareOnASoftwareRasteriser()
    {
        QFETCH(QByteArray, flags);
        QFETCH(QByteArray, renderer);
        QFETCH(QByteArray, quickBackend);
        QFETCH(bool, software);
        QCOMPARE(platform::webViewsPaintedInSoftware(flags, renderer, quickBackend), software);
    }

    // As root the engine starts only by the user's explicit choice to run it without its sandbox;
    // anyone else's runs never depend on it.
    void rootNeedsAnExplicitSandboxChoice_data()
    {
        QTest::addColumn<bool>("root");
        QTest::addColumn<bool>("variableSet");
        // Kept apart from "variableSet" because a variable that is set but empty is a case of its
        // own.
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("flags");
        QTest::addColumn<bool>("refused");
        QTest::newRow("root, no choice") << true << false << QByteArray() << QByteArray() << true;
        QTest::newRow("root, variable 1") << true << true << QByteArray("1") << QByteArray() << false;
        QTest::newRow("root, variable true") << true << true << QByteArray("true") << QByteArray() << false;
        // Being set is not enough: an empty value and "0" both leave root refused, while "1" and
        // "true" count as a choice.
        QTest::newRow("root, variable empty") << true << true << QByteArray() << QByteArray() << true;
        QTest::newRow("root, variable 0") << true << true << QByteArray("0") << QByteArray() << true;
        // The double space checks that the flag is still found when the separators are uneven.
        QTest::newRow("root, flag") << true << false << QByteArray() << QByteArray("--disable-gpu  --no-sandbox") << false;
        QTest::newRow("root, other sandbox flag") << true << false << QByteArray() << QByteArray("--disable-setuid-sandbox") << true;
        QTest::newRow("root, a longer flag") << true << false << QByteArray() << QByteArray("--no-sandbox-for-gpu") << true;
        // The text --no-sandbox is there, but as the value of another flag, so it is no choice.
        QTest::newRow("root, flag as a value") << true << false << QByteArray() << QByteArray("--lang=--no-sandbox") << true;
        QTest::newRow("user, no choice") << false << false << QByteArray() << QByteArray() << false;
        QTest::newRow("user, variable 0") << false << true << QByteArray("0") << QByteArray() << false;
    }
    void rootNeedsAnExplicitSandboxChoice()
    {
        QFETCH(bool, root);
        QFETCH(bool, variableSet);
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, flags);
        QFETCH(bool, refused);
        // A null pointer stands for a variable that is not set, and a pointer to an empty array
        // for one set to nothing.
        QCOMPARE(platform::engineRefusedForRoot(root, variableSet ? &variable : nullptr, flags), refused);
    }

    // The system's host as root without the choice: nothing starts, no callback comes, and the
    // user is told why and how to allow it.
    void rootWithoutTheChoiceGetsNoBrowser()
    {
        if (geteuid() != 0)
            QSKIP("only root meets the refusal");
        // Held by pointer so that it can end in the middle of the test: the host refuses while it
        // exists and must be usable again after the reset below.
        auto refusal = std::make_unique<testsupport::WithoutSandboxChoice>();
        QVERIFY(!platform::webHost().available());
        QVERIFY(platform::webHost().unavailableReason().contains("QTWEBENGINE_DISABLE_SANDBOX=1"));
        const QString notice = platform::webHost().unavailableNotice();
        QVERIFY2(notice.contains(QStringLiteral("от имени root")) && notice.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX=1")),
                 qPrintable(notice));
        bool called = false;
        QCOMPARE(platform::webHost().createBrowser(&window, files.filePath("refused"),
                                                   [&](quint32, std::unique_ptr<WebBrowser>) { called = true; }),
                 platform::WebResultNoInterface);
        // Gives a callback that was wrongly queued the chance to run before the check.
        QCoreApplication::processEvents();
        QVERIFY(!called);
        // The refusal has to come before the profile folder is created.
        QVERIFY(!QFileInfo::exists(files.filePath("refused")));
        refusal.reset();
        // The answer must not be remembered from the refused state. As root this also needs the
        // run itself to have made the choice, as it must have for initTestCase to succeed.
        QVERIFY(platform::webHost().available());
        QVERIFY(platform::webHost().unavailableNotice().isEmpty());
    }
};

QUORLANE_WEB_TEST_MAIN(TestWebHost)
#include "tst_web_host.moc"
