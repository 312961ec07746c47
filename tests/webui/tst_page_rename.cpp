// Renames made in the page's profile form by real input, with a second real client (bob, the
// widget shell) in the room of the stand-in server: a rename while the session is being opened,
// during the automatic reconnect of an outage, refused for a name in use, twice in quick
// succession, and while watching bob's stream. Each ends with the session under the name the
// server accepted (the old one after a refusal), and bob's member list holding exactly that name.
// Then a rename seen from ann's page (no moment shows both names), and a room clicked while the
// server is down, joined once it is back with no stale profile notice.
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "video/screen_capturer.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/modal_wait.h"
#include "tests/support/page_harness.h"
#include "tests/support/web_window_test_main.h"
#include "tests/ui/shell_rig.h"

#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace testsupport;

namespace {

const QString ProfileTimeout = QStringLiteral("Сервер не ответил на запрос профиля");

// Every notice the page shows, in order, recorded from the page's notice list as they come.
const QString RecordNotices = QStringLiteral(
    "(() => { window.__notices = []; if (window.__noticeWatch) return true; window.__noticeWatch = true;"
    " const list = document.querySelector('.notices');"
    " new MutationObserver(changes => { for (const c of changes) for (const n of c.addedNodes)"
    "   if (n.classList && n.classList.contains('notice')) window.__notices.push(n.querySelector('span').textContent); })"
    "   .observe(list, { childList: true }); return true; })()");

// Watches the page's list of the room's members on every change it draws: how often two names
// showed at once, and the most rows it held.
QString watchRoomList(const QString& before, const QString& after)
{
    return QStringLiteral(
               "(() => { const pair = [%1, %2]; window.__together = 0; window.__mostRows = 0;"
               " const look = () => { const rows = [...document.querySelectorAll('section.members > ul > li.member')]"
               "   .map(li => li.dataset.name);"
               "   window.__mostRows = Math.max(window.__mostRows, rows.length);"
               "   if (rows.includes(pair[0]) && rows.includes(pair[1])) window.__together++; };"
               " if (window.__roomWatch) window.__roomWatch.disconnect();"
               " window.__roomWatch = new MutationObserver(look);"
               " window.__roomWatch.observe(document.querySelector('section.members'), { childList: true, subtree: true });"
               " look(); return true; })()")
        .arg(jsString(before), jsString(after));
}

// The message box the window shows next is read into `shown` and answered with its OK, as the
// member clicks it; the poll for it ends with `watch`.
void answerTheBox(QObject& watch, QString& shown)
{
    whenModalShows(&watch, [&shown](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        QVERIFY(box);
        shown = box->windowTitle() + QStringLiteral(": ") + box->text();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
}

} // namespace

class TestPageRename : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;
    std::unique_ptr<ShellRig> ann;
    std::unique_ptr<ShellRig> bob;
    std::unique_ptr<PageHarness> page;
    QString annName = QStringLiteral("ann");
    QString bobName = QStringLiteral("bob");

    bool screenshot(const QString& name) { return !page->screenshot(QStringLiteral("page_rename_") + name).isEmpty(); }
    QStringList recordedNotices()
    {
        QStringList texts;
        for (const QJsonValue& text : page->eval(QStringLiteral("window.__notices || []")).toArray())
            texts.append(text.toString());
        return texts;
    }
    QSet<QString> membersOf(const ShellRig& rig) const
    {
        return QSet<QString>(rig.window->members.begin(), rig.window->members.end());
    }

    // Ann opens her profile from the voice bar, types the name over the old one and saves.
    bool renameOnPage(const QString& name)
    {
        if (!page->click(QStringLiteral(".voiceBar .meButton")))
            return false;
        const QString field = QStringLiteral(".modal input[aria-label=\"Никнейм\"]");
        if (!page->waitFor(QStringLiteral("!!document.querySelector('%1')").arg(field)) || !page->click(field))
            return false;
        page->key(Qt::Key_A, Qt::ControlModifier);
        page->type(name);
        const qsizetype from = page->mark();
        if (!page->click(QStringLiteral(".modalFoot text=Сохранить")))
            return false;
        return page->waitAction(QStringLiteral("saveProfile"), from).value(QLatin1String("name")).toString() == name;
    }

    // Ann renames herself twice without a pause, each time as a user can: a click on her name in
    // the voice bar, Ctrl+A, the name and Enter. Both go to the engine at once with no script
    // between them, so the second save follows the first as closely as the page lets it.
    // The milliseconds between the two registrations' arrival at the server; -1 when they did not
    // both come.
    qint64 renameTwiceQuickly(const QString& first, const QString& second)
    {
        const QRect me = page->rectOf(QStringLiteral(".voiceBar .meButton"));
        if (me.isEmpty())
            return -1;
        QElapsedTimer clock;
        clock.start();
        QList<qint64> arrivals;
        QObject context; // the recorder goes with this call
        QObject::connect(&ann->chatServer(), &FakeChatServer::lineReceived, &context,
                         [&arrivals, &clock](const FakeChatServer::Received& line) {
                             if (line.type == QLatin1String("profile_register"))
                                 arrivals.append(clock.elapsed());
                         });
        // On the avatar, which stays put whatever width the name beside it takes.
        const QPoint at(me.left() + qMin(20, me.width() / 2), me.center().y());
        page->moveTo(at);
        for (const QString& name : {first, second}) {
            QTest::mouseClick(page->input(), Qt::LeftButton, {}, at);
            page->key(Qt::Key_A, Qt::ControlModifier);
            // The name comes in one piece, as an input method commits it: the engine takes the
            // events of one input one at a time, and fewer of them bring the second save closer.
            QInputMethodEvent commit;
            commit.setCommitString(name);
            QCoreApplication::sendEvent(page->input(), &commit);
            page->key(Qt::Key_Return, {}, QStringLiteral("\r"));
        }
        if (!QTest::qWaitFor([&arrivals] { return arrivals.size() >= 2; }, 15000))
            return -1;
        return arrivals.at(1) - arrivals.at(0);
    }

    // The end of every case: ann's session (and the server) under `name` in the room, her page
    // saying it, and bob's member list holding her by it and nobody else besides him.
    void expectSessionUnder(const QString& name, int timeoutMs = 30000)
    {
        MainWindow& window = *ann->window;
        QTRY_VERIFY_WITH_TIMEOUT(window.connected && ann->controller->nickname == name, timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(ann->udpServer().members.contains(name), 10000);
        QVERIFY(bob->waitForMembers({name, bobName}, 20000));
        // Each once: no second row for her, under this name or another.
        const auto rows = [this] {
            QStringList names = bob->roomRows();
            names.sort();
            return names;
        };
        QStringList expected{name, bobName};
        expected.sort();
        QTRY_COMPARE_WITH_TIMEOUT(rows(), expected, 10000);
        QVERIFY(page->waitFor(QStringLiteral("document.querySelector('.voiceBar .meText b').textContent === %1").arg(jsString(name))));
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('li.member.self[data-name=%1]')").arg(jsString(name)), 15000));
        QCOMPARE(ann->nickField()->text(), name);
        QVERIFY(!window.profileEditPending);
        qInfo("session: %s; bob's member list: %s", qPrintable(ann->controller->nickname),
              qPrintable(QStringList(bob->roomRows()).join(QStringLiteral(", "))));
        annName = name;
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
        QVERIFY(ann->shell->webView);
        window.setGeometry(0, 0, 1260, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
        page = std::make_unique<PageHarness>();
        QVERIFY(page->attach(*ann->shell->webView));

        bob = std::make_unique<ShellRig>();
        // Bob's capturer takes a picture of one colour, which ann watches.
        QVERIFY(bob->join(*ann, false,
                          [](Screen_Capturer::CaptureMode, quint64) {
                              QImage picture(640, 360, QImage::Format_RGB32);
                              picture.fill(QColor(40, 120, 200));
                              return picture;
                          },
                          true));
        runsAsForAUser(*bob);
        bob->window->quitApplication = [] {};
        bob->window->setGeometry(1270, 0, 640, 600);
        bob->window->show();
        QVERIFY(QTest::qWaitForWindowExposed(bob->window.get(), 10000));

        QVERIFY(ann->connectAs(annName));
        QVERIFY(ann->waitForChatReady());
        QVERIFY(bob->connectAs(bobName));
        QVERIFY(bob->waitForChatReady());
        QVERIFY(bob->waitForMembers({annName, bobName}, 15000));
    }

    // Ann leaves, clicks "Подключиться" and, while the server has not yet let her in, saves a new
    // name: the session is opened under it.
    void renameWhileConnecting()
    {
        MainWindow& window = *ann->window;
        // The notices of joining take a band at the foot of the page and move the voice bar up
        // while they show: the click waits until they have gone.
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('.notices .notice')"), 30000));
        QVERIFY(page->click(QStringLiteral(".voiceBar .connectButton.leave")));
        QTRY_VERIFY_WITH_TIMEOUT(!window.connected && !window.connecting, 15000);
        QVERIFY(bob->waitForMembers({bobName}, 15000));

        // The server holds the voice session back until the rename is saved.
        ann->udpServer().connectReply = FakeUdpServer::ConnectReply::Ignore;
        QVERIFY(page->click(QStringLiteral(".voiceBar .connectButton")));
        QTRY_VERIFY_WITH_TIMEOUT(window.connecting && ann->controller->nickname == annName, 15000);
        QVERIFY(renameOnPage(QStringLiteral("anna")));
        QVERIFY(screenshot(QStringLiteral("1_connecting")));
        QTRY_VERIFY_WITH_TIMEOUT(!window.profileEditPending, 15000);
        ann->udpServer().connectReply = FakeUdpServer::ConnectReply::Approve;

        expectSessionUnder(QStringLiteral("anna"));
        QVERIFY(!ann->udpServer().members.contains(QStringLiteral("ann")));
    }

    // The server stops; while the client's automatic reconnect runs, ann saves a new name; the
    // server starts again: the session comes back under the new name, and no profile time-out is
    // shown for the registration that waited for the server.
    void renameDuringTheReconnectOfAnOutage()
    {
        MainWindow& window = *ann->window;
        QVERIFY(page->eval(RecordNotices).toBool());
        QSignalSpy reconnecting(ann->controller, &Pellwick_Controller::Reconnecting);
        ann->stopStandIn();
        QVERIFY(QTest::qWaitFor([&] { return reconnecting.count() >= 1 && window.connecting && !window.connected; }, 60000));
        QVERIFY(renameOnPage(QStringLiteral("anya")));
        // The registration outlives the profile answer's time-out while the server is away.
        QVERIFY(QTest::qWaitFor([&] { return window.registrationWaits; }, 30000));
        QVERIFY(screenshot(QStringLiteral("2_outage")));
        QVERIFY(ann->startStandIn());

        expectSessionUnder(QStringLiteral("anya"), 90000);
        QVERIFY(!ann->udpServer().members.contains(QStringLiteral("anna")));
        page->settle();
        QVERIFY2(!recordedNotices().contains(ProfileTimeout), qPrintable(recordedNotices().join(QStringLiteral(" | "))));
        QVERIFY(window.statusBar()->currentMessage() != ProfileTimeout);
    }

    // Ann tries bob's name: the server refuses it, the refusal is shown, and her old name stays
    // on her page and in her session.
    void renameToANameInUse()
    {
        MainWindow& window = *ann->window;
        const QString before = annName;
        // Bob's registration (made again after the outage) holds his name.
        QTRY_COMPARE_WITH_TIMEOUT(ann->chatServer().profiles.value(bobName).value(QLatin1String("nickname")).toString(), bobName, 15000);
        QString shown;
        QObject watch; // the poll for the box goes with this case
        answerTheBox(watch, shown);
        QVERIFY(renameOnPage(bobName));
        QTRY_COMPARE_WITH_TIMEOUT(shown, QStringLiteral("Профиль не изменён: Имя уже занято"), 15000);
        QVERIFY(!window.profileEditPending);
        expectSessionUnder(before);
        QCOMPARE(ann->controller->reconnectNickname, before);
        QCOMPARE(ann->udpServer().members.value(bobName).profileId, bob->window->profileId);
    }

    // Two names saved one right after the other by real input, the first still unanswered when the
    // second goes; the server takes them in order and answers them swapped, the first one's answer
    // last. Only the answer to the second counts: the session ends under the second name when the
    // server took it, and under the name before both when it refused it, the first name (taken,
    // its answer lost) then no longer held by the server either.
    void twoRenamesInQuickSuccession_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("secondTaken");
        QTest::newRow("both taken") << QStringLiteral("anka") << QStringLiteral("annie") << true;
        QTest::newRow("the first refused") << bobName << QStringLiteral("anneta") << true;
        QTest::newRow("the second refused") << QStringLiteral("annushka") << bobName << false;
    }

    void twoRenamesInQuickSuccession()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, secondTaken);
        MainWindow& window = *ann->window;
        ChatClient& chat = *window.chatClient;
        FakeChatServer& server = ann->chatServer();
        const QString before = annName;
        const QString ends = secondTaken ? second : before;
        // The notices of joining move the voice bar while they show.
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('.notices .notice')"), 30000));
        QTRY_VERIFY_WITH_TIMEOUT(window.connected && !window.profileEditPending && chat.profileRequestId.isEmpty(), 15000);
        FakeChatServer::Behaviour swapped;
        swapped.swapPairs = true;
        swapped.swapWaits = true; // however far apart the two come
        swapped.swapLimit = 1;
        server.behaviours.insert(QStringLiteral("profile_register"), swapped);
        const auto unswapped = qScopeGuard([&server] { server.behaviours.remove(QStringLiteral("profile_register")); });
        QString shown;
        QObject watch; // the poll for the box goes with this case
        answerTheBox(watch, shown);
        QSignalSpy ready(&chat, &ChatClient::profileReady);
        QSignalSpy rejected(&chat, &ChatClient::profileRejected);
        const qsizetype from = page->mark();

        const qint64 gap = renameTwiceQuickly(first, second);
        qInfo("the second registration reached the server %lld ms after the first", gap);
        // How close they came is told, not asserted: the engine takes one input's events one at a
        // time and the page redraws for the first save before it opens the form again, a few
        // hundred milliseconds on a loaded machine. The server holds the first answer until the
        // second request has come, and a first one given up on (5 s) would show as a refusal below.
        QVERIFY(gap >= 0);
        QStringList saved;
        for (const QJsonObject& action : page->actionsSince(from))
            if (action.value(QLatin1String("action")).toString() == QLatin1String("saveProfile"))
                saved.append(action.value(QLatin1String("name")).toString());
        QCOMPARE(saved, (QStringList{first, second}));

        // Both answers in, the one that no longer counts too, and nothing left in flight.
        QTRY_COMPARE_WITH_TIMEOUT(server.behaviours.value(QStringLiteral("profile_register")).swapped, 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(chat.staleProfileRequests.isEmpty() && chat.profileRequestId.isEmpty() && !window.profileEditPending,
                                 15000);
        QTRY_COMPARE_WITH_TIMEOUT(shown, secondTaken ? QString() : QStringLiteral("Профиль не изменён: Имя уже занято"), 15000);

        expectSessionUnder(ends);
        // One answer that counted for the two, and for a refusal one more for the old name
        // registered again; the first one's answer, refusal or not, counted for nothing.
        QCOMPARE(ready.count(), 1);
        QCOMPARE(rejected.count(), secondTaken ? 0 : 1);
        QCOMPARE(ann->controller->reconnectNickname, ends);
        // The server holds ann's profile under that name alone; bob keeps his.
        QCOMPARE(server.profiles.value(ends).value(QLatin1String("nickname")).toString(), ends);
        QCOMPARE(server.profiles.value(ends).value(QLatin1String("id")).toString(), window.profileId);
        for (const QString& tried : {before, first, second}) {
            if (tried == ends || tried == bobName)
                continue;
            QVERIFY2(server.profiles.value(tried).value(QLatin1String("nickname")).toString() != tried, qPrintable(tried));
            QVERIFY(!ann->udpServer().members.contains(tried));
        }
        QCOMPARE(server.profiles.value(bobName).value(QLatin1String("nickname")).toString(), bobName);
        QCOMPARE(ann->udpServer().members.value(bobName).profileId, bob->window->profileId);
    }

    // Ann watches bob's stream and renames: the new session watches it again, and the page shows
    // it watched.
    void renameWhileWatchingTheOthersStream()
    {
        MainWindow& window = *ann->window;
        whenModalShows(bob->window.get(), [](QDialog* dialog) {
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            QVERIFY(buttons);
            QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        bob->shell->refresh();
        QTest::mouseClick(bob->shell->shareButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(bob->controller->localStreaming, 10000);
        const QString tile = QStringLiteral(".stream[data-stream=%1]").arg(jsString(bobName));
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('%1 .watchOverlay')").arg(tile), 15000));
        QVERIFY(page->click(tile + QStringLiteral(" .watchOverlay")));
        QTRY_VERIFY_WITH_TIMEOUT(ann->controller->streamWindows.count(bobName) == 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(ann->udpServer().members.value(annName).watching.contains(bobName), 10000);

        // Said before saving: the session is opened again.
        QVERIFY(page->click(QStringLiteral(".voiceBar .meButton")));
        const QString field = QStringLiteral(".modal input[aria-label=\"Никнейм\"]");
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('%1')").arg(field)));
        QVERIFY(page->click(field));
        page->key(Qt::Key_A, Qt::ControlModifier);
        page->type(QStringLiteral("annika"));
        QVERIFY(page->waitFor(QStringLiteral("(n => !!n && n.textContent.startsWith('Смена имени переподключит вас к тому же каналу.'))"
                                             "(document.querySelector('.modal .renameNote'))")));
        QVERIFY(screenshot(QStringLiteral("3_form_says")));
        const qsizetype from = page->mark();
        QVERIFY(page->click(QStringLiteral(".modalFoot text=Сохранить")));
        QVERIFY(!page->waitAction(QStringLiteral("saveProfile"), from).isEmpty());

        expectSessionUnder(QStringLiteral("annika"));
        QTRY_VERIFY_WITH_TIMEOUT(ann->controller->streamWindows.count(bobName) == 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(ann->udpServer().members.value(annName).watching.contains(bobName), 15000);
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('%1.watching')").arg(tile), 15000));
        QVERIFY(window.rejoinWatched.isEmpty());
        QVERIFY(screenshot(QStringLiteral("4_watched_again")));

        bob->controller->onStopScreenCapture();
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('.stream')"), 15000));
    }

    // Bob renames in the widget shell while ann's page shows the room: at no moment does her
    // list hold both his names, nor more rows than the room has members.
    void theOthersRenameNeverShowsBothNames()
    {
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('section.members > ul > li.member[data-name=%1]')")
                                  .arg(jsString(bobName)), 15000));
        QVERIFY(page->eval(watchRoomList(bobName, QStringLiteral("robert"))).toBool());
        MainWindow& window = *bob->window;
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
        QTRY_VERIFY_WITH_TIMEOUT(window.connected && bob->controller->nickname == QStringLiteral("robert"), 20000);
        bobName = QStringLiteral("robert");
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('section.members > ul > li.member[data-name=robert]')"), 15000));
        // Two roster polls later, when any stale listing would have come and gone.
        const int polls = ann->chatServer().countOf(QStringLiteral("roster"));
        QVERIFY(QTest::qWaitFor([&] { return ann->chatServer().countOf(QStringLiteral("roster")) >= polls + 4; }, 20000));
        page->settle();
        const int together = page->eval(QStringLiteral("window.__together")).toInt(-1);
        const int mostRows = page->eval(QStringLiteral("window.__mostRows")).toInt(-1);
        qInfo("ann's page: both names shown together %d times; at most %d rows", together, mostRows);
        QCOMPARE(together, 0);
        QCOMPARE(mostRows, 2);
        QCOMPARE(page->textOf(QStringLiteral("section.members > h2")), QStringLiteral("В комнате — 2"));
    }

    // The server is down; ann clicks another room on the page. The click is kept: once the server
    // is back she is in that room, and no notice says the server failed to answer.
    void roomClickedWhileTheServerIsDownIsJoinedWhenItReturns()
    {
        MainWindow& window = *ann->window;
        const QJsonObject games{{"id", "games"}, {"name", "Игры"}, {"voiceBitrate", 64}};
        ann->chatServer().rooms.append(games);
        const QString room = QStringLiteral(".rooms li.room[data-room=games] .roomJoin");
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('%1')").arg(room), 15000));
        QVERIFY(page->eval(RecordNotices).toBool());

        QSignalSpy reconnecting(ann->controller, &Pellwick_Controller::Reconnecting);
        ann->stopStandIn();
        QVERIFY(QTest::qWaitFor([&] { return reconnecting.count() >= 1 && window.connecting; }, 60000));
        QVERIFY(page->click(room));
        QTRY_COMPARE_WITH_TIMEOUT(window.roomId, QStringLiteral("games"), 10000);
        // Past the profile answer's time-out, the attempt still waits (its button cancels it).
        QVERIFY(QTest::qWaitFor([&] { return window.registrationWaits; }, 30000));
        QVERIFY(window.connecting);
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('.voiceBar .connectButton.leave')")));
        QVERIFY(screenshot(QStringLiteral("5_room_clicked_in_outage")));

        // Back as a restarted server is: with the room made anew before anyone asks.
        QVERIFY(ann->startStandIn());
        ann->chatServer().rooms.append(games);
        QTRY_VERIFY_WITH_TIMEOUT(window.connected && window.roomId == QStringLiteral("games"), 90000);
        QTRY_COMPARE_WITH_TIMEOUT(ann->udpServer().members.value(annName).room, QStringLiteral("games"), 10000);
        QVERIFY(page->waitFor(QStringLiteral("document.querySelector('.voiceBar .meText small').textContent === 'В комнате «Игры»'"),
                              15000));
        page->settle();
        const QStringList seen = recordedNotices();
        qInfo("notices: %s", qPrintable(seen.join(QStringLiteral(" | "))));
        QVERIFY(!seen.contains(ProfileTimeout));
        QVERIFY(window.statusBar()->currentMessage() != ProfileTimeout);
        QVERIFY(screenshot(QStringLiteral("6_joined")));
    }

    void pageRaisedNoError() { QCOMPARE(page->pageErrors(), QStringList()); }

    void cleanupTestCase()
    {
        page.reset();
        bob.reset();
        ann.reset();
    }
};

QUORLANE_WEB_WINDOW_TEST_MAIN(TestPageRename)
#include "tst_page_rename.moc"
