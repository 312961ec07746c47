// The music player dialog: its form and first placement, the texts and buttons that follow the
// music state, the control requests its buttons send, the request menu of owners, the decision
// box with its 60000 ms limit, and the header that drags the frameless window.

#include "music/draggable_header.h"
#include "platform/pointer_state.h"
#include "music/music_service.h"
#include "music/music_view.h"
#include "tests/music/music_fixture.h"
#include "tests/support/fake_web_host.h"
#include "tests/support/gui_test_main.h"

#include <QApplication>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTest>

namespace {

// Runs the dialog against a fixture with its own server and relay, made anew for each slot or data
// row. State goes in through receive() or a relay publish, and is read back from the labels and
// buttons that access() exposes. Slots that look at outgoing messages use join() and then count
// what reached the server; the others use make() and set the chat client's fields by hand where
// they need them. The request menu runs its own event loop inside click(), so the code that
// answers it has to be queued before the click.
const QString Gen = QStringLiteral("00112233445566778899aabbccddeeff");

// Keeps owner and generation in step: an empty owner means that nobody broadcasts, and the
// generation is then empty too. For example, stateMessage("", {"bob"}) describes a channel where
// bob has a player but nothing is on air. The controller is empty unless given.
QJsonObject stateMessage(const QString& owner, const QJsonArray& owners, const QString& controller = {})
{
    return musicStateMessage(owner, owner.isEmpty() ? QString() : Gen, owners, controller);
}

// Searches the application's windows, since a box is a window of its own even when it has a
// parent. Hidden boxes are left out, so one that has been answered stops counting even if its
// deletion is still pending. The order of the result means nothing; callers with several boxes
// tell them apart by text.
QList<QMessageBox*> decisionBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes << box;
    }
    return boxes;
}

// Shortens each music_decide from this member to its id and a sign, as in "r1+" for accepted and
// "r1-" for refused, so one list comparison checks ids, answers, count and order. A message
// without "accept" also reads as "-", because toBool() gives false for a missing value.
QStringList decisions(MusicFixture& f, MusicMember* m)
{
    QStringList out;
    for (const QJsonObject& d : f.sentBy(m, "music_decide"))
        out << d.value("id").toString() + (d.value("accept").toBool() ? "+" : "-");
    return out;
}

} // namespace

class MusicDialogTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<MusicFixture> f;

private slots:
    void init()
    {
        f = std::make_unique<MusicFixture>();
        QVERIFY(f->start());
    }

    void cleanup()
    {
        // The fake pointer is a local of the drag slots and is already destroyed here, so the
        // global reference to it is dropped before the fixture and its dialogs are torn down.
        setDragPointerForTesting(nullptr);
        f.reset();
    }

    void firstSize_data()
    {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("size");
        // The rows agree with the available size less 80 in each direction, capped at 1100 x 740.
        // Here 1280 - 80 = 1200 is cut to 1100, while 800 - 80 = 720 stays; on the next row both
        // sides are below the cap.
        QTest::newRow("1280 x 800") << QSize(1280, 800) << QSize(1100, 720);
        QTest::newRow("1024 x 700") << QSize(1024, 700) << QSize(944, 620);
        QTest::newRow("large screen") << QSize(2560, 1440) << QSize(1100, 740);
    }

    void firstSize()
    {
        QFETCH(QSize, available);
        QFETCH(QSize, size);
        QCOMPARE(MusicController::dialogSize(available), size);
    }

    void formAndPlacement()
    {
        MusicMember* m = f->make("alice");
        m->music->open();
        auto a = m->access();
        QDialog* dialog = a.dialog();
        QVERIFY(dialog && dialog->isVisible());
        QVERIFY(dialog->windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        // Compared as one string, so even a changed space in the dialog's style has to be repeated
        // here. The last rule finds its button by the object name checked below.
        QCOMPARE(dialog->styleSheet(),
                 QString("QDialog{background:#24272b;border:1px solid #393c43;border-radius:12px;} QLabel{color:#e8e9ef;} "
                         "QPushButton{background:#363a43;color:#e8e9ef;border:0;border-radius:6px;padding:9px 14px;} "
                         "QPushButton#musicBroadcast{background:#9187ff;color:#11131a;}"));
        QCOMPARE(dialog->layout()->contentsMargins(), QMargins(16, 12, 16, 16));
        QCOMPARE(a.broadcastButton()->objectName(), QString("musicBroadcast"));
        QCOMPARE(a.requestButton()->text(), QString("Запросить управление"));
        QCOMPARE(a.revokeButton()->text(), QString("Отозвать доступ"));
        QVERIFY(a.statusLabel()->wordWrap());
        QCOMPARE(a.view()->parentWidget(), dialog);
        QVERIFY(dialog->property("positioned").toBool());

        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(dialog->size(), MusicController::dialogSize(screen.size()));
        // One pixel of play, because QRect::center() rounds when a side has an even number of
        // pixels.
        QVERIFY(qAbs(dialog->geometry().center().x() - screen.center().x()) <= 1);
        QVERIFY(qAbs(dialog->geometry().center().y() - screen.center().y()) <= 1);

        // "×" hides; the next open shows the same dialog where the user left it.
        QPushButton* close = nullptr;
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->accessibleName() == "Закрыть плеер")
                close = b;
        QVERIFY(close);
        QCOMPARE(close->text(), QString("×"));
        // Stands for a user's own resize. If showing the dialog again ran the first placement once
        // more, the size compared at the end would be the computed one instead of 500 x 400.
        dialog->resize(500, 400);
        dialog->move(screen.topLeft() + QPoint(10, 20));
        const QRect moved = dialog->geometry();
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        // Reopens through the action message instead of open(); both ways must lead to the same
        // dialog object.
        m->music->action({{"action", "musicOpen"}});
        QCOMPARE(a.dialog(), dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->size(), moved.size());
        // Reopening must reuse the page: a second one would mean a second player inside the same
        // dialog.
        QCOMPARE(dialog->findChildren<MusicPage*>().size(), 1);
    }

    // Seen from alice, the rows follow three rules. Broadcasting needs a connection and music
    // support; requesting needs a connection and an owner other than alice; revoking shows while
    // alice herself broadcasts and somebody holds control. Whether a track is available changes
    // none of the expected values.
    void textsAndButtonsFollowState_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("supported");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QJsonObject>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("broadcast");
        QTest::addColumn<bool>("broadcastEnabled");
        QTest::addColumn<bool>("requestEnabled");
        QTest::addColumn<bool>("revokeVisible");
        const QString offline = "Для передачи подключитесь к серверу 2.0";
        const QString alone = "Пока слышите только вы";
        const QString onAir = "Музыка передаётся в канал. Закрытие плеера не остановит эфир.";
        QTest::newRow("not connected") << false << true << true << stateMessage("", {"bob"})
                                       << offline << "Транслировать в канал" << false << false << false;
        // Music support governs the status text and the broadcast button but not the request
        // button, which stays enabled here because bob is listed beside alice.
        QTest::newRow("server without music") << true << false << true << stateMessage("", {"alice", "bob"})
                                              << offline << "Транслировать в канал" << false << true << false;
        // The broadcast button stays enabled with nothing to play, so that a click on it can give
        // the reason; broadcastWithoutATrackSaysWhy covers that click.
        QTest::newRow("nothing to play, one owner") << true << true << false << stateMessage("", {"bob"})
                                                    << alone << "Транслировать в канал" << true << true << false;
        QTest::newRow("nothing to play, no owners") << true << true << false << stateMessage("", {})
                                                    << alone << "Транслировать в канал" << true << false << false;
        QTest::newRow("playable, only own player") << true << true << true << stateMessage("", {"alice"})
                                                   << alone << "Транслировать в канал" << true << false << false;
        QTest::newRow("playable, another owner") << true << true << true << stateMessage("", {"alice", "bob"})
                                                 << alone << "Транслировать в канал" << true << true << false;
        QTest::newRow("broadcasting, control granted") << true << true << true << stateMessage("alice", {"alice"}, "bob")
                                                       << onAir << "Остановить передачу" << true << false << true;
        QTest::newRow("broadcasting, nobody controls") << true << true << true << stateMessage("alice", {"alice"})
                                                       << onAir << "Остановить передачу" << true << false << false;
        // A controller is set, but the broadcast belongs to bob, so alice has nothing to revoke
        // and her status still says that only she hears her player.
        QTest::newRow("listener, control granted") << true << true << false << stateMessage("bob", {"bob"}, "carol")
                                                   << alone << "Транслировать в канал" << true << true << false;
    }

    void textsAndButtonsFollowState()
    {
        QFETCH(bool, connected);
        QFETCH(bool, supported);
        QFETCH(bool, available);
        QFETCH(QJsonObject, state);
        QFETCH(QString, status);
        QFETCH(QString, broadcast);
        QFETCH(bool, broadcastEnabled);
        QFETCH(bool, requestEnabled);
        QFETCH(bool, revokeVisible);
        MusicMember* m = f->make("alice");
        auto a = m->access();
        m->music->open();
        // Readiness and capabilities as the chat client holds them; nothing is sent here.
        m->chat->ready = connected;
        m->chat->caps.musicV1 = supported;
        a.available() = available;
        // Comes after the three assignments, so that the dialog is brought up to date with them
        // already in place.
        m->music->receive(state);
        QCOMPARE(a.statusLabel()->text(), status);
        QCOMPARE(a.broadcastButton()->text(), broadcast);
        QCOMPARE(a.broadcastButton()->isEnabled(), broadcastEnabled);
        QCOMPARE(a.requestButton()->isEnabled(), requestEnabled);
        QCOMPARE(a.revokeButton()->isVisible(), revokeVisible);
        // This member never joined a server, so the forced readiness is withdrawn before cleanup()
        // destroys it.
        m->chat->ready = false;
    }

    void buttonsSendRequests()
    {
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        alice->music->open();
        auto a = alice->access();
        // Reports a playable track as the page would. Without one, the click below would give a
        // reason instead of sending music_start.
        a.trackChanged({{"available", true}});
        QVERIFY(testsupport::waitUntil([&] { return a.broadcastButton()->isEnabled(); }));

        a.broadcastButton()->click();
        QVERIFY(f->waitOwner(alice, "alice"));
        QCOMPARE(a.broadcastButton()->text(), QString("Остановить передачу"));
        QVERIFY(alice->page()->capturing());

        // Changes the relay's room directly and publishes it, which has the effect of bob having
        // been granted control without a second member taking part. The revoke button can appear
        // only after that state has travelled to alice.
        f->relay.rooms["lobby"].controller = "bob";
        f->relay.publish("lobby");
        QVERIFY(testsupport::waitUntil([&] { return a.revokeButton()->isVisible(); }));
        a.revokeButton()->click();
        QVERIFY(f->server.waitForCount("music_revoke", 1));
        QVERIFY(testsupport::waitUntil([&] { return !a.revokeButton()->isVisible(); }));

        // The same button now stops the broadcast, because its action follows the state. The two
        // clicks must therefore leave one music_start and one music_stop on the server.
        a.broadcastButton()->click();
        QVERIFY(f->waitOwner(alice, ""));
        QCOMPARE(f->server.countOf("music_start"), 1);
        QCOMPARE(f->server.countOf("music_stop"), 1);
        QVERIFY(!alice->page()->capturing());
        QCOMPARE(a.statusLabel()->text(), QString("Пока слышите только вы"));
    }

    // "Транслировать в канал" with nothing to play sends nothing and says why, in the dialog
    // and as a notice; after a failure of the player page, that failure is the reason.
    void broadcastWithoutATrackSaysWhy()
    {
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        alice->music->open();
        auto a = alice->access();
        QVERIFY(QTest::qWaitForWindowExposed(a.broadcastButton()->window()));
        QVERIFY(a.broadcastButton()->isEnabled());
        QTest::mouseClick(a.broadcastButton(), Qt::LeftButton);
        const QString nothing = "Транслировать нечего: включите трек в плеере";
        QCOMPARE(a.statusLabel()->text(), nothing);
        QCOMPARE(alice->notices, QStringList{nothing});

        emit alice->page()->failed("Плеер не загрузился.");
        // Cleared after the signal, not before it, because the failure may put a notice of its own
        // in the list. What remains to compare is then the notice caused by the click.
        alice->notices.clear();
        QTest::mouseClick(a.broadcastButton(), Qt::LeftButton);
        QCOMPARE(a.statusLabel()->text(), QString("Транслировать нечего. Плеер не загрузился."));
        QCOMPARE(alice->notices, QStringList{"Транслировать нечего. Плеер не загрузился."});
        // Proving that nothing was sent needs the flush first: a count of 0 taken straight after
        // the click could miss a message still on its way.
        QVERIFY(f->flush(alice));
        QCOMPARE(f->server.countOf("music_start"), 0);

        // With a track the same button starts the broadcast.
        a.trackChanged({{"available", true}});
        QTest::mouseClick(a.broadcastButton(), Qt::LeftButton);
        QVERIFY(f->waitOwner(alice, "alice"));
    }

    // A player page whose browser cannot start at all reports it to the controller, which tells
    // the member, as any later failure of the page would.
    void playerThatCannotStartTellsTheMember()
    {
        testsupport::FakeWebHost host;
        host.startResult = platform::WebResultNoInterface;
        MusicMember* alice = f->make("alice");
        // Has to be replaced before open(), which builds the dialog with its page. It puts the
        // real MusicView in the dialog, and the static_cast at the end of this slot relies on
        // that.
        alice->music->createView = [](const QString& id, QWidget* parent) { return new MusicView(id, parent); };
        alice->music->open();
        const QString text = MusicService::current().displayName + " недоступна (0x80004002)";
        QCOMPARE(alice->notices, QStringList{text});
        QCOMPARE(static_cast<MusicView*>(alice->access().view())->statusText(), text);
    }

    void requestMenuListsOtherOwners_data()
    {
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<QJsonArray>("owners");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("self and one other") << "alice" << QJsonArray{"alice", "bob"} << QStringList{"bob"};
        QTest::newRow("array order") << "alice" << QJsonArray{"carol", "alice", "bob"} << QStringList{"carol", "bob"};
        // A number read with toString() gives an empty name. It differs from "alice" and so is
        // listed as an empty entry; in the next row the nickname is empty too, so the same entry
        // counts as the member's own and is dropped.
        QTest::newRow("entry not a string") << "alice" << QJsonArray{7, "bob"} << QStringList{"", "bob"};
        QTest::newRow("not a string, no nickname") << "" << QJsonArray{7, "bob"} << QStringList{"bob"};
        // Names are compared with case, so "Alice" is another owner to "alice".
        QTest::newRow("case kept") << "alice" << QJsonArray{"Alice"} << QStringList{"Alice"};
    }

    void requestMenuListsOtherOwners()
    {
        QFETCH(QString, nickname);
        QFETCH(QJsonArray, owners);
        QFETCH(QStringList, entries);
        // The relay leaves the hello unanswered, so the state under test is the one passed to
        // receive() below.
        f->relay.answerHello = false;
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        // Replaces the nickname after joining, so the row with an empty one can still use a
        // connection made as "alice".
        alice->music->setContext(nickname, false, {});
        alice->music->open();
        auto a = alice->access();
        alice->music->receive(stateMessage("", owners));
        QVERIFY(a.requestButton()->isEnabled());

        QStringList shown;
        QPoint shownAt;
        QObject scope; // a menu that never opens leaves the timer to a later event loop
        // Queued before the click because click() does not return until the menu closes; the timer
        // fires inside the menu's own loop. Texts and position are copied out there, since the
        // menu is gone afterwards.
        QTimer::singleShot(0, &scope, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // A failure here leaves just the lambda, not the slot. The list then stays empty and
            // the comparison after the click fails as well, as no row expects an empty menu.
            QVERIFY(menu);
            shownAt = menu->pos();
            for (QAction* action : menu->actions())
                shown << action->text();
            menu->actions().last()->trigger();
            menu->close();
        });
        a.requestButton()->click();
        QCOMPARE(shown, entries);
        // The menu opens with its top left corner at the button's bottom left corner, in screen
        // coordinates.
        QCOMPARE(shownAt, a.requestButton()->mapToGlobal(QPoint(0, a.requestButton()->height())));
        QVERIFY(f->server.waitForCount("music_request", 1));
        QCOMPARE(f->server.lastOf("music_request").value("owner").toString(), entries.last());
        // A menu left behind by each click would pile up as a child of the dialog for as long as
        // the dialog lives.
        QVERIFY(a.dialog()->findChildren<QMenu*>().isEmpty());
    }

    void requestMenuClosedWithoutChoiceSendsNothing()
    {
        f->relay.answerHello = false;
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        alice->music->open();
        alice->music->receive(stateMessage("", {"bob"}));
        // Escape closes the menu without triggering an action, so click() returns with no owner
        // chosen and there must be nothing to send.
        QTimer::singleShot(0, [] {
            if (QWidget* menu = QApplication::activePopupWidget())
                QTest::keyClick(menu, Qt::Key_Escape);
        });
        alice->access().requestButton()->click();
        QVERIFY(f->flush(alice));
        QCOMPARE(f->server.countOf("music_request"), 0);
    }

    void controllerGoneWhileMenuIsOpen()
    {
        MusicMember* alice = f->make("alice");
        alice->music->open();
        // Set by hand on a member that never joined, because the request button is enabled only
        // while connected. The timer below takes it back before the controller is deleted.
        alice->chat->ready = true;
        alice->music->receive(stateMessage("", {"bob"}));
        QPushButton* request = alice->access().requestButton();
        bool deleted = false;
        QObject scope; // a menu that never opens leaves the timer to a later event loop
        QTimer::singleShot(0, &scope, [&] {
            QVERIFY(QApplication::activePopupWidget());
            alice->chat->ready = false;
            alice->music.reset(); // deletes the dialog, and the menu inside it, from the menu's own loop
            deleted = true;
        });
        // The click has to return through code whose button, menu and dialog were deleted
        // meanwhile. After this line request points to a destroyed button and must not be used.
        request->click();
        QVERIFY(deleted);
        QVERIFY(!QApplication::activePopupWidget());
    }

    void decisionBox_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("accept");
        // Yes is the one answer that accepts. Enter, Escape and the time limit all end in a
        // refusal, so a box nobody reads never hands over control.
        QTest::newRow("yes") << "yes" << true;
        QTest::newRow("no") << "no" << false;
        QTest::newRow("enter takes the default") << "enter" << false;
        QTest::newRow("left alone for 60000 ms") << "timeout" << false;
        QTest::newRow("escape") << "escape" << false;
    }

    void decisionBox()
    {
        QFETCH(QString, answer);
        QFETCH(bool, accept);
        f->relay.answerHello = false;
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        // The name comes from another member and must appear as typed. Its tags would turn into
        // formatting if the box took rich text, and "%2" would be filled in if the text went
        // through a further arg() call.
        alice->music->receive({{"type", "music_request"}, {"name", "<b>bob</b> %2"}, {"id", "r1"}});
        QCOMPARE(decisionBoxes().size(), 1);
        // A guarded pointer, because the box deletes itself on closing; the last check of this
        // slot waits for it to become null.
        QPointer<QMessageBox> box = decisionBoxes().first();
        QCOMPARE(box->windowTitle(), QString("Управление музыкой"));
        QCOMPARE(box->text(), QString("<b>bob</b> %2 просит управление вашим плеером в этом канале. Разрешить передачу "
                                      "музыки и переключение треков?"));
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->icon(), QMessageBox::Question);
        QCOMPARE(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QVERIFY(box->testAttribute(Qt::WA_DeleteOnClose));
        auto* limit = box->findChild<QTimer*>("musicDecisionTimer");
        QVERIFY(limit);
        QVERIFY(limit->isActive() && limit->isSingleShot());
        QCOMPARE(limit->interval(), 60000);
        QCOMPARE(limit->timerType(), Qt::CoarseTimer);
        // The box alone must send nothing: a decision may leave only after an answer.
        QVERIFY(f->flush(alice));
        QCOMPARE(f->server.countOf("music_decide"), 0);

        // Each branch closes the box in its own way. The last one emits the timer's signal by
        // hand, which runs the connected code at once instead of after 60000 ms.
        if (answer == "yes")
            box->button(QMessageBox::Yes)->click();
        else if (answer == "no")
            box->button(QMessageBox::No)->click();
        else if (answer == "enter")
            QTest::keyClick(box, Qt::Key_Return);
        else if (answer == "escape")
            QTest::keyClick(box, Qt::Key_Escape);
        else
            QMetaObject::invokeMethod(limit, "timeout");
        QVERIFY(f->server.waitForCount("music_decide", 1));
        QCOMPARE(decisions(*f, alice), QStringList{QString("r1") + (accept ? "+" : "-")});
        QVERIFY(testsupport::waitUntil([&] { return box.isNull(); }));
    }

    void eachRequestHasItsOwnBox()
    {
        f->relay.answerHello = false;
        MusicMember* alice = f->join("alice");
        QVERIFY(alice);
        alice->music->receive({{"type", "music_request"}, {"name", "bob"}, {"id", "r1"}});
        alice->music->receive({{"type", "music_request"}, {"name", "carol"}, {"id", "r2"}});
        const QList<QMessageBox*> boxes = decisionBoxes();
        QCOMPARE(boxes.size(), 2);
        // The list of windows has no fixed order, so carol's box is picked by its text. Answering
        // the later request first shows that the answer goes out with id r2 and that bob's box
        // stays open.
        for (QMessageBox* box : boxes) {
            if (box->text().startsWith("carol"))
                box->button(QMessageBox::Yes)->click();
        }
        QVERIFY(f->server.waitForCount("music_decide", 1));
        QCOMPARE(decisions(*f, alice), QStringList{"r2+"});
        QCOMPARE(decisionBoxes().size(), 1);
        // The remaining box still has its own limit. Its refusal must carry r1, and the list keeps
        // the order of the answers, not of the requests.
        QMetaObject::invokeMethod(decisionBoxes().first()->findChild<QTimer*>("musicDecisionTimer"), "timeout");
        QVERIFY(f->server.waitForCount("music_decide", 2));
        QCOMPARE(decisions(*f, alice), (QStringList{"r2+", "r1-"}));
    }

    // The whole path with two members: bob picks alice in his menu, the request crosses the
    // server, a box opens on alice's side although she never opened her dialog, and her answer
    // comes back to both as a state with bob as controller.
    void decisionReachesServer()
    {
        MusicMember* alice = f->join("alice");
        MusicMember* bob = f->join("bob");
        QVERIFY(alice && bob);
        alice->access().trackChanged({{"available", true}});
        alice->music->sendControl({{"type", "music_start"}});
        QVERIFY(f->waitOwner(bob, "alice"));
        // Waits for bob's own copy of the owner list, because his request button stays disabled
        // until it names somebody else.
        QVERIFY(testsupport::waitUntil([&] { return bob->access().musicState().value("owners").toArray().size() == 1; }));

        bob->music->open();
        // Tolerates a missing or empty menu. No request is sent then, and the wait for a decision
        // box below is what fails.
        QTimer::singleShot(0, [] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu && !menu->actions().isEmpty())
                menu->actions().first()->trigger();
            if (menu)
                menu->close();
        });
        bob->access().requestButton()->click();
        QVERIFY(testsupport::waitUntil([] { return !decisionBoxes().isEmpty(); }));
        QMessageBox* box = decisionBoxes().first();
        QVERIFY(box->text().startsWith("bob "));
        box->button(QMessageBox::Yes)->click();
        QVERIFY(testsupport::waitUntil([&] { return bob->access().musicState().value("controller") == "bob"; }));
        QVERIFY(testsupport::waitUntil([&] { return alice->access().musicState().value("controller") == "bob"; }));
    }

    void headerDrag()
    {
        MusicMember* m = f->make("alice");
        m->music->open();
        QDialog* dialog = m->access().dialog();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        DraggableHeader* header = nullptr;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            if (auto* h = dynamic_cast<DraggableHeader*>(label))
                header = h;
        QVERIFY(header);
        QCOMPARE(header->cursor().shape(), Qt::SizeAllCursor);
        QCOMPARE(header->text(), dialog->windowTitle());
        // A drag shows itself as a timer with an interval of 8 ms inside the dialog. The count
        // relies on no other timer there having that interval.
        auto dragTimers = [&] {
            int n = 0;
            for (QTimer* t : dialog->findChildren<QTimer*>())
                n += t->interval() == 8 ? 1 : 0;
            return n;
        };

        platform::FakePointerState pointer;
        setDragPointerForTesting(&pointer);
        const QPoint start = dialog->frameGeometry().topLeft();
        pointer.at = start + QPoint(40, 10);
        pointer.down = true;

        // The right button leaves the window where it is.
        QTest::mousePress(header, Qt::RightButton, {}, QPoint(40, 10));
        QTest::mouseRelease(header, Qt::RightButton, {}, QPoint(40, 10));
        QCOMPARE(dragTimers(), 0);

        QTest::mousePress(header, Qt::LeftButton, {}, QPoint(40, 10));
        QCOMPARE(dragTimers(), 1);
        // The pointer goes from start + (40, 10) to start + (70, 35). The window keeps the grab
        // offset of (40, 10), so its corner must land on start + (30, 25).
        pointer.at += QPoint(30, 25);
        QVERIFY(testsupport::waitUntil([&] { return dialog->frameGeometry().topLeft() == start + QPoint(30, 25); }));
        // No release event is sent: the drag has to notice from the polled button state that it is
        // over, and remove its timer.
        pointer.down = false;
        QVERIFY(testsupport::waitUntil([&] { return dragTimers() == 0; }));
    }

    void headerDragLeavesFullScreenWindow()
    {
        MusicMember* m = f->make("alice");
        m->music->open();
        QDialog* dialog = m->access().dialog();
        // Pressed at once: without a window manager the system may take the state back later.
        dialog->showFullScreen();
        QVERIFY(dialog->isFullScreen());
        DraggableHeader* header = nullptr;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            if (auto* h = dynamic_cast<DraggableHeader*>(label))
                header = h;
        QVERIFY(header);
        platform::FakePointerState pointer;
        // With the button reported as held, a drag begun by mistake would keep its timer running
        // and be seen by the loop below, instead of ending by itself.
        pointer.down = true;
        setDragPointerForTesting(&pointer);
        QTest::mousePress(header, Qt::LeftButton, {}, QPoint(5, 5));
        for (QTimer* t : dialog->findChildren<QTimer*>())
            QVERIFY(t->interval() != 8);
    }
};

QUORLANE_GUI_TEST_MAIN(MusicDialogTest)
#include "tst_music_dialog.moc"
