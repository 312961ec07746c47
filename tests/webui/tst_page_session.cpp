// Two real clients in one room on the stand-in server, ann with the page as her face on the real
// engine and bob with the widget shell, each walked with real input: a rename while connected
// takes effect at once in either face (the other client sees the new name, the own panel shows
// it, messages carry it, a running stream stops); the server goes away and comes back (each notice once, the other
// member's avatar back, no transfer bar of the lost session); and ten quick clicks on the
// connect button leave one notice, of the last outcome. Screenshots of the steps are saved.
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "video/screen_capturer.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/modal_wait.h"
#include "tests/support/page_harness.h"
#include "tests/support/test_images.h"
#include "tests/support/web_window_test_main.h"
#include "tests/ui/shell_rig.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace testsupport;

namespace {

// Every notice the page shows, in order, as the user sees them come: recorded from the page's own
// notice list as elements are added to it.
const QString RecordNotices = QStringLiteral(
    "(() => { window.__notices = []; if (window.__noticeWatch) return true; window.__noticeWatch = true;"
    " const list = document.querySelector('.notices');"
    " new MutationObserver(changes => { for (const c of changes) for (const n of c.addedNodes)"
    "   if (n.classList && n.classList.contains('notice')) window.__notices.push(n.querySelector('span').textContent); })"
    "   .observe(list, { childList: true }); return true; })()");

} // namespace

class TestPageSession : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<ShellRig> ann;
    std::unique_ptr<ShellRig> bob;
    std::unique_ptr<PageHarness> page;
    QString annName = QStringLiteral("ann");
    QString bobName = QStringLiteral("bob");
    const QByteArray bobAvatar = solidPng({96, 96}, QColor(40, 160, 90));

    bool memberShown(const QString& name)
    {
        return page->waitFor(QStringLiteral("!!document.querySelector('li.member[data-name=%1]')").arg(jsString(name)), 15000);
    }
    bool memberGone(const QString& name)
    {
        return page->waitFor(QStringLiteral("!document.querySelector('li.member[data-name=%1]')").arg(jsString(name)), 15000);
    }
    QString avatarShown(const QString& name)
    {
        return QStringLiteral("!!document.querySelector('li.member[data-name=%1] img.avatar')").arg(jsString(name));
    }
    bool screenshot(const QString& name) { return !page->screenshot(QStringLiteral("page_session_") + name).isEmpty(); }
    QStringList recordedNotices()
    {
        QStringList texts;
        for (const QJsonValue& text : page->eval(QStringLiteral("window.__notices || []")).toArray())
            texts.append(text.toString());
        return texts;
    }
    // The nickname of the last message of a chat view's store.
    static QString lastAuthor(const ChatView& chat)
    {
        return chat.store.isEmpty() ? QString() : chat.store.last().value(QLatin1String("nickname")).toString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        ann = std::make_unique<ShellRig>();
        ann->widgetFace = false;
        QVERIFY(ann->startStandIn());
        QVERIFY(ann->openWindow(false, {}, true));
        runsAsForAUser(*ann);
        MainWindow& window = *ann->window;
        window.quitApplication = [] {};
        window.chatView->downloadsDir = folder.filePath(QStringLiteral("downloads"));
        QVERIFY(ann->shell->webView);
        window.setGeometry(0, 0, 1260, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
        page = std::make_unique<PageHarness>();
        QVERIFY(page->attach(*ann->shell->webView));

        bob = std::make_unique<ShellRig>();
        // Bob's capturer takes a picture of one colour: he shares it before his rename.
        QVERIFY(bob->join(*ann, false,
                          [](Screen_Capturer::CaptureMode, quint64) {
                              QImage picture(640, 360, QImage::Format_RGB32);
                              picture.fill(QColor(200, 120, 30));
                              return picture;
                          },
                          true));
        runsAsForAUser(*bob);
        bob->window->quitApplication = [] {};
        bob->window->applyEditedProfile(bobName, QStringLiteral("бас"), bobAvatar);
        bob->window->setGeometry(1270, 0, 640, 600);
        bob->window->show();
        QVERIFY(QTest::qWaitForWindowExposed(bob->window.get(), 10000));

        QVERIFY(ann->connectAs(annName));
        QVERIFY(ann->waitForChatReady());
        QVERIFY(bob->connectAs(bobName));
        QVERIFY(bob->waitForChatReady());
        QVERIFY(memberShown(annName));
        QVERIFY(memberShown(bobName));
    }

    // Ann renames herself in the page's profile form: her panel says the new name at once, the
    // session comes back in the same room under it, and bob sees her and her messages by it.
    void renameFromThePageReachesTheOtherClient()
    {
        MainWindow& window = *ann->window;
        const QString room = window.roomId;
        QVERIFY(page->click(QStringLiteral(".voiceBar .meButton")));
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('.modal input[aria-label=\"Никнейм\"]')")));
        QVERIFY(page->click(QStringLiteral(".modal input[aria-label=\"Никнейм\"]")));
        page->key(Qt::Key_A, Qt::ControlModifier);
        page->type(QStringLiteral("anna"));
        const qsizetype from = page->mark();
        QVERIFY(page->click(QStringLiteral(".modalFoot text=Сохранить")));
        QCOMPARE(page->waitAction(QStringLiteral("saveProfile"), from).value("name").toString(), QStringLiteral("anna"));
        QVERIFY(page->waitFor(QStringLiteral("document.querySelector('.voiceBar .meText b').textContent === 'anna'")));

        // The session comes back as anna in the same room; the server forgets ann.
        QTRY_VERIFY_WITH_TIMEOUT(window.connected && ann->controller->nickname == QStringLiteral("anna"), 15000);
        annName = QStringLiteral("anna");
        QCOMPARE(window.roomId, room);
        QTRY_VERIFY_WITH_TIMEOUT(ann->udpServer().members.contains(annName) && !ann->udpServer().members.contains(QStringLiteral("ann")), 10000);
        QCOMPARE(ann->udpServer().members.value(annName).room, room);
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('li.member.self[data-name=anna]')"), 15000));
        QVERIFY(memberGone(QStringLiteral("ann")));

        // Bob's window has her by the new name, and her next message carries it.
        QVERIFY(bob->waitForMembers({annName, bobName}, 15000));
        QTRY_VERIFY_WITH_TIMEOUT(bob->roomRows().contains(annName), 10000);
        QVERIFY(ann->waitForChatReady());
        QTRY_VERIFY_WITH_TIMEOUT(!window.chatView->chatClient->observing && window.chatView->chatClient->ready, 10000);
        QVERIFY(page->click(QStringLiteral("textarea.messageField")));
        page->type(QStringLiteral("теперь я anna"));
        page->key(Qt::Key_Return, {}, QStringLiteral("\r"));
        QTRY_COMPARE_WITH_TIMEOUT(lastAuthor(*bob->window->chatView), annName, 10000);
        QCOMPARE(bob->window->chatView->store.last().value("body").toString(), QStringLiteral("теперь я anna"));
        QVERIFY(screenshot(QStringLiteral("1_renamed")));
    }

    // Bob renames himself in the widget shell's dialog while he shares his screen: the same, seen
    // on ann's page, and his stream stops, as the dialog says.
    void renameFromTheWidgetShellReachesTheOtherClient()
    {
        MainWindow& window = *bob->window;
        whenModalShows(&window, [](QDialog* dialog) {
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            QVERIFY(buttons);
            QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        bob->shell->refresh();
        QTest::mouseClick(bob->shell->shareButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(bob->controller->localStreaming, 10000);
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('.stream[data-stream=bob]')"), 15000));

        bob->shell->refresh();
        whenModalShows(&window, [](QDialog* dialog) {
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("profileNickname"));
            QVERIFY(name);
            name->selectAll();
            QTest::keyClicks(name, QStringLiteral("robert"));
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            QVERIFY(buttons);
            QTest::mouseClick(buttons->button(QDialogButtonBox::Save), Qt::LeftButton);
        });
        QTest::mouseClick(bob->shell->profileButton, Qt::LeftButton);
        // The own panel shows the saved name before the session has taken it.
        bob->shell->refresh();
        QCOMPARE(bob->shell->profileButton->text(), QStringLiteral("robert"));
        QTRY_VERIFY_WITH_TIMEOUT(window.connected && bob->controller->nickname == QStringLiteral("robert"), 15000);
        bobName = QStringLiteral("robert");
        QVERIFY(memberShown(bobName));
        QVERIFY(memberGone(QStringLiteral("bob")));
        QVERIFY(ann->waitForMembers({annName, bobName}, 15000));
        QVERIFY(!bob->controller->localStreaming);
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('.stream')"), 15000));
        // His avatar follows him to the new name on ann's page.
        QVERIFY(page->waitFor(avatarShown(bobName), 15000));
    }

    // The server goes away while both are in the room and comes back: ann's page shows each
    // notice once however often the reconnects fail, bob's avatar is there again once both are
    // back, and the transfer bar of the lost session is gone.
    void serverOutageShowsEachNoticeOnce()
    {
        MainWindow& window = *ann->window;
        QVERIFY(page->waitFor(avatarShown(bobName), 15000));
        // A file sent before the outage leaves its bar.
        const QString path = folder.filePath(QStringLiteral("notes.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'q'));
        file.close();
        window.chatView->sendFiles({path});
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('.transfer.complete')"), 15000));
        QVERIFY(page->eval(RecordNotices).toBool());

        QSignalSpy reconnecting(ann->controller, &Pellwick_Controller::Reconnecting);
        QSignalSpy chatErrors(window.chatView->chatClient, &ChatClient::error);
        ann->stopStandIn();
        // Two reconnects fail before it is back (the session's loss takes its answer time-out).
        QVERIFY(QTest::qWaitFor([&] { return reconnecting.count() >= 3 && chatErrors.count() >= 2; }, 60000));
        QVERIFY(screenshot(QStringLiteral("2_outage")));
        QVERIFY(ann->startStandIn());
        QTRY_VERIFY_WITH_TIMEOUT(window.connected && bob->window->connected, 60000);
        QVERIFY(ann->waitForChatReady(20000));
        QVERIFY(memberShown(bobName));
        QVERIFY(page->waitFor(avatarShown(bobName), 20000));
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('.transfer')")));
        page->settle();

        const QStringList seen = recordedNotices();
        qInfo("notices: %s", qPrintable(seen.join(QStringLiteral(" | "))));
        for (const QString& text : seen)
            QVERIFY2(seen.count(text) == 1, qPrintable(QStringLiteral("shown %1 times: %2").arg(seen.count(text)).arg(text)));
        QVERIFY(seen.contains(QStringLiteral("Вы отключились от комнаты")));
        QVERIFY(seen.contains(QStringLiteral("Не удалось подключиться. Проверьте соединение и никнейм.")));
        QVERIFY(seen.contains(QStringLiteral("Соединение чата прервано; повторное подключение…")));
        QVERIFY(screenshot(QStringLiteral("3_back")));
    }

    // Ten quick clicks on the panel's connect button: the client ends as the last click left it
    // and the corner holds one notice, the one of that outcome.
    void quickClicksLeaveOneNotice()
    {
        MainWindow& window = *ann->window;
        QTRY_VERIFY_WITH_TIMEOUT(window.connected, 15000);
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('.notices .notice')"), 20000));
        QVERIFY(page->eval(RecordNotices).toBool());
        // Each click as soon as the button has turned: what it says is what the next click does.
        const QString label = QStringLiteral("document.querySelector('.voiceBar .connectButton').textContent");
        for (int i = 0; i < 10; ++i) {
            const QString before = page->eval(label).toString();
            QVERIFY(page->click(QStringLiteral(".voiceBar .connectButton")));
            page->waitFor(QStringLiteral("%1 !== %2").arg(label, jsString(before)), 3000);
        }
        // Settled: no connection attempt under way, and the page drew the last state.
        QVERIFY(QTest::qWaitFor([&] { return !window.connecting; }, 20000));
        QTest::qWait(0);
        const bool connected = window.connected;
        QVERIFY(page->waitFor(connected ? QStringLiteral("!!document.querySelector('.voiceBar .connectButton.leave')")
                                        : QStringLiteral("!document.querySelector('.voiceBar .connectButton.leave')")));
        // The outcome's notice is the newest, and the only one: the earlier ones (each shown as it
        // came) are gone long before their own time.
        const QString outcome = connected ? QStringLiteral("Вы в комнате %1").arg(window.roomName) : window.statusBar()->currentMessage();
        QVERIFY(page->waitFor(QStringLiteral("(l => l.length > 0 && l[l.length - 1].querySelector('span').textContent === %1)"
                                             "(document.querySelectorAll('.notices .notice'))")
                                  .arg(jsString(outcome))));
        qInfo("notices: %s", qPrintable(recordedNotices().join(QStringLiteral(" | "))));
        QCOMPARE(page->count(QStringLiteral(".notices .notice")), 1);
        QVERIFY(screenshot(QStringLiteral("4_quick_clicks")));
    }

    void pageRaisedNoError() { QCOMPARE(page->pageErrors(), QStringList()); }

    void cleanupTestCase()
    {
        page.reset();
        bob.reset();
        ann.reset();
    }
};

QUORLANE_WEB_WINDOW_TEST_MAIN(TestPageSession)
#include "tst_page_session.moc"
