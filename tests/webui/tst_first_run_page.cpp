// A new member's first run with the page as the window's face, as he walks it on a display of
// his own (Xvfb, openbox, a tray host) on the real engine: no settings file, the page shows; the
// nickname set in the page's profile; a click on the room connects; his voice reaches a second
// real client's speaker; a chat message goes to the chat server and comes back into the page;
// the second client's stream is watched in its tile; "Выход" in the tray menu quits. Input goes
// to the engine as the user's pointer and keys give it, the tray through XTest; every step leaves
// a screenshot of the display under the build tree.
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/device_test_main.h"
#include "tests/support/modal_wait.h"
#include "tests/support/page_harness.h"
#include "tests/support/private_display_main.h"
#include "tests/support/screenshots.h"
#include "tests/support/test_devices.h"
#include "tests/support/test_main.h"
#include "tests/support/test_signals.h"
#include "tests/support/video_pattern.h"
#include "tests/support/voice_rig.h"
#include "tests/support/web_window_test_main.h"
#include "tests/support/xtest_keys.h"
#include "tests/ui/shell_rig.h"

#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QWebEngineView>

#include <atomic>
#include <cstring>

using namespace testsupport;

namespace {

// What a step of the walk gets on a busy machine (two whole test runs beside it) before it counts
// as lost: the page, the client and the audio server all wait their turn for a core.
constexpr int Bound = PageHarness::AnswerTimeoutMs;

// The display as it is now, saved under the build tree; false when it shows nothing drawn.
bool screenshot(const QString& name, QRect area = {})
{
    QImage picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    if (!area.isEmpty())
        picture = picture.copy(area);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/first_run_page");
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    picture.save(path);
    qInfo("screenshot: %s", qPrintable(path));
    return notBlank(picture);
}

// The same once the page has drawn what it holds now.
bool shotOf(PageHarness& page, const QString& name, QRect area = {})
{
    page.settle();
    page.settle();
    return screenshot(name, area);
}

// Where an element of the page is on the display.
QRect onScreen(PageHarness& page, const QString& selector)
{
    const QRect box = page.rectOf(selector);
    return box.isEmpty() ? box : QRect(page.input()->mapToGlobal(box.topLeft()), box.size());
}

QJsonObject settingsOf(const ShellRig& rig)
{
    return QJsonDocument::fromJson(rig.settings.readFile(QStringLiteral("settings.json"))).object();
}

} // namespace

class TestFirstRunPage : public QObject
{
    Q_OBJECT

private slots:
    void newMemberWalksThePage()
    {
        if (!privateDisplay())
            QSKIP("no private display");
        QVERIFY2(platform::webHost().available(), "the engine's helper program is missing");
        const QAudioDevice mouth = audioOutputById("msink");
        QUORLANE_REQUIRE_DEVICE(!mouth.isNull() && !audioInputById("amic").isNull() && !audioInputById("bmic").isNull() &&
                                    !audioOutputById("asink").isNull() && !audioOutputById("bsink").isNull(),
                                QStringLiteral("the A and B microphones and speakers"));

        // Ann starts the client for the first time: the page is the face.
        bool quit = false; // outlives her window, whose quit hook sets it
        ShellRig ann;
        ann.widgetFace = false;
        QVERIFY(ann.startServers());
        QVERIFY(ann.settings.files().isEmpty());
        QVERIFY(ann.openWindow(true, {}, true));
        MainWindow& window = *ann.window;
        QuorlaneShell& shell = *ann.shell;
        QVERIFY(shell.webView);
        QCOMPARE(window.centralWidget(), static_cast<QWidget*>(shell.webView));
        QVERIFY(shell.shellWidget->isHidden());
        QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
        runsAsForAUser(ann);
        window.quitApplication = [&quit] { quit = true; };
        // Her microphone is the left channel of the test sink, her speaker a sink of her own.
        emit ann.controller->ChangeMicRequest(audioInputById("amic"));
        emit ann.controller->ChangeHeadphRequest(audioOutputById("asink"));

        window.showMaximized();
        QVERIFY(QTest::qWaitForWindowExposed(&window, Bound));
        PageHarness page;
        QVERIFY(page.attach(*shell.webView));
        QVERIFY(ann.waitForChatReady());

        // The page greets a new member: his nickname, typed into the greeting, is his profile's,
        // and its button takes him into the room, which registers the profile once and connects.
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.welcome')"), Bound));
        QVERIFY(shotOf(page, QStringLiteral("1-welcome")));
        QVERIFY(page.click(QStringLiteral(".welcome [aria-label='Никнейм']")));
        page.type(QStringLiteral("аня"));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector(\".welcome [aria-label='Никнейм']\").value === 'аня'")));
        QVERIFY(shotOf(page, QStringLiteral("2-nickname-typed")));
        QVERIFY(page.click(QStringLiteral(".welcome text=Войти в «Лобби»")));
        QVERIFY(ann.chat.waitForCount(QStringLiteral("profile_register"), 1, Bound));
        QVERIFY(ann.udpServer().waitForCount(QStringLiteral("connect"), 1, Bound));
        QTRY_VERIFY_WITH_TIMEOUT(window.connected, Bound);
        QCOMPARE(settingsOf(ann).value("nickname").toString(), QStringLiteral("аня"));
        QCOMPARE(ann.udpServer().lastOf(QStringLiteral("connect")).value("nickname").toString(), QStringLiteral("аня"));
        QCOMPARE(ann.chat.lastOf(QStringLiteral("profile_register")).value("nickname").toString(), QStringLiteral("аня"));
        QCOMPARE(ann.chat.lastOf(QStringLiteral("profile_register")).value("profile_id").toString(), window.profileId);
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.member[data-name=\"аня\"]') && !document.querySelector('.welcome')"),
                             Bound));
        QVERIFY(shotOf(page, QStringLiteral("3-connected")));

        // Her profile holds the name; she leaves, and a click on the room takes her back in.
        QVERIFY(page.click(QStringLiteral(".meButton")));
        QVERIFY(page.waitFor(QStringLiteral("document.querySelector(\".modal [aria-label='Никнейм']\").value === 'аня'")));
        QVERIFY(shotOf(page, QStringLiteral("4-profile")));
        QVERIFY(page.click(QStringLiteral(".modalFoot text=Отмена")));
        QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('.modal')")));
        QVERIFY(page.click(QStringLiteral(".voiceBar text=Отключиться")));
        QTRY_VERIFY_WITH_TIMEOUT(!window.connected, Bound);
        QVERIFY(page.click(QStringLiteral(".room[data-room=lobby] .roomJoin")));
        QVERIFY(ann.udpServer().waitForCount(QStringLiteral("connect"), 2, Bound));
        QTRY_VERIFY_WITH_TIMEOUT(window.connected, Bound);
        QCOMPARE(ann.udpServer().lastOf(QStringLiteral("connect")).value("nickname").toString(), QStringLiteral("аня"));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.member[data-name=\"аня\"]')"), Bound));

        // Bob, a second real client in the room, hears on his own speaker and shows a pattern.
        ShellRig bob;
        QVERIFY(bob.join(ann, true,
                         [](Screen_Capturer::CaptureMode, quint64) {
                             static quint32 n = 0;
                             return renderPattern(QSize(640, 360), n++);
                         },
                         true));
        runsAsForAUser(bob);
        emit bob.controller->ChangeMicRequest(audioInputById("bmic"));
        emit bob.controller->ChangeHeadphRequest(audioOutputById("bsink"));
        QVERIFY(bob.connectAs(QStringLiteral("bob")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.member[data-name=bob]')"), Bound));

        // Talking: ann's voice goes into her microphone and comes out of bob's speaker.
        QElapsedTimer clock;
        clock.start();
        SourceRecorder ear(QStringLiteral("bsink.monitor"), 2, clock);
        QVERIFY(ear.start());
        std::atomic<bool> speaks{false};
        qint64 sample = 0;
        StereoFeeder voice(mouth, [&](int frames) {
            const QByteArray mono = voicePcm(frames, sample, 6000.0);
            sample += frames;
            QByteArray out(frames * 4, '\0');
            if (speaks)
                for (int i = 0; i < frames; ++i)
                    std::memcpy(out.data() + 4 * i, mono.constData() + 2 * i, 2); // the left channel: ann's microphone
            return out;
        });
        QVERIFY(voice.start());
        auto heard = [&](qint64 since) {
            const QByteArray recent = ear.latest(since, 300);
            return recent.isEmpty() ? -1.0 : rmsOf(recent, 2, 0);
        };
        QVERIFY(QTest::qWaitFor([&] { return ear.framesRecorded() > 48000 / 2; }, Bound));
        const double quiet = heard(ear.framesRecorded() - 48000 / 4);
        speaks = true;
        const qint64 spokeAt = ear.framesRecorded();
        QVERIFY2(QTest::qWaitFor([&] { return heard(spokeAt) > 0.02; }, Bound),
                 qPrintable(QStringLiteral("bob's speaker: %1 before, %2 while ann speaks; %3")
                                .arg(quiet).arg(heard(spokeAt)).arg(voice.describe())));
        QVERIFY(quiet < 0.005);
        QVERIFY(shotOf(page, QStringLiteral("5-talking")));

        // Her level shows in the voice bar; muted, it falls to silence rather than holding the
        // last level, and comes back with the microphone.
        const QString meter = QStringLiteral("Number(document.querySelector('.voiceBar .meter').getAttribute('aria-valuenow'))");
        QVERIFY(page.waitFor(meter + QStringLiteral(" > -50"), Bound));
        QVERIFY(page.click(QStringLiteral(".voiceBar [aria-label='Выключить микрофон']")));
        QTRY_VERIFY_WITH_TIMEOUT(ann.controller->micMuted, Bound);
        QVERIFY2(page.waitFor(meter + QStringLiteral(" === -80"), Bound), qPrintable(page.eval(meter).toVariant().toString()));
        QVERIFY(shotOf(page, QStringLiteral("5a-muted")));
        QVERIFY(page.click(QStringLiteral(".voiceBar [aria-label='Включить микрофон']")));
        QVERIFY(page.waitFor(meter + QStringLiteral(" > -50"), Bound));

        // The microphone check in the settings says what it sees, not that the room hears it.
        QVERIFY(page.click(QStringLiteral(".voiceBar [aria-label='Настройки']")));
        QVERIFY(page.click(QStringLiteral(".micCheck text=Проверить микрофон")));
        const QString label = QStringLiteral("document.querySelector('.micCheck .transmit').textContent");
        QVERIFY2(page.waitFor(label + QStringLiteral(" === 'Голос выше порога'"), Bound),
                 qPrintable(page.eval(label).toString()));
        QVERIFY(shotOf(page, QStringLiteral("5b-check-voice")));
        speaks = false;
        QVERIFY2(page.waitFor(label + QStringLiteral(" === 'Тишина'"), Bound), qPrintable(page.eval(label).toString()));
        QVERIFY(page.click(QStringLiteral(".micCheck text=Остановить проверку")));
        QVERIFY(page.click(QStringLiteral(".modalFoot text=Отмена")));
        QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('.modal')")));
        voice.stop();

        // Chat: typed into the page, sent to the chat server, back in the page and at bob's.
        QVERIFY(bob.waitForChatReady());
        QVERIFY(page.click(QStringLiteral(".messageField")));
        page.type(QStringLiteral("Всем привет"));
        page.key(Qt::Key_Return, {}, QStringLiteral("\r"));
        QVERIFY(ann.chat.waitForCount(QStringLiteral("send"), 1, Bound));
        QCOMPARE(ann.chat.lastOf(QStringLiteral("send")).value("body").toString(), QStringLiteral("Всем привет"));
        QVERIFY(page.waitFor(QStringLiteral("[...document.querySelectorAll('li.message')].some(m => m.textContent.includes('Всем привет'))"),
                             Bound));
        QTRY_VERIFY_WITH_TIMEOUT(bob.window->chatView->messageView->toPlainText().contains(QStringLiteral("Всем привет")), Bound);
        QVERIFY(shotOf(page, QStringLiteral("6-chat")));

        // Bob shares his screen; ann watches it from its tile, which shows his frames.
        bob.window->streamFps = 30;
        whenModalShows(bob.window.get(), [](QDialog* dialog) {
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        bob.shell->refresh();
        bob.shell->shareButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(bob.controller->localStreaming, Bound);
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.stream[data-stream=bob] .watchOverlay')"), Bound));
        QVERIFY(page.click(QStringLiteral(".stream[data-stream=bob] .watchOverlay")));
        QVERIFY(page.waitFor(QStringLiteral("window.quorlaneFrames.stats('bob').painted > 10"), 30000));
        // His 640x360 frames travel no larger than the tile shows them.
        const QJsonObject shown = page.eval(QStringLiteral("window.quorlaneFrames.stats('bob')")).toObject();
        const QJsonArray area = page.eval(QStringLiteral("(c => [c.clientWidth, c.clientHeight])"
                                                         "(document.querySelector('.stream[data-stream=bob] canvas'))"))
                                    .toArray();
        QCOMPARE(QSize(shown.value("width").toInt(), shown.value("height").toInt()),
                 QuorlaneWebView::sentSize(QSize(640, 360), QSize(area.at(0).toInt(), area.at(1).toInt())));
        const QRect tile = onScreen(page, QStringLiteral(".stream[data-stream=bob] .streamPicture"));
        QVERIFY(!tile.isEmpty());
        QVERIFY(shotOf(page, QStringLiteral("7-stream-tile"), tile));
        QVERIFY(shotOf(page, QStringLiteral("8-watching")));

        // Quitting from the tray: the menu opens on the icon, "Выход" ends the client.
        QVERIFY(window.trayIcon && window.trayIcon->isVisible());
        QRect icon;
        QVERIFY(QTest::qWaitFor([&] {
            icon = window.trayIcon->geometry();
            return icon.isValid() && icon.width() > 0;
        }, Bound));
        const QImage beforeMenu = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        xtestClick(privateDisplay()->name(), icon.center().x(), icon.center().y(), 3);
        QMenu* menu = window.trayIcon->contextMenu();
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), Bound);
        // Shown once the display holds its picture.
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(menu->geometry()) !=
                                     beforeMenu.copy(menu->geometry()),
                                 Bound);
        QAction* exit = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("Выход"))
                exit = action;
        QVERIFY(exit);
        QVERIFY(screenshot(QStringLiteral("9-tray-menu")));
        const QRect item = menu->actionGeometry(exit);
        const QPoint at = menu->mapToGlobal(item.center());
        xtestClick(privateDisplay()->name(), at.x(), at.y());
        QTRY_VERIFY_WITH_TIMEOUT(quit, Bound);
        QVERIFY(ann.udpServer().waitForCount(QStringLiteral("disconnect"), 1, Bound));
        QCOMPARE(settingsOf(ann).value("nickname").toString(), QStringLiteral("аня"));
        QVERIFY(page.pageErrors().isEmpty());
    }
};

// The private display of QUORLANE_PRIVATE_DISPLAY_TEST_MAIN, with the tray host, and what a
// main that shows pages does first: the browser's scheme before the application object, and the
// browsers' profiles in a folder of the test's own.
QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    PrivateDisplay display;
    if (!usePrivateDisplay(display, true))
        return 1;
    QUORLANE_RUN_WEB_WINDOW_TEST(TestFirstRunPage, display);
}

#include "tst_first_run_page.moc"
