// Two real clients on the stand-in server (the one scripts/serve runs), ann with the page as her
// face on the real engine and bob with the widget face, both in voice: a room ann creates from
// the page reaches every chat connection of both clients without dropping any of them; a
// message of bob's that ann tries to delete stays, and the page tells her why; her own message
// she deletes is gone for both.
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/log_capture.h"
#include "tests/support/page_harness.h"
#include "tests/support/web_window_test_main.h"
#include "tests/ui/shell_rig.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace testsupport;

namespace {

bool listsRoom(const QJsonArray& rooms, const QString& name)
{
    for (const QJsonValue& room : rooms)
        if (room.toObject().value("name").toString() == name)
            return true;
    return false;
}

// What one chat connection heard while a test step ran: lists of rooms and losses of its line.
struct ConnectionWatch
{
    explicit ConnectionWatch(ChatClient* client)
        : client(client)
        , rooms(client, &ChatClient::roomsReceived)
        , readiness(client, &ChatClient::readyChanged)
    {
    }
    bool heardRoom(const QString& name) const
    {
        for (const QList<QVariant>& call : rooms)
            if (listsRoom(call.at(0).toJsonArray(), name))
                return true;
        return false;
    }
    ChatClient* client;
    QSignalSpy rooms;
    QSignalSpy readiness;
};

} // namespace

class TestPageStandInChat : public QObject
{
    Q_OBJECT

    std::unique_ptr<ShellRig> ann;
    std::unique_ptr<ShellRig> bob;
    std::unique_ptr<PageHarness> page;

    FakeChatServer& server() { return ann->standIn->chat; }

    bool pageShowsMessage(const QString& body, int timeoutMs = 10000)
    {
        return page->waitFor(QStringLiteral("[...document.querySelectorAll('li.message .body')].some(b => b.textContent === %1)")
                                 .arg(jsString(body)),
                             timeoutMs);
    }
    // The id of the first message with this text in a chat view's store; 0 when none.
    static qint64 storedId(const ChatView& view, const QString& body)
    {
        for (auto it = view.store.cbegin(); it != view.store.cend(); ++it)
            if (it.value().value("body").toString() == body)
                return it.key();
        return 0;
    }

    // The row's bin, then the question's "Удалить", until the server is asked to delete. The list
    // may still be settling under the row (the question shown, a message added at the end) when a
    // press lands: one that missed is pressed again, from the bin if the question is gone.
    bool confirmDeletion(const QString& row)
    {
        const QString question = row + QStringLiteral(" .messageTools.shown");
        const int before = server().countOf(QStringLiteral("delete_message"));
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (server().countOf(QStringLiteral("delete_message")) > before)
                return true;
            if (!page->exists(question)
                && (!page->hover(row) || !page->click(row + QStringLiteral(" [aria-label='Удалить']"))
                    || !page->waitFor(QStringLiteral("!!document.querySelector(%1)").arg(jsString(question)), 3000)))
                continue;
            if (page->click(row + QStringLiteral(" .messageTools text=Удалить"))
                && server().waitForCount(QStringLiteral("delete_message"), before + 1, 5000))
                return true;
        }
        return server().countOf(QStringLiteral("delete_message")) > before;
    }

private slots:
    void initTestCase()
    {
        ann = std::make_unique<ShellRig>();
        ann->widgetFace = false;
        QVERIFY(ann->startStandIn());
        QVERIFY(ann->openWindow(false, {}, true));
        runsAsForAUser(*ann);
        ann->window->quitApplication = [] {};
        ann->window->setGeometry(0, 0, 1280, 760);
        ann->window->show();
        QVERIFY(QTest::qWaitForWindowExposed(ann->window.get(), 10000));
        QVERIFY(ann->shell->webView);
        page = std::make_unique<PageHarness>();
        QVERIFY(page->attach(*ann->shell->webView));
        QVERIFY(ann->connectAs(QStringLiteral("ann")));

        bob = std::make_unique<ShellRig>();
        QVERIFY(bob->join(*ann, false, {}, true));
        runsAsForAUser(*bob);
        bob->window->quitApplication = [] {};
        bob->window->setGeometry(1300, 0, 600, 700);
        bob->window->show();
        QVERIFY(QTest::qWaitForWindowExposed(bob->window.get(), 10000));
        QVERIFY(bob->connectAs(QStringLiteral("bob")));

        for (ShellRig* rig : {ann.get(), bob.get()}) {
            QVERIFY(rig->waitForChatReady());
            ChatClient* session = rig->window->chatView->chatClient;
            QTRY_VERIFY_WITH_TIMEOUT(session->ready && !session->observing, 10000);
        }
        QVERIFY(page->waitFor(QStringLiteral("!!document.querySelector('.member[data-name=bob]')"), 15000));
    }

    // Each client keeps two chat connections that hear of rooms: the window's observer and the
    // chat view's session. None of the four may be dropped by the news of a new room.
    void roomCreatedOnThePageReachesEveryConnectionOfBothClients()
    {
        LogCapture log;
        std::vector<std::unique_ptr<ConnectionWatch>> watches;
        for (ShellRig* rig : {ann.get(), bob.get()}) {
            watches.push_back(std::make_unique<ConnectionWatch>(rig->window->chatClient));
            watches.push_back(std::make_unique<ConnectionWatch>(rig->window->chatView->chatClient));
        }
        const int accepted = server().connectionsAccepted();

        for (const QString& name : {QStringLiteral("Мастерская"), QStringLiteral("Чердак")}) {
            const qsizetype from = page->mark();
            QVERIFY(page->click(QStringLiteral(".railHead [aria-label='Новая комната']")));
            QVERIFY(page->waitFor(QStringLiteral("document.activeElement && document.activeElement.matches('.newRoom input')")));
            page->type(name);
            page->key(Qt::Key_Return, {}, QStringLiteral("\r"));
            QCOMPARE(page->waitAction(QStringLiteral("createChannel"), from).value("title").toString(), name);

            for (const auto& watch : watches)
                QTRY_VERIFY2_WITH_TIMEOUT(watch->heardRoom(name),
                                          qPrintable(QStringLiteral("an %1 never heard of %2")
                                                         .arg(watch->client->observing ? QStringLiteral("observer")
                                                                                       : QStringLiteral("open session"),
                                                              name)),
                                          10000);
            QVERIFY(page->waitFor(QStringLiteral("[...document.querySelectorAll('li.room .roomName')].some(r => r.textContent === %1)")
                                      .arg(jsString(name))));
            QTRY_VERIFY_WITH_TIMEOUT(listsRoom(bob->window->rooms, name), 10000);
        }

        for (const auto& watch : watches) {
            QVERIFY2(watch->readiness.isEmpty(), qPrintable(watch->client->observing ? QStringLiteral("an observer was dropped")
                                                                                      : QStringLiteral("a session was dropped")));
            QVERIFY(watch->client->ready);
        }
        QCOMPARE(server().connectionsAccepted(), accepted);
        QCOMPARE(log.count(QStringLiteral("Unexpected event")), 0);
        QVERIFY(!page->screenshot(QStringLiteral("stand_in_chat_rooms")).isEmpty());
    }

    void deletingAnothersMessageIsRefusedOnThePage()
    {
        // Bob writes in his widget chat, as he types.
        const QString bobs = QStringLiteral("a word from bob");
        ChatView& bobChat = *bob->window->chatView;
        bobChat.inputEdit->setFocus();
        QTest::keyClicks(bobChat.inputEdit, bobs);
        QTest::keyClick(bobChat.inputEdit, Qt::Key_Return);
        QVERIFY(pageShowsMessage(bobs));
        const qint64 bobsId = storedId(*ann->window->chatView, bobs);
        QVERIFY(bobsId > 0);
        const QString message = QStringLiteral("li.message[data-id='%1']").arg(bobsId);

        // Ann asks to delete it and confirms: the server refuses, and the page says so.
        QVERIFY(confirmDeletion(message));
        QVERIFY(page->waitFor(QStringLiteral("[...document.querySelectorAll('.notices .notice')].some(n => n.textContent.includes(%1))")
                                  .arg(jsString(server().rightsRefusal))));
        QVERIFY(!page->screenshot(QStringLiteral("stand_in_chat_refused")).isEmpty());
        QVERIFY(page->exists(message));
        QVERIFY(ann->window->chatView->store.contains(bobsId));
        QVERIFY(bobChat.store.contains(bobsId));

        // Her own message she deletes: it is gone from both chats.
        const QString hers = QStringLiteral("сообщение анны");
        QVERIFY(page->click(QStringLiteral("textarea.messageField")));
        page->type(hers);
        page->key(Qt::Key_Return, {}, QStringLiteral("\r"));
        QVERIFY(pageShowsMessage(hers));
        QTRY_VERIFY_WITH_TIMEOUT(storedId(bobChat, hers) > 0, 10000);
        const qint64 hersId = storedId(*ann->window->chatView, hers);
        QVERIFY(hersId > 0);
        const QString own = QStringLiteral("li.message[data-id='%1']").arg(hersId);
        QVERIFY(confirmDeletion(own));
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector(%1)").arg(jsString(own))));
        QTRY_VERIFY_WITH_TIMEOUT(!bobChat.store.contains(hersId), 10000);
        QVERIFY(page->exists(message));
        QVERIFY(page->pageErrors().isEmpty());
    }

    void cleanupTestCase()
    {
        page.reset();
        bob.reset();
        ann.reset();
    }
};

QUORLANE_WEB_WINDOW_TEST_MAIN(TestPageStandInChat)
#include "tst_page_stand_in_chat.moc"
