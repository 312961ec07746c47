// The music service's page view against a scripted browser: start-up and its failures, the
// checks on the page's messages, playback commands, where the page may go and how it is scaled.
#include "music/music_service.h"
#include "music/music_view.h"
#include "tests/support/fake_web_host.h"

#include "tests/support/event_wait.h"
#include "tests/support/sandbox_choice.h"
#include "tests/support/temp_folders.h"
#include "tests/support/web_test_main.h"

#include <QDialog>
#include <QDir>
#include <QPointer>
#include <QJsonDocument>
#include <QResizeEvent>
#include <QSignalSpy>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <unistd.h>

using testsupport::FakeWebBrowser;
using testsupport::FakeWebHost;

namespace {

// A valid UUID, as a profile must be. The same text also serves as a well-formed nonce that does
// not belong to the view under test.
const QString Profile = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
// The script that acknowledges a pcm message, compared as a whole string. The optional call does
// nothing in a page that has no such function.
const QString Ack = QStringLiteral("window.orvMusicAck?.()");

// JSON text written with single quotes for readability.
QString q(const char* text)
{
    // Every single quote is turned into a double one, so the text cannot contain an apostrophe of
    // its own.
    return QString::fromLatin1(text).replace(QLatin1Char('\''), QLatin1Char('"'));
}

QString compact(const QJsonObject& object)
{
    // The compact form has no spaces or line breaks. The size test depends on that when it counts
    // characters and looks for an exact key.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QUrl service(const QString& path = QStringLiteral("/"))
{
    // The path is appended as it stands and has to begin with a slash.
    return QUrl(QStringLiteral("https://") + MusicService::current().host + path);
}

// The last script the view ran other than its once-a-second tick: a start that takes longer
// than a second on a busy machine lets a tick in after the state it told the page.
QString lastToldBesideTicks(const QStringList& scripts)
{
    // Searches from the newest script backwards and skips ticks; the result is an empty string
    // when nothing else was run.
    for (auto it = scripts.crbegin(); it != scripts.crend(); ++it)
        if (*it != QLatin1String("window.orvMusicTick?.()"))
            return *it;
    return {};
}

} // namespace

class TestMusicView : public QObject
{
    Q_OBJECT

private:
    // One folder for the whole class, so profile folders made by one test are still there in the
    // next.
    testsupport::TemporarySettingsFolder settings;
    std::unique_ptr<FakeWebHost> host;
    std::unique_ptr<MusicView> view;
    // The clock in milliseconds that views made by start() read. Tests move it by hand, so the
    // message limit does not depend on real time.
    qint64 now = 0;

    FakeWebBrowser* start(const QString& profile = Profile)
    {
        // The lambda reads the member at each call, so changing the clock later also reaches a
        // view that already exists.
        view = std::make_unique<MusicView>(profile, nullptr, [this] { return now; });
        view->start();
        // The browser may arrive after start() has returned. On a timeout the result is null,
        // which callers check before they use it.
        if (!testsupport::waitUntil([this] { return host->last() != nullptr; }))
            return nullptr;
        return host->last();
    }

    // The worklet path is /__quorlane_music__/<nonce>/pcm.js. Its leading slash makes section 0
    // empty, so the nonce is section 2.
    QString nonce() const { return view->workletUrl().path().section(QLatin1Char('/'), 2, 2); }

    QJsonObject message(const QString& kind, const QJsonObject& extra = {}) const
    {
        // The extra fields go in first, so the nonce and kind set afterwards win over fields of
        // the same name.
        QJsonObject m = extra;
        m.insert("nonce", nonce());
        m.insert("kind", kind);
        return m;
    }

    QJsonObject pcm(int bytes) const { return message("pcm", {{"pcm", QString::fromLatin1(QByteArray(bytes, '\x11').toBase64())}}); }

private slots:
    // Redirected once, before any view exists, so no test writes into the user's real data folder.
    void initTestCase() { settings.applyToThisProcess(); }

    void init()
    {
        host = std::make_unique<FakeWebHost>();
        // Back to zero, because tests of the message limit leave the clock at their last value.
        now = 0;
    }

    void cleanup()
    {
        // The view goes before the host, since fake browsers are built with a pointer to the
        // host's list.
        view.reset();
        host.reset();
    }

    // Ready: the profile's own folder, the capture script with this view's nonce, the worklet
    // answered from memory at exactly its address, the service's root page loaded.
    void startsInTheProfilesOwnFolderWithTheCaptureScript()
    {
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        const QString folder = MusicView::profileFolder(Profile);
        QVERIFY(folder.endsWith(QStringLiteral("Quorlane/music-web-profile/") + Profile));
        // The host gets the folder in the platform's own notation, while profileFolder uses
        // forward slashes.
        QCOMPARE(host->folders, QStringList{QDir::toNativeSeparators(folder)});
        QVERIFY(QDir(folder).exists());
        QVERIFY(view->isReady());
        QCOMPARE(view->statusText(), QString());
        // Exactly one navigation: the start loads the root page once and nothing else.
        QCOMPARE(browser->navigations, QList<QUrl>{service()});

        // A UUID without braces has 32 hexadecimal digits and four hyphens.
        QCOMPARE(nonce().size(), 36);
        QCOMPARE(browser->documentScripts.size(), 1);
        const QString script = browser->documentScripts.first();
        // The placeholder must be gone and the nonce present in quotes, or the page's messages
        // would not carry the value the view compares.
        QVERIFY(!script.contains("__ORV_NONCE__"));
        QVERIFY(script.contains(QLatin1Char('\'') + nonce() + QLatin1Char('\'')));
        QVERIFY(script.contains("orvMusicCapture"));

        const QUrl worklet = view->workletUrl();
        QCOMPARE(worklet, service("/__quorlane_music__/" + nonce() + "/pcm.js"));
        const std::optional<platform::WebResponse> answer = browser->pageRequests(worklet);
        QVERIFY(answer);
        QCOMPARE(answer->contentType, QByteArray("application/javascript; charset=utf-8"));
        QVERIFY(answer->body.contains("registerProcessor('orv-pcm-capture'"));
        // The same path with another fresh nonce gets no answer, so the worklet is served only at
        // this view's own address.
        QVERIFY(!browser->pageRequests(service("/__quorlane_music__/" + QUuid::createUuid().toString(QUuid::WithoutBraces) + "/pcm.js")));

        // Capture off and not muted at start: the page is told so and plays.
        QCOMPARE(lastToldBesideTicks(browser->scripts), QStringLiteral("window.orvMusicCapture?.(false)"));
        QVERIFY(!browser->muted);
    }

    void profileThatIsNoUuidGetsNoBrowser_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::newRow("empty") << QString();
        QTest::newRow("text") << QStringLiteral("default");
        // The tail is a valid UUID, but the whole text has to be one. Otherwise the leading dots
        // would lead out of the profile folder.
        QTest::newRow("path") << QStringLiteral("../../3f2504e0-4f89-11d3-9a0c-0305e82c3301");
        // This parses as a UUID yet names no profile, so being well formed is not enough.
        QTest::newRow("null uuid") << QStringLiteral("00000000-0000-0000-0000-000000000000");
    }
    void profileThatIsNoUuidGetsNoBrowser()
    {
        QFETCH(QString, profile);
        view = std::make_unique<MusicView>(profile);
        view->start();
        // Gives a start that was only queued the chance to show itself before the folders are
        // checked.
        QCoreApplication::processEvents();
        QCOMPARE(view->statusText(), QStringLiteral("Сначала создайте профиль Quorlane"));
        QVERIFY(host->folders.isEmpty());
        QVERIFY(MusicView::profileFolder(profile).isEmpty());
        // The data folder is shared by all tests, so the folder of the valid profile may already
        // exist. Anything beyond that one entry would come from the rejected profile.
        QVERIFY(!QDir(settings.dataPath() + "/Quorlane/music-web-profile").exists() ||
                QDir(settings.dataPath() + "/Quorlane/music-web-profile").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() <= 1);
    }

    // Root without the choice to run the engine without its sandbox: the service's remote page
    // would run as root with nothing to contain it. The view says why and how to allow it, in its
    // place and to its owner, and makes neither a browser nor a profile folder.
    void rootWithoutTheSandboxChoiceIsRefused()
    {
        if (geteuid() != 0)
            QSKIP("only root meets the refusal");
        host.reset(); // the system's browser layer decides
        // Kept in a named variable so that it lasts until the end of the test and covers the start
        // below.
        const testsupport::WithoutSandboxChoice refusal;
        // A fresh profile, so a folder found afterwards could not be left over from an earlier
        // test.
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        view = std::make_unique<MusicView>(profile);
        QSignalSpy failed(view.get(), &MusicView::failed);
        view->start();
        QCoreApplication::processEvents();
        const QString text = view->statusText();
        QVERIFY2(text.startsWith(MusicService::current().displayName + QStringLiteral(" не открывается. Quorlane запущен от имени root")),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX=1")));
        // The owner is told once, with the same words the view shows.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), text);
        QVERIFY(!view->isReady());
        QVERIFY(!QDir(MusicView::profileFolder(profile)).exists());
        // What the user sees in the view's place: the words, drawn.
        view->resize(640, 200);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        const QImage shot = view->grab().toImage();
        // A blank widget would have one flat colour. Smoothed lettering adds several shades, so
        // looking at every second pixel each way is enough to find more than two.
        QSet<QRgb> colours;
        for (int y = 0; y < shot.height(); y += 2)
            for (int x = 0; x < shot.width(); x += 2)
                colours.insert(shot.pixel(x, y));
        QVERIFY2(colours.size() > 2, "the notice is not drawn");
    }

    void startFailuresAreShownWithTheirCode_data()
    {
        QTest::addColumn<quint32>("refused");
        QTest::addColumn<quint32>("completed");
        QTest::addColumn<QString>("broken");
        QTest::addColumn<QString>("code");
        // The rows follow a start through its stages: refused at once, failed on completion, then
        // completed with a browser that rejects the responder or the script.
        QTest::newRow("no engine") << platform::WebResultNoInterface << 0u << QString() << "80004002";
        QTest::newRow("start fails later") << 0u << 0x80070005u << QString() << "80070005";
        QTest::newRow("responder refused") << 0u << 0u << "responders" << "80004005";
        QTest::newRow("script refused") << 0u << 0u << "scripts" << "80004005";
    }
    void startFailuresAreShownWithTheirCode()
    {
        QFETCH(quint32, refused);
        QFETCH(quint32, completed);
        QFETCH(QString, broken);
        QFETCH(QString, code);
        host->startResult = refused;
        // Completions wait in the host's list, so the test decides when and with what result the
        // start ends.
        host->holdStarts = true;
        view = std::make_unique<MusicView>(Profile);
        // Connected before start(), because a refusal at once is reported during that call.
        QSignalSpy failed(view.get(), &MusicPage::failed);
        view->start();
        if (refused == 0) {
            QCOMPARE(host->pending.size(), 1);
            // The list is emptied before the callback runs, so the same completion cannot be
            // delivered a second time.
            const auto done = std::exchange(host->pending, {}).first();
            if (completed != 0) {
                done(completed, nullptr);
            } else {
                auto browser = std::make_unique<FakeWebBrowser>(&host->browsers);
                browser->failResponders = broken == "responders";
                browser->failScripts = broken == "scripts";
                // The start itself reports success and hands over the browser. The failure comes
                // only when the view sets it up, and it must still end with an error code.
                done(0, std::move(browser));
            }
        }
        const QString text = MusicService::current().displayName + " недоступна (0x" + code + ")";
        // A refusal at once reaches whoever connected before the start, as a later failure does.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), text);
        QCOMPARE(view->statusText(), text);
        QVERIFY(!view->isReady());
        // Some rows never make a browser. Where one still exists, it must not have been sent to
        // any page.
        if (!host->browsers.isEmpty())
            QVERIFY(host->last()->navigations.isEmpty());
    }

    // A profile folder that cannot be made would lose the sign-in without a word: the view fails
    // its start instead and starts no browser.
    void profileFolderThatCannotBeMadeFailsTheStart()
    {
        // An ordinary file stands where a folder is needed, so creating anything below it fails
        // even for root, whom permissions alone would not stop.
        QVERIFY(settings.writeFile("blocked", "x"));
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", settings.filePath("blocked/data").toUtf8());
        view = std::make_unique<MusicView>(Profile);
        view->start();
        // Restored right after the start and before the checks, since a failed check returns from
        // the function and would leave the variable changed for later tests.
        qputenv("XDG_DATA_HOME", saved);
        QCOMPARE(view->statusText(), MusicService::current().displayName + " недоступна (0x80004005)");
        QVERIFY(host->folders.isEmpty());
        // Also rules out a browser that would only have been delivered by a later event.
        QCoreApplication::processEvents();
        QVERIFY(host->browsers.isEmpty());
        QVERIFY(!view->isReady());
    }

    void browserArrivingAfterTheViewIsGoneIsClosed()
    {
        host->holdStarts = true;
        view = std::make_unique<MusicView>(Profile);
        view->start();
        // The view goes while its start is still pending, so the completion has to notice that it
        // has nobody to give the browser to.
        view.reset();
        host->completeStarts();
        // The fake browser is no longer listed, which means it was destroyed and not kept by the
        // pending start.
        QVERIFY(host->browsers.isEmpty());
    }

    // A page that cannot be loaded (no network) gets a notice in Russian in its place, told to
    // the owner too; the next page that loads takes it away.
    void failedLoadShowsANoticeUntilAPageLoads()
    {
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        // The view installs this callback during its start, and the test calls it directly in
        // place of a real page load.
        QVERIFY(browser->loadFinished);
        QSignalSpy failed(view.get(), &MusicPage::failed);
        browser->loadFinished(QUrl("https://elsewhere.example/"), true); // refused by the view, not a failure
        QCOMPARE(view->statusText(), QString());
        QCOMPARE(failed.size(), 0);
        // The second argument says whether the load failed. For the service's own address that is
        // a real failure and brings up the notice.
        browser->loadFinished(service(), true);
        const QString text = MusicService::current().displayName +
                             " недоступна: нет связи с сервисом. Проверьте подключение к интернету и откройте плеер снова.";
        QCOMPARE(view->statusText(), text);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), text);
        browser->loadFinished(service(), false);
        QCOMPARE(view->statusText(), QString());
        // Taking the notice away is not reported as another failure, so the count stays at one.
        QCOMPARE(failed.size(), 1);
    }

    // What the page posts is outside input: only its own well-formed messages do anything.
    void pageMessagesAreChecked_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");       // "%nonce%" becomes the view's nonce
        QTest::addColumn<QUrl>("source");        // empty: the service's page
        QTest::addColumn<bool>("capture");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("acks");
        QTest::addColumn<int>("tracks");
        QTest::addColumn<int>("failures");

        // 3840 bytes become 5120 base64 characters, since every three bytes take four.
        const QString frame = QString::fromLatin1(QByteArray(3840, '\x11').toBase64());
        // arg() replaces only %1. The %nonce% marker is not followed by a digit, so it survives
        // until the test fills it in.
        auto pcm = [](const QString& payload) {
            return QStringLiteral("{\"nonce\":\"%nonce%\",\"kind\":\"pcm\",\"pcm\":\"%1\"}").arg(payload);
        };
        QTest::newRow("frame") << "pcm" << pcm(frame) << QUrl() << true << 1 << 1 << 0 << 0;
        // With capture off a frame is dropped without an acknowledgement, unlike a bad frame
        // during capture, which is still acknowledged.
        QTest::newRow("frame while capture is off") << "pcm" << pcm(frame) << QUrl() << false << 0 << 0 << 0 << 0;
        // 3839 bytes also encode to 5120 characters, the last one padding, so the text length
        // cannot reveal the missing byte. Only the decoded size can.
        QTest::newRow("3839 bytes") << "pcm" << pcm(QString::fromLatin1(QByteArray(3839, 'a').toBase64())) << QUrl() << true << 0 << 1 << 0 << 0;
        QTest::newRow("3841 bytes") << "pcm" << pcm(QString::fromLatin1(QByteArray(3841, 'a').toBase64())) << QUrl() << true << 0 << 1 << 0 << 0;
        // The right length for a frame but outside the base64 alphabet.
        QTest::newRow("not base64") << "pcm" << pcm(QString(5120, QLatin1Char('*'))) << QUrl() << true << 0 << 1 << 0 << 0;
        QTest::newRow("pcm not a string") << "pcm" << "{\"nonce\":\"%nonce%\",\"kind\":\"pcm\",\"pcm\":5}" << QUrl() << true << 0 << 1 << 0 << 0;
        QTest::newRow("no nonce") << "pcm" << "{\"kind\":\"pcm\",\"pcm\":\"" + frame + "\"}" << QUrl() << true << 0 << 0 << 0 << 0;
        QTest::newRow("another view's nonce") << "track" << "{\"nonce\":\"3f2504e0-4f89-11d3-9a0c-0305e82c3301\",\"kind\":\"track\",\"track\":{}}" << QUrl() << true << 0 << 0 << 0 << 0;
        QTest::newRow("nonce not a string") << "track" << "{\"nonce\":1,\"kind\":\"track\",\"track\":{}}" << QUrl() << true << 0 << 0 << 0 << 0;
        // The nonce is correct here and the sender is not: a sign-in page may be shown but may not
        // speak for the player.
        QTest::newRow("from a sign-in page") << "track" << "{\"nonce\":\"%nonce%\",\"kind\":\"track\",\"track\":{}}" << QUrl("https://" + MusicService::current().signInHosts.first() + "/") << true << 0 << 0 << 0 << 0;
        QTest::newRow("plain http") << "track" << "{\"nonce\":\"%nonce%\",\"kind\":\"track\",\"track\":{}}" << QUrl("http://" + MusicService::current().host + "/") << true << 0 << 0 << 0 << 0;
        QTest::newRow("not an object") << "track" << "[\"%nonce%\",\"track\"]" << QUrl() << true << 0 << 0 << 0 << 0;
        // The closing brace is missing, so parsing fails although nonce and kind are both
        // readable.
        QTest::newRow("not json") << "track" << "{\"nonce\":\"%nonce%\",\"kind\":\"track\"" << QUrl() << true << 0 << 0 << 0 << 0;
        QTest::newRow("kind in capitals") << "track" << "{\"nonce\":\"%nonce%\",\"kind\":\"Track\",\"track\":{}}" << QUrl() << true << 0 << 0 << 0 << 0;
        QTest::newRow("unknown kind") << "other" << "{\"nonce\":\"%nonce%\",\"kind\":\"other\"}" << QUrl() << true << 0 << 0 << 0 << 0;
        QTest::newRow("track") << "track" << "{\"nonce\":\"%nonce%\",\"kind\":\"track\",\"track\":{\"available\":true,\"title\":\"A\"}}" << QUrl() << true << 0 << 0 << 1 << 0;
        // A track of the wrong type still counts as a report and arrives as an empty object.
        QTest::newRow("track not an object") << "track" << "{\"nonce\":\"%nonce%\",\"kind\":\"track\",\"track\":\"x\"}" << QUrl() << true << 0 << 0 << 1 << 0;
        QTest::newRow("error") << "error" << "{\"nonce\":\"%nonce%\",\"kind\":\"error\",\"reason\":\"" + QString(200, QLatin1Char('r')) + "\"}" << QUrl() << true << 0 << 0 << 0 << 1;
    }
    void pageMessagesAreChecked()
    {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QUrl, source);
        QFETCH(bool, capture);
        QFETCH(int, frames);
        QFETCH(int, acks);
        QFETCH(int, tracks);
        QFETCH(int, failures);
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        // Done before the spies and the clearing of scripts, so the script that setCapture runs is
        // not counted as an answer to the message.
        view->setCapture(capture);
        QSignalSpy pcm(view.get(), &MusicPage::pcmReady);
        QSignalSpy track(view.get(), &MusicPage::trackChanged);
        QSignalSpy failed(view.get(), &MusicPage::failed);
        browser->scripts.clear();

        // The marker is replaced in a copy, and the nonce is known only now that the view exists.
        // An empty source stands for the service's own page.
        browser->pageSendsText(QString(text).replace("%nonce%", nonce()), source);

        QCOMPARE(pcm.size(), frames);
        if (frames)
            QCOMPARE(pcm.first().first().toByteArray(), QByteArray(3840, '\x11'));
        QCOMPARE(int(browser->scripts.count(Ack)), acks);
        QCOMPARE(track.size(), tracks);
        if (tracks && kind == "track" && text.contains("\"title\""))
            QCOMPARE(track.first().first().toJsonObject(), (QJsonObject{{"available", true}, {"title", "A"}}));
        else if (tracks)
            QCOMPARE(track.first().first().toJsonObject(), QJsonObject());
        QCOMPARE(failed.size(), failures);
        if (failures) {
            // The page's reason is outside text and is cut: of 200 characters, 80 reach the
            // notice.
            QCOMPARE(failed.first().first().toString(), "Не удалось захватить звук этого трека: " + QString(80, QLatin1Char('r')));
            // An error from the page ends capture. The page is told so once, and its sound is
            // audible again because the owner had not muted it.
            QVERIFY(!view->isCapturing());
            QCOMPARE(browser->scripts, QStringList{"window.orvMusicCapture?.(false)"});
            QVERIFY(!browser->muted);
        }
    }

    // At most 80 messages in one whole second of the clock; the first of the next second is taken.
    void messageRateIsLimitedPerWholeSecond()
    {
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        QSignalSpy track(view.get(), &MusicPage::trackChanged);
        const QJsonObject m = message("track", {{"track", QJsonObject{}}});
        now = 5000;
        for (int i = 0; i < 80; ++i)
            browser->pageSends(m);
        QCOMPARE(track.size(), 80);
        // 5999 is still in the second that began at 5000, so both messages are dropped. At 6000 a
        // new second begins with a fresh allowance.
        now = 5999;
        browser->pageSends(m);
        browser->pageSends(m);
        QCOMPARE(track.size(), 80);
        now = 6000;
        browser->pageSends(m);
        QCOMPARE(track.size(), 81);
    }

    // A text of 7000 characters is taken; one more is dropped and not counted against the second.
    void messageSizeIsLimited()
    {
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        QSignalSpy track(view.get(), &MusicPage::trackChanged);
        const QString head = compact(message("track", {{"track", QJsonObject{{"p", ""}}}}));
        // The empty value is padded by what the rest of the text leaves, which brings the whole
        // message to exactly 7000 characters.
        const QString exact = QString(head).replace("\"p\":\"\"", "\"p\":\"" + QString(7000 - head.size(), QLatin1Char('x')) + "\"");
        QCOMPARE(exact.size(), 7000);
        // One more x inside the value gives 7001 characters while the JSON stays valid, so size is
        // the only ground for dropping it.
        const QString over = QString(exact).replace("\"p\":\"", "\"p\":\"x");
        browser->pageSendsText(over);
        QCOMPARE(track.size(), 0);
        for (int i = 0; i < 80; ++i)
            browser->pageSendsText(i % 2 ? over : exact);
        // 40 taken, 40 oversized ones not counted: 40 more fit in this second.
        QCOMPARE(track.size(), 40);
        // The clock has not moved, so 40 of the 80 places are left. Of these 41 messages the last
        // one is refused.
        for (int i = 0; i < 41; ++i)
            browser->pageSendsText(exact);
        QCOMPARE(track.size(), 80);
    }

    // While capture is on the page is muted in the browser whatever the owner asked.
    void captureAndMuteReachThePage()
    {
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        view->setMuted(true);
        QVERIFY(browser->muted);
        QCOMPARE(lastToldBesideTicks(browser->scripts), QStringLiteral("window.orvMusicCapture?.(false)"));
        // The owner's wish is now unmuted, so the muting seen next can come only from capture.
        view->setMuted(false);
        view->setCapture(true);
        QVERIFY(browser->muted);
        QCOMPARE(lastToldBesideTicks(browser->scripts), QStringLiteral("window.orvMusicCapture?.(true)"));
        // A new document of the page announces itself: it is told the state again.
        browser->scripts.clear();
        browser->pageSends(message("ready"));
        QCOMPARE(browser->scripts, QStringList{"window.orvMusicCapture?.(true)"});
        // Ending capture brings back the owner's last wish, which here is sound on.
        view->setCapture(false);
        QVERIFY(!browser->muted);
    }

    void playbackCommands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("sent"); // empty: nothing runs
        QTest::newRow("play") << q("{'command':'play'}") << q("{'command':'play','position':0}");
        QTest::newRow("seek") << q("{'command':'seek','position':12.5}") << q("{'command':'seek','position':12.5}");
        QTest::newRow("seek before start") << q("{'command':'seek','position':-5}") << q("{'command':'seek','position':0}");
        // The position is held between 0 and 86400 seconds, which is 24 hours.
        QTest::newRow("seek past a day") << q("{'command':'seek','position':100000}") << q("{'command':'seek','position':86400}");
        // A position that is not a number counts as 0; the command itself still goes through.
        QTest::newRow("position as text") << q("{'command':'pause','position':'7'}") << q("{'command':'pause','position':0}");
        QTest::newRow("next") << q("{'command':'next','position':3}") << q("{'command':'next','position':3}");
        QTest::newRow("previous") << q("{'command':'previous'}") << q("{'command':'previous','position':0}");
        QTest::newRow("stop") << q("{'command':'stop'}") << QString();
        QTest::newRow("capitals") << q("{'command':'Play'}") << QString();
        // The command ends up in script text, so names are matched exactly and anything else runs
        // nothing.
        QTest::newRow("script in the name") << q("{'command':'play);alert(1'}") << QString();
        QTest::newRow("no command") << q("{'position':3}") << QString();
    }
    void playbackCommands()
    {
        QFETCH(QString, command);
        QFETCH(QString, sent);
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        browser->scripts.clear();
        view->control(QJsonDocument::fromJson(command.toUtf8()).object());
        // QJsonObject keeps its keys sorted, so command comes before position whatever order the
        // caller used.
        QCOMPARE(browser->scripts, sent.isEmpty() ? QStringList() : QStringList{"window.orvMusicControl?.(" + sent + ")"});
    }

    void onlyTheServicesOwnPagesAreLoaded_data()
    {
        QTest::addColumn<QString>("path");   // appended to the service host, or a whole address
        QTest::addColumn<bool>("accepted");
        const QString h = MusicService::current().host;
        QTest::newRow("page") << "https://" + h + "/album/1" << true;
        QTest::newRow("port 443") << "https://" + h + ":443/album/1" << true;
        QTest::newRow("http") << "http://" + h + "/album/1" << false;
        QTest::newRow("other host") << "https://example.org/album/1" << false;
        QTest::newRow("sign-in host") << "https://" + MusicService::current().signInHosts.first() + "/" << false;
        // The host is right, but an address with a user name in it is refused all the same.
        QTest::newRow("user information") << "https://user@" + h + "/album/1" << false;
        QTest::newRow("port 8443") << "https://" + h + ":8443/album/1" << false;
    }
    void onlyTheServicesOwnPagesAreLoaded()
    {
        QFETCH(QString, path);
        QFETCH(bool, accepted);
        // Before the browser is there an accepted page is only kept.
        host->holdStarts = true;
        view = std::make_unique<MusicView>(Profile);
        view->start();
        // There is no browser yet: an accepted address becomes the target and a refused one leaves
        // the target as it was.
        view->navigate(QUrl(path));
        QCOMPARE(view->target() == QUrl(path), accepted);
        host->completeStarts();
        FakeWebBrowser* browser = host->last();
        QVERIFY(browser);
        // The first load goes to the kept address, or to the root page when the request was
        // refused.
        QCOMPARE(browser->navigations, QList<QUrl>{accepted ? QUrl(path) : service()});
        // Once ready it loads at once.
        view->navigate(QUrl(path));
        // An accepted address is loaded again even though it is already the target; a refused one
        // adds no load.
        QCOMPARE(browser->navigations.size(), accepted ? 2 : 1);
    }

    // The top document stays on the service and its sign-in hosts; a start there turns capture
    // off and says no track is available.
    void navigationIsKeptOnTheService_data()
    {
        QTest::addColumn<QUrl>("address");
        QTest::addColumn<bool>("allowed");
        // One row for each configured sign-in host, so a host added to the service is tested
        // without a change here.
        for (const QString& h : MusicService::current().signInHosts)
            QTest::newRow(qPrintable(h)) << QUrl("https://" + h + "/auth") << true;
        QTest::newRow("service") << service("/x") << true;
        QTest::newRow("http") << QUrl("http://" + MusicService::current().host + "/") << false;
        QTest::newRow("other") << QUrl("https://example.org/") << false;
        // The service's name is only the beginning of this host, so a comparison by prefix would
        // wrongly let it pass.
        QTest::newRow("look-alike") << QUrl("https://" + MusicService::current().host + ".example.org/") << false;
    }
    void navigationIsKeptOnTheService()
    {
        QFETCH(QUrl, address);
        QFETCH(bool, allowed);
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        view->setCapture(true);
        QSignalSpy track(view.get(), &MusicPage::trackChanged);
        QCOMPARE(browser->pageNavigates(address), allowed);
        // A refused navigation leaves the current page in place, so its capture must go on and no
        // track change is reported.
        QCOMPARE(view->isCapturing(), !allowed);
        QCOMPARE(track.size(), allowed ? 1 : 0);
        if (allowed)
            QCOMPARE(track.first().first().toJsonObject(), (QJsonObject{{"available", false}}));
        // Frames inside the page are not the view's business.
        QVERIFY(browser->pageNavigates(QUrl("https://example.org/frame"), false));
        // A window for a place outside opens nothing at all.
        QVERIFY(!browser->pageOpensWindow(QUrl("https://example.org/")));
        QCOMPARE(host->browsers.size(), 1);
        QVERIFY(!view->findChild<QDialog*>());
    }

    void signInPopupSize_data()
    {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("size");
        // The width is the same on both screens. The height leaves 60 of 720 pixels free on the
        // small one and stops at 720 on the large one.
        QTest::newRow("small screen") << QSize(1280, 720) << QSize(560, 660);
        QTest::newRow("large screen") << QSize(2560, 1440) << QSize(560, 720);
    }
    void signInPopupSize()
    {
        QFETCH(QSize, available);
        QFETCH(QSize, size);
        QCOMPARE(musicSignInPopupSize(available), size);
    }

    // A sign-in window of the page opens as a popup in the view's profile; the popup keeps to the
    // allowed hosts, opens nothing itself, closes when its page asks, and closing it reloads the
    // player's page unless the page's sound is being captured.
    void signInOpensAPopupThatReloadsThePageWhenClosed_data()
    {
        QTest::addColumn<bool>("capture");
        QTest::newRow("not capturing: reloads") << false;
        QTest::newRow("capturing: stays") << true;
    }
    void signInOpensAPopupThatReloadsThePageWhenClosed()
    {
        QFETCH(bool, capture);
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        const QUrl signIn("https://" + MusicService::current().signInHosts.first() + "/auth");
        // Gives the fake page inside the popup, or null when the view refuses the window.
        FakeWebBrowser* popupPage = browser->pageOpensWindow(signIn);
        QVERIFY(popupPage);
        auto* popup = view->findChild<QDialog*>();
        QVERIFY(popup);
        QCOMPARE(popup->windowTitle(), "Вход в " + MusicService::current().ownerName);
        QVERIFY(popup->isVisible());

        // The popup also accepts about:blank, which no row for the main page includes.
        QVERIFY(popupPage->pageNavigates(QUrl("about:blank")));
        QVERIFY(popupPage->pageNavigates(signIn));
        QVERIFY(!popupPage->pageNavigates(QUrl("https://example.org/")));
        // Even an allowed sign-in address opens no further window from within the popup.
        QVERIFY(!popupPage->pageOpensWindow(signIn));
        QCOMPARE(host->browsers.size(), 2);

        view->setCapture(capture);
        // Counted before the popup closes, so only loads caused by closing it are compared.
        const qsizetype loads = browser->navigations.size();
        // The pointer becomes null when the dialog is destroyed. That happens some time after the
        // close request, hence the wait.
        QPointer<QDialog> alive(popup);
        popupPage->pageClosesWindow();
        QVERIFY(testsupport::waitUntil([&] { return alive.isNull(); }));
        QCOMPARE(host->browsers.size(), 1);
        if (capture) {
            // A load that must not happen cannot be waited for, so a fixed 400 ms gives a delayed
            // reload time to appear.
            QTest::qWait(400);
            QCOMPARE(browser->navigations.size(), loads);
        } else {
            // The reload need not have happened by the time the dialog is gone, so it is waited
            // for as well.
            QVERIFY(testsupport::waitUntil([&] { return browser->navigations.size() == loads + 1; }));
            QCOMPARE(browser->navigations.last(), view->target());
        }
    }

    void popupClosedAfterTheViewIsGoneOnlyGoes()
    {
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        QWidget parent;
        FakeWebBrowser* popupPage = browser->pageOpensWindow(QUrl("https://" + MusicService::current().host + "/login"));
        QVERIFY(popupPage);
        QPointer<QDialog> popup = view->findChild<QDialog*>();
        QVERIFY(popup);
        // Qt deletes children with their parent, so the dialog is moved to another widget to
        // outlive the view. The flags are passed along because a plain setParent would stop it
        // being a window.
        popup->setParent(&parent, popup->windowFlags());
        view.reset();
        // Closing would normally reload the player's page. With the view gone there is nothing to
        // reload, and the popup must simply disappear.
        popup->close();
        QVERIFY(testsupport::waitUntil([&] { return popup.isNull(); }));
        QVERIFY(host->browsers.isEmpty());
    }

    // The page is laid out on at least 1280 x 760 logical pixels, shrunk to a quarter at most.
    void pageIsScaledToTheView_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("zoom");
        // The zoom is the smaller of width / 1280 and height / 760, held between 0.25 and 1. Here
        // both ratios are 0.5.
        QTest::newRow("half") << QSize(640, 380) << 0.5;
        // The height alone would allow 1.0, but 640 / 1280 is smaller and decides.
        QTest::newRow("narrow") << QSize(640, 760) << 0.5;
        // 200 / 1280 is about 0.16 and 100 / 760 about 0.13, both raised to the lower limit.
        QTest::newRow("quarter at least") << QSize(200, 100) << 0.25;
        QTest::newRow("never enlarged") << QSize(2560, 1520) << 1.0;
    }
    void pageIsScaledToTheView()
    {
        QFETCH(QSize, size);
        QFETCH(double, zoom);
        FakeWebBrowser* browser = start();
        QVERIFY(browser);
        // The expected zooms hold for a device pixel ratio of 1, so a scaled screen skips the
        // test.
        if (!qFuzzyCompare(view->devicePixelRatioF(), 1.0))
            QSKIP("the screen is scaled");
        view->resize(size);
        view->show();
        QVERIFY(testsupport::waitUntil([&] { return qFuzzyCompare(browser->zoom, zoom); }));
        // The same size again asks nothing of the browser.
        browser->zoom = 42;
        // The event is sent directly, because resize() with an unchanged size would produce none.
        // The impossible zoom of 42 stays only if the view does not set it again.
        QResizeEvent same(size, size);
        QCoreApplication::sendEvent(view.get(), &same);
        QCOMPARE(browser->zoom, 42.0);
    }
};

QUORLANE_WEB_TEST_MAIN(TestMusicView)
#include "tst_music_view.moc"
