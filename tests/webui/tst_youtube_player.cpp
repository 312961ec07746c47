// The video player: which links are videos, and the player's browser against a scripted one:
// its own page only, no permission, no window, mute kept until the page is there.
#include "tests/support/fake_web_host.h"
#include "webui/youtube_player.h"

#include "tests/support/event_wait.h"
#include "tests/support/sandbox_choice.h"
#include "tests/support/temp_folders.h"
#include "tests/support/web_test_main.h"

#include <QLabel>
#include <QUrlQuery>
#include <QTest>

#include <unistd.h>

using testsupport::FakeWebBrowser;
using testsupport::FakeWebHost;

namespace {

// Returns the text of the first label found under the player, or an empty string when there is
// none or it is hidden. It asks isHidden() because no test here shows the player: a child of an
// unshown widget is not visible, even when its text is meant to be seen.
QString statusOf(const YoutubePlayer& player)
{
    const auto* label = player.findChild<QLabel*>();
    return label && !label->isHidden() ? label->text() : QString();
}

// Eleven characters long; the refused rows of 10 and 12 characters are this id with one letter
// dropped or added.
const QString Id = QStringLiteral("dQw4w9WgXcQ");

} // namespace

// Each test builds a player against the scripted host, then plays the page's part through the fake
// browser or completes the start by hand. The root test alone runs without that host.
class TestYoutubePlayer : public QObject
{
    Q_OBJECT

private:
    testsupport::TemporarySettingsFolder settings;
    // Declared before the player, so implicit destruction also takes the player down first.
    std::unique_ptr<FakeWebHost> host;
    std::unique_ptr<YoutubePlayer> player;

private slots:
    void initTestCase() { settings.applyToThisProcess(); }
    // A new host for each test and data row, so recorded folders and browsers start empty and can
    // be counted.
    void init() { host = std::make_unique<FakeWebHost>(); }
    void cleanup()
    {
        // The player goes first: fake browsers are built with a pointer to the host's browser
        // list, which has to outlive them.
        player.reset();
        host.reset();
    }

    // An empty id means the link is not a video. The host is matched in any letter case, but the
    // path is not: "Shorts" is refused. The "dot" and "plus" rows are 11 characters long once %2B
    // is decoded to "+", so they fail on the character and not on the length.
    void videoIdOfLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("id");
        QTest::newRow("short link") << "https://youtu.be/" + Id << Id;
        QTest::newRow("watch") << "https://www.youtube.com/watch?v=" + Id + "&t=10" << Id;
        QTest::newRow("watch over http, mobile") << "http://m.youtube.com/watch?v=" + Id << Id;
        QTest::newRow("bare domain, host in capitals") << "https://YouTube.COM/watch?v=" + Id << Id;
        QTest::newRow("shorts") << "https://youtube.com/shorts/" + Id << Id;
        QTest::newRow("embed, trailing slash") << "https://www.youtube.com/embed/" + Id + "/" << Id;
        QTest::newRow("live") << "https://www.youtube.com/live/" + Id << Id;
        QTest::newRow("id keeps its case") << "https://www.youtube.com/watch?v=ABCDEFGHIJK" << "ABCDEFGHIJK";
        QTest::newRow("ftp") << "ftp://youtu.be/" + Id << QString();
        QTest::newRow("other host") << "https://example.org/watch?v=" + Id << QString();
        QTest::newRow("look-alike host") << "https://youtube.com.example.org/watch?v=" + Id << QString();
        QTest::newRow("watch without v") << "https://www.youtube.com/watch?x=" + Id << QString();
        QTest::newRow("shorts with a third part") << "https://youtube.com/shorts/" + Id + "/x" << QString();
        QTest::newRow("Shorts in capitals") << "https://youtube.com/Shorts/" + Id << QString();
        QTest::newRow("10 characters") << "https://youtu.be/dQw4w9WgXc" << QString();
        QTest::newRow("12 characters") << "https://youtu.be/dQw4w9WgXcQQ" << QString();
        QTest::newRow("dot") << "https://youtu.be/dQw4w9WgX.Q" << QString();
        QTest::newRow("plus") << "https://www.youtube.com/watch?v=dQw4w9WgX%2BQ" << QString();
        QTest::newRow("short link with more path") << "https://youtu.be/" + Id + "/x" << QString();
    }
    void videoIdOfLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, id);
        QCOMPARE(YoutubePlayer::videoId(QUrl(link)), id);
    }

    void linkWithoutVideoGetsNoBrowser()
    {
        player = std::make_unique<YoutubePlayer>(QUrl("https://example.org/"));
        QCoreApplication::processEvents();
        QCOMPARE(player->error(), QStringLiteral("Некорректная ссылка YouTube"));
        QCOMPARE(statusOf(*player), player->error());
        QVERIFY(host->folders.isEmpty());
    }

    // The page of the web folder with the id, muted as asked before it came; nothing else.
    void playsItsOwnPageOnly()
    {
        player = std::make_unique<YoutubePlayer>(QUrl("https://youtu.be/" + Id));
        player->setMuted(true);
        // The mute request above was made without waiting for a browser; the check of
        // browser->muted below shows that it was kept and applied.
        QVERIFY(testsupport::waitUntil([this] { return host->last() != nullptr; }));
        FakeWebBrowser* browser = host->last();
        QVERIFY(player->ready());
        QCOMPARE(statusOf(*player), QString());
        QVERIFY(browser->muted);
        QCOMPARE(browser->navigations.size(), 1);
        const QUrl page = browser->navigations.first();
        QCOMPARE(page.path(), QStringLiteral("/player.html"));
        QCOMPARE(QUrlQuery(page).queryItemValue("v"), Id);
        QVERIFY(page.host().endsWith(QStringLiteral(".invalid")));
        QVERIFY(host->folders.first().endsWith(QStringLiteral("youtube")));

        QUrl other = page;
        // Another path on the page's own host is allowed. The next two checks change one part at a
        // time, first the host and then the scheme, and either change is enough for a refusal.
        QVERIFY(browser->pageNavigates(page.resolved(QUrl("/other.html"))));
        other.setHost(QStringLiteral("example.org"));
        QVERIFY(!browser->pageNavigates(other));
        other = page;
        other.setScheme(QStringLiteral("http"));
        QVERIFY(!browser->pageNavigates(other));
        // With false as the second argument, an address on a foreign host passes: the YouTube
        // embed for this id.
        QVERIFY(browser->pageNavigates(QUrl("https://www.youtube.com/embed/" + Id), false));
        QVERIFY(!browser->pageAsksPermission(QStringLiteral("camera")));
        QVERIFY(!browser->pageAsksPermission(QStringLiteral("notifications")));
        QVERIFY(!browser->pageOpensWindow(QUrl("https://www.youtube.com/")));
        // The refused window request did not lead to a second browser either.
        QCOMPARE(host->browsers.size(), 1);

        player->setMuted(false);
        QVERIFY(!browser->muted);
    }

    // Root without the choice to run the engine without its sandbox: the remote player would run
    // as root with nothing to contain it. The player says why and how to allow it, and no browser
    // starts.
    void rootWithoutTheSandboxChoiceIsRefused()
    {
        if (geteuid() != 0)
            QSKIP("only root meets the refusal");
        host.reset(); // the system's browser layer decides
        // Has to be in place before the player is built and stays in force until the test returns.
        const testsupport::WithoutSandboxChoice refusal;
        player = std::make_unique<YoutubePlayer>(QUrl("https://youtu.be/" + Id));
        QCoreApplication::processEvents();
        QVERIFY2(player->error().startsWith(QStringLiteral("Видео не открывается во встроенном плеере. Quorlane запущен от имени root")),
                 qPrintable(player->error()));
        QVERIFY(player->error().contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX=1")));
        QCOMPARE(statusOf(*player), player->error());
        QVERIFY(!player->ready());
    }

    // A row fails at one stage: the start call itself, its later completion, or serving the folder
    // in a browser that did arrive. In the last row both results are 0, yet the message still
    // carries 80004005.
    void startFailuresAreShownWithTheirCode_data()
    {
        QTest::addColumn<quint32>("refused");
        QTest::addColumn<quint32>("completed");
        QTest::addColumn<bool>("mappingFails");
        QTest::addColumn<QString>("code");
        QTest::newRow("no engine") << platform::WebResultNoInterface << 0u << false << "80004002";
        QTest::newRow("start fails later") << 0u << 0x80070005u << false << "80070005";
        QTest::newRow("folder cannot be served") << 0u << 0u << true << "80004005";
    }
    void startFailuresAreShownWithTheirCode()
    {
        QFETCH(quint32, refused);
        QFETCH(quint32, completed);
        QFETCH(bool, mappingFails);
        QFETCH(QString, code);
        host->startResult = refused;
        // Completions wait in host->pending, so the test decides how the start ends.
        host->holdStarts = true;
        player = std::make_unique<YoutubePlayer>(QUrl("https://youtu.be/" + Id));
        if (!refused) {
            // Read without running the event loop, so this relies on the constructor having asked
            // the host already. A refused start skips the block, as its error comes from the call
            // itself.
            const auto done = std::exchange(host->pending, {}).first();
            if (completed) {
                done(completed, nullptr);
            } else {
                auto browser = std::make_unique<FakeWebBrowser>(&host->browsers);
                // Set before the handover, because done() takes ownership of the browser.
                browser->failMapping = mappingFails;
                done(0, std::move(browser));
            }
        }
        const QString text = "YouTube недоступен: проверьте WebView2 Runtime и интернет (0x" + code +
                             "). Ссылку можно открыть в браузере.";
        QCOMPARE(player->error(), text);
        QCOMPARE(statusOf(*player), text);
        // Holds in the mapping row too, where a browser was delivered: having one is not enough to
        // be ready.
        QVERIFY(!player->ready());
    }

    // The player is destroyed while its start is still pending, then the start completes. The late
    // completion must not touch the dead player, and the browser it brings must be destroyed,
    // which leaves the host's list empty.
    void browserArrivingAfterThePlayerIsGoneIsClosed()
    {
        host->holdStarts = true;
        player = std::make_unique<YoutubePlayer>(QUrl("https://youtu.be/" + Id));
        player.reset();
        host->completeStarts();
        QVERIFY(host->browsers.isEmpty());
    }
};

QUORLANE_WEB_TEST_MAIN(TestYoutubePlayer)
#include "tst_youtube_player.moc"
