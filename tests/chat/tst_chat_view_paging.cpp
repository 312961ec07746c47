#include "chat_view_fixture.h"

#include "session/udp_wrapper.h"
#include "tests/support/fake_udp_server.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/udp_wrapper_test_access.h"

#include <QElapsedTimer>
#include <QLineEdit>

class TestChatViewPaging : public ChatViewTest
{
    Q_OBJECT

    // Direct feeding: the connection is made to look ready for forward pages without a server.
    void pretendReady()
    {
        f->view->chatClient->ready = true;
        f->view->chatClient->caps.historyForward = true;
    }

    void fill(qint64 first, qint64 last)
    {
        for (qint64 id = first; id <= last; ++id)
            f->view->insert(chatMessage(id));
    }

private slots:
    void walksAHundredThousandMessages()
    {
        f->server.generateHistory(QStringLiteral("lobby"), 100000);
        // Larger pages than a real server's keep the walk short; the store's rules are the same.
        f->server.historyPageSize = 1000;
        QVERIFY(f->openSession());
        ChatView& v = *f->view;
        QCOMPARE(v.store.size(), ChatView::MaxStored);
        QCOMPARE(v.store.lastKey(), 100000);
        QVERIFY(v.latest);
        QVERIFY(v.olderButton->isEnabled());
        QCOMPARE(f->server.countOf("history"), 1);

        int pages = 0;
        while (v.olderButton->isEnabled()) {
            const qint64 oldest = v.store.firstKey();
            v.loadOlder();
            v.loadOlder(); // refused: a page is in flight
            QVERIFY(f->waitPage());
            ++pages;
            QCOMPARE(f->server.countOf("history"), 1 + pages);
            QVERIFY2(f->contiguous(), qPrintable(f->ids()));
            QVERIFY(v.store.firstKey() < oldest);
            QVERIFY(!v.latest);
            QVERIFY(pages <= 100);
        }
        QCOMPARE(v.store.firstKey(), 1);
        QCOMPARE(v.store.size(), ChatView::MaxStored);
        QCOMPARE(pages, 100);

        while (!v.latest) {
            const qint64 newest = v.store.lastKey();
            v.loadNewer();
            v.loadNewer();
            QVERIFY(f->waitPage());
            ++pages;
            QCOMPARE(f->server.countOf("history"), 1 + pages);
            QVERIFY2(f->contiguous(), qPrintable(f->ids()));
            QVERIFY(v.store.lastKey() > newest);
            QVERIFY(v.olderButton->isEnabled());
            QVERIFY(pages <= 200);
        }
        QCOMPARE(v.store.lastKey(), 100000);
        QCOMPARE(v.store.size(), ChatView::MaxStored);
        QCOMPARE(v.lastLive, 100000);

        // At the present, a live message is appended again while the newest one is being read.
        v.setReadingAnchor(100000);
        f->server.postMessage(QStringLiteral("lobby"), QStringLiteral("carol"), QStringLiteral("hi"));
        QVERIFY(testsupport::waitUntil([&] { return v.store.contains(100001); }));
        QVERIFY(f->contiguous());
        QVERIFY(v.latest);
    }

    void scrollBurstsAskForOnePage()
    {
        f->server.generateHistory(QStringLiteral("lobby"), 1000);
        f->server.behaviours["history"].delayMs = 150;
        ChatView& v = *f->view;
        v.resize(500, 400);
        v.show();
        QVERIFY(QTest::qWaitForWindowExposed(&v));
        QVERIFY(f->openSession());
        QScrollBar* bar = v.messageView->verticalScrollBar();
        QVERIFY(bar->maximum() > 10);

        // Up to the top, many times over, while the first older page is on its way.
        for (int round = 0; round < 6; ++round) {
            for (int i = 0; i < 20; ++i) {
                bar->setValue(5);
                bar->setValue(0);
            }
            QVERIFY(f->waitPage());
            QCOMPARE(f->server.countOf("history") - round, 2);
            QVERIFY(f->contiguous());
            QCoreApplication::processEvents();
        }
        QVERIFY(!v.latest);
        const int asked = f->server.countOf("history");

        // Down to the bottom while browsing: one newer page.
        for (int i = 0; i < 20; ++i) {
            bar->setValue(bar->maximum() - 1);
            bar->setValue(bar->maximum());
        }
        QVERIFY(f->waitPage());
        QCOMPARE(f->server.countOf("history"), asked + 1);
        QVERIFY(f->server.lastOf("history").contains("after_id"));
        QVERIFY(f->contiguous());
    }

    void pageFlags_data()
    {
        QTest::addColumn<QList<qint64>>("storeBefore"); // first, last (empty: none)
        QTest::addColumn<bool>("latestBefore");
        QTest::addColumn<bool>("olderBefore");
        QTest::addColumn<int>("kind"); // 0 older, 1 forward, 2 latest
        QTest::addColumn<QList<qint64>>("page");
        QTest::addColumn<bool>("more");
        QTest::addColumn<QList<qint64>>("storeAfter");
        QTest::addColumn<bool>("latestAfter");
        QTest::addColumn<bool>("olderAfter");

        using L = QList<qint64>;
        QTest::newRow("older page without more") << L{151, 200} << true << true << 0 << L{101, 150} << false << L{101, 200} << true << false;
        QTest::newRow("older page with more") << L{151, 200} << true << false << 0 << L{101, 150} << true << L{101, 200} << true << true;
        QTest::newRow("older page beyond 200 drops the newest")
            << L{101, 250} << true << true << 0 << L{1, 100} << false << L{1, 200} << false << false;
        QTest::newRow("forward page without more is the present")
            << L{1, 200} << false << true << 1 << L{201, 250} << false << L{51, 250} << true << true;
        QTest::newRow("forward page with more stays browsing")
            << L{1, 150} << false << false << 1 << L{151, 160} << true << L{1, 160} << false << false;
        QTest::newRow("forward page leaves older alone")
            << L{101, 150} << false << true << 1 << L{151, 160} << false << L{101, 160} << true << true;
        QTest::newRow("newer page drops the oldest and offers older")
            << L{1, 200} << false << false << 1 << L{201, 220} << true << L{21, 220} << false << true;
        QTest::newRow("latest page into an empty store") << L{} << true << false << 2 << L{51, 100} << true << L{51, 100} << true << true;
        QTest::newRow("latest page merged while at the present")
            << L{1, 50} << true << false << 2 << L{40, 60} << false << L{1, 60} << true << false;
        QTest::newRow("latest page ignored while browsing")
            << L{1, 50} << false << true << 2 << L{100, 150} << false << L{1, 50} << false << true;
    }

    void pageFlags()
    {
        QFETCH(QList<qint64>, storeBefore);
        QFETCH(bool, latestBefore);
        QFETCH(bool, olderBefore);
        QFETCH(int, kind);
        QFETCH(QList<qint64>, page);
        QFETCH(bool, more);
        QFETCH(QList<qint64>, storeAfter);
        QFETCH(bool, latestAfter);
        QFETCH(bool, olderAfter);

        ChatView& v = *f->view;
        if (!storeBefore.isEmpty())
            fill(storeBefore.at(0), storeBefore.at(1));
        v.latest = latestBefore;
        v.olderButton->setEnabled(olderBefore);
        v.scrollToBottom = false;
        v.render();
        const quint64 epoch = v.chatEpoch;

        QJsonArray rows = chatRows(page.at(0), page.at(1));
        // A repeated id is replaced by the page's copy.
        rows.replace(0, chatMessage(page.at(0), QStringLiteral("edited")));
        v.chatClient->historyRequestForward = kind == 1;
        v.receiveHistory(rows, more, kind == 2);

        QCOMPARE(v.store.firstKey(), storeAfter.at(0));
        QCOMPARE(v.store.lastKey(), storeAfter.at(1));
        QVERIFY(f->contiguous());
        QCOMPARE(v.latest, latestAfter);
        QCOMPARE(v.olderButton->isEnabled(), olderAfter);
        QCOMPARE(v.chatEpoch, epoch);
        const bool ignored = storeAfter == storeBefore;
        if (!ignored && v.store.contains(page.at(0)))
            QCOMPARE(v.store.value(page.at(0)).value("body").toString(), QStringLiteral("edited"));
        if (!ignored)
            QCOMPARE(v.lastLive, v.store.lastKey());
        QVERIFY(!v.scrollToBottom);
        QVERIFY(!v.historyPrepended);
    }

    void mergedLatestPageKeepsThePlace()
    {
        ChatView& v = *f->view;
        v.resize(500, 300);
        v.show();
        QVERIFY(QTest::qWaitForWindowExposed(&v));
        v.receiveHistory(chatRows(1, 60), false, true);
        QScrollBar* bar = v.messageView->verticalScrollBar();
        QVERIFY(bar->maximum() > 100);
        QCOMPARE(bar->value(), bar->maximum()); // a latest page into an empty store ends at the bottom
        bar->setValue(40);
        v.receiveHistory(chatRows(50, 70), false, true);
        QCOMPARE(v.store.lastKey(), 70);
        QCOMPARE(bar->value(), 40);
        // Live messages while reading further up do not pull the view down either.
        v.receiveMessage(chatMessage(71));
        QCOMPARE(bar->value(), 40);
    }

    void badRowsAreDropped()
    {
        ChatView& v = *f->view;
        QJsonObject numberId = chatMessage(1);
        numberId.insert("id", 7);
        QJsonObject numberBody = chatMessage(2);
        numberBody.insert("body", 5);
        QJsonObject noBody = chatMessage(3);
        noBody.remove("body");
        const QJsonArray rows{chatMessage(0), chatMessage(-4), numberId, numberBody, noBody, chatMessage(5, QString(4000, 'x')),
                              chatMessage(6, QString(2000, QChar(0x0436))), chatMessage(7, QString(2001, QChar(0x0436))),
                              chatMessage(8, QStringLiteral("12abc")), QJsonValue(QStringLiteral("row")), chatMessage(9)};
        QJsonObject textId = chatMessage(10);
        textId.insert("id", "10x");
        QJsonArray all = rows;
        all.append(textId);
        v.receiveHistory(all, false, true);
        QCOMPARE(f->ids(), QStringLiteral("5,6,8,9"));
        for (const QJsonValue& row : all)
            v.receiveMessage(row.toObject());
        QCOMPARE(v.lastLive, 9);
    }

    void liveMessageIntoAFullStore_data()
    {
        QTest::addColumn<qint64>("anchor");
        QTest::addColumn<bool>("stored");
        QTest::newRow("no reading anchor") << qint64(0) << false;
        QTest::newRow("anchor at the oldest") << qint64(1) << false;
        QTest::newRow("anchor above the oldest") << qint64(2) << true;
    }

    void liveMessageIntoAFullStore()
    {
        QFETCH(qint64, anchor);
        QFETCH(bool, stored);
        ChatView& v = *f->view;
        v.receiveHistory(chatRows(1, 200), true, true);
        QCOMPARE(v.lastLive, 200);
        v.setReadingAnchor(anchor);
        QCOMPARE(v.readingAnchor, anchor);
        v.receiveMessage(chatMessage(201));
        QCOMPARE(v.firstUnread, 201);
        QCOMPARE(v.lastLive, 201);
        QVERIFY(!v.unreadButton->isHidden());
        QCOMPARE(v.store.contains(201), stored);
        QCOMPARE(v.latest, stored);
        QCOMPARE(v.store.size(), ChatView::MaxStored);
        QCOMPARE(v.store.firstKey(), stored ? 2 : 1);
        // The next live message only moves the marker when the store no longer reaches the present.
        v.receiveMessage(chatMessage(202));
        QCOMPARE(v.firstUnread, 201);
        QCOMPARE(v.lastLive, 202);
    }

    void readingAnchorAndReadMark()
    {
        ChatView& v = *f->view;
        v.receiveHistory(chatRows(10, 20), false, true);
        v.setReadingAnchor(15);
        v.setReadingAnchor(99);
        v.setReadingAnchor(0);
        QCOMPARE(v.readingAnchor, 15);
        v.receiveMessage(chatMessage(21));
        v.receiveMessage(chatMessage(22));
        QCOMPARE(v.firstUnread, 21);
        v.markChatRead(21);
        QCOMPARE(v.firstUnread, 21);
        QVERIFY(!v.unreadButton->isHidden());
        v.markChatRead(22);
        QCOMPARE(v.firstUnread, 0);
        QVERIFY(v.unreadButton->isHidden());
    }

    void removals()
    {
        ChatView& v = *f->view;
        QJsonArray rows = chatRows(1, 6);
        QJsonObject reply2 = chatMessage(7);
        reply2.insert("reply", QJsonObject{{"id", "2"}, {"nickname", "bob"}, {"body", "message 2"}});
        QJsonObject replyGone = chatMessage(8);
        replyGone.insert("reply", QJsonObject{{"id", "100"}, {"body", "old"}});
        rows.append(reply2);
        rows.append(replyGone);
        v.receiveHistory(rows, false, true);
        v.receiveMessage(chatMessage(9));
        v.receiveMessage(chatMessage(10));
        QCOMPARE(v.firstUnread, 9);
        v.setReadingAnchor(4);
        const QString before = v.renderSignature;

        emit v.chatClient->messagesRemoved(QJsonArray{"9", "4", "0", "-2", "x"});
        QCOMPARE(v.firstUnread, 10);
        QCOMPARE(v.readingAnchor, 5);
        QVERIFY(!v.store.contains(4) && !v.store.contains(9));
        QVERIFY(v.renderSignature != before);

        // A reply to a message that is not stored is marked too.
        const int revision = v.messageView->document()->revision();
        emit v.chatClient->messagesRemoved(QJsonArray{"100", "2"});
        QCOMPARE(v.store.value(8).value("reply").toObject(), (QJsonObject{{"id", "100"}, {"deleted", true}}));
        QCOMPARE(v.store.value(7).value("reply").toObject(), (QJsonObject{{"id", "2"}, {"deleted", true}}));
        QVERIFY(v.messageView->document()->revision() != revision);

        emit v.chatClient->messagesRemoved(QJsonArray{"10"});
        QCOMPARE(v.firstUnread, 0);
        QVERIFY(v.unreadButton->isHidden());
        v.setReadingAnchor(8);
        emit v.chatClient->messagesRemoved(QJsonArray{"8"});
        QCOMPARE(v.readingAnchor, 7); // none above: the newest
        emit v.chatClient->messagesRemoved(QJsonArray{"1", "3", "5", "6", "7"});
        QCOMPARE(v.readingAnchor, 0);
        QVERIFY(v.store.isEmpty());

        // Nothing removed, nothing redrawn.
        const int quiet = v.messageView->document()->revision();
        emit v.chatClient->messagesRemoved(QJsonArray{"42"});
        emit v.chatClient->messagesRemoved(QJsonArray{});
        QCOMPARE(v.messageView->document()->revision(), quiet);
    }

    void unreadJump_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<qint64>("firstUnread");
        QTest::addColumn<qint64>("pendingUnread");
        QTest::addColumn<qint64>("scrollTarget");
        QTest::addColumn<QString>("sent"); // history request sent, if any
        QTest::newRow("stored") << "stored" << qint64(0) << qint64(0) << qint64(15) << "";
        QTest::newRow("not stored") << "not stored" << qint64(0) << qint64(30) << qint64(0) << "after_id 29";
        QTest::newRow("page in flight") << "in flight" << qint64(15) << qint64(0) << qint64(0) << "";
        QTest::newRow("no forward pages") << "no forward" << qint64(30) << qint64(0) << qint64(0) << "";
        QTest::newRow("no marker") << "no marker" << qint64(0) << qint64(0) << qint64(0) << "";
    }

    void unreadJump()
    {
        QFETCH(QString, situation);
        QFETCH(qint64, firstUnread);
        QFETCH(qint64, pendingUnread);
        QFETCH(qint64, scrollTarget);
        QFETCH(QString, sent);
        ChatView& v = *f->view;
        pretendReady();
        v.receiveHistory(chatRows(10, 20), false, true);
        v.firstUnread = situation == "stored" || situation == "in flight" ? 15 : situation == "no marker" ? 0 : 30;
        v.unreadButton->setVisible(v.firstUnread != 0);
        if (situation == "in flight")
            v.chatClient->historyRequestId = QStringLiteral("outstanding");
        if (situation == "no forward")
            v.chatClient->caps.historyForward = false;
        const quint64 serial = v.scrollSerial;
        v.openUnread();
        QCOMPARE(v.firstUnread, firstUnread);
        QCOMPARE(v.pendingUnread, pendingUnread);
        QCOMPARE(v.scrollTarget, scrollTarget);
        QCOMPARE(v.scrollSerial, serial + (scrollTarget ? 1 : 0));
        QCOMPARE(v.unreadButton->isHidden(), firstUnread == 0);
        QCOMPARE(!v.chatClient->historyRequestId.isEmpty() && situation != "in flight", !sent.isEmpty());
        QCOMPARE(v.chatClient->historyRequestForward, !sent.isEmpty());
    }

    void unreadPageArrives_data()
    {
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("target");
        QTest::newRow("marker on the page") << qint64(30) << qint64(30);
        QTest::newRow("marker removed, next one") << qint64(31) << qint64(31);
        QTest::newRow("marker gone") << qint64(0) << qint64(0);
    }

    void unreadPageArrives()
    {
        QFETCH(qint64, first);
        QFETCH(qint64, target);
        ChatView& v = *f->view;
        pretendReady();
        v.receiveHistory(chatRows(10, 20), false, true);
        v.latest = false;
        v.firstUnread = 30;
        v.openUnread();
        QCOMPARE(v.pendingUnread, 30);
        const quint64 serial = v.scrollSerial;
        v.chatClient->historyRequestId.clear();
        v.receiveHistory(first ? chatRows(first, 40) : QJsonArray{}, false, false);
        QCOMPARE(v.pendingUnread, 0);
        QCOMPARE(v.scrollSerial, serial + 1);
        QCOMPARE(v.scrollTarget, target);
        QVERIFY(v.olderButton->isEnabled());
        QVERIFY(v.latest);
        if (first)
            QCOMPARE(v.store.firstKey(), first);
        else
            QCOMPARE(v.statusLine->text(), QStringLiteral("Непрочитанные сообщения больше не доступны"));
    }

    void lostPageRestoresTheMarker_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<qint64>("newerUnread");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("connection lost") << "lost" << qint64(0) << qint64(30);
        QTest::newRow("connection lost, newer marker") << "lost" << qint64(35) << qint64(30);
        QTest::newRow("connection lost, older marker") << "lost" << qint64(25) << qint64(25);
        QTest::newRow("page refused") << "error" << qint64(0) << qint64(30);
    }

    void lostPageRestoresTheMarker()
    {
        QFETCH(QString, how);
        QFETCH(qint64, newerUnread);
        QFETCH(qint64, expected);
        ChatView& v = *f->view;
        pretendReady();
        v.receiveHistory(chatRows(10, 20), false, true);
        v.firstUnread = 30;
        v.openUnread();
        v.jumpPending = true;
        QCOMPARE(v.pendingUnread, 30);
        v.firstUnread = newerUnread;
        if (how == "lost") {
            v.chatClient->historyRequestId.clear();
            emit v.chatClient->readyChanged(false);
        } else {
            emit v.chatClient->error(QStringLiteral("still waiting")); // the page is still in flight: nothing
            QCOMPARE(v.pendingUnread, 30);
            v.chatClient->historyRequestId.clear();
            emit v.chatClient->error(QStringLiteral("История не получена; повторите запрос."));
        }
        QCOMPARE(v.firstUnread, expected);
        QCOMPARE(v.pendingUnread, 0);
        QVERIFY(!v.jumpPending);
        QVERIFY(!v.unreadButton->isHidden());
    }

    void jumpToTheLatest()
    {
        f->server.generateHistory(QStringLiteral("lobby"), 600);
        QVERIFY(f->openSession());
        ChatView& v = *f->view;
        for (int i = 0; i < 6; ++i) {
            v.loadOlder();
            QVERIFY(f->waitPage());
        }
        QCOMPARE(v.store.firstKey(), 251);
        QVERIFY(!v.latest);
        const quint64 epoch = v.chatEpoch;
        v.jumpToLatest();
        QVERIFY(v.jumpPending);
        QVERIFY(f->waitPage());
        QVERIFY(!v.jumpPending);
        QCOMPARE(v.chatEpoch, epoch + 1);
        // The old store went first: nothing of it is merged into the latest page.
        QCOMPARE(v.store.firstKey(), 551);
        QCOMPARE(v.store.lastKey(), 600);
        QVERIFY(v.latest);
        QScrollBar* bar = v.messageView->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(v.messageView->textCursor().position(), v.messageView->document()->characterCount() - 1);
    }

    void roomSwitch()
    {
        ChatView& v = *f->view;
        v.inputEdit->setText(QStringLiteral("draft"));
        v.receiveHistory(chatRows(1, 5), false, true);
        const quint64 epoch = v.chatEpoch;
        v.setRoom(QStringLiteral("den"), QStringLiteral("<b>Берлога</b>"));
        QCOMPARE(v.inputEdit->text(), QString());
        QCOMPARE(v.titleLabel->text(), QStringLiteral("#  <b>Берлога</b>"));
        QCOMPARE(v.titleLabel->textFormat(), Qt::PlainText);
        QCOMPARE(v.inputEdit->placeholderText(), QStringLiteral("Написать в #<b>Берлога</b>"));
        QCOMPARE(v.emptyLabel->text(), QStringLiteral("Добро пожаловать в #<b>Берлога</b>!"));
        QCOMPARE(v.emptyLabel->textFormat(), Qt::PlainText);
        QVERIFY(v.store.isEmpty());
        QCOMPARE(v.chatEpoch, epoch + 1);
        QCOMPARE(v.chatClient->room, QStringLiteral("den"));
        QCOMPARE(v.previewClient->room, QStringLiteral("den"));
        QVERIFY(!v.emptyLabel->isHidden());
        QVERIFY(v.messageView->isHidden());
    }

    void observesWithHistoryUntilASessionOpens()
    {
        f->server.generateHistory(QStringLiteral("lobby"), 30);
        ChatView& v = *f->view;
        QCOMPARE(v.statusLine->text(), QStringLiteral("Чат отключён"));
        v.observe(f->server.host(), f->server.port());
        QVERIFY(testsupport::waitUntil([&] { return v.store.size() == 30; }));
        QVERIFY(v.chatClient->observing);
        QCOMPARE(v.statusLine->text(), QStringLiteral("История чата · подключитесь, чтобы написать"));
        QVERIFY(!v.inputEdit->isEnabled() && !v.sendButton->isEnabled() && !v.attachButton->isEnabled());
        QVERIFY(v.latestButton->isEnabled());
        QVERIFY(!v.previewClient->active);

        QVERIFY(f->openSession());
        QCOMPARE(v.statusLine->text(), QStringLiteral("Чат подключён"));
        QVERIFY(v.inputEdit->isEnabled() && v.sendButton->isEnabled() && v.attachButton->isEnabled());
        QCOMPARE(v.previewClient->caps.fileChunkBytes, 16384);
        const auto auths = f->server.receivedOfType(QStringLiteral("auth"));
        QStringList channels;
        for (const auto& auth : auths)
            channels << auth.message.value("channel").toString();
        channels.sort();
        QCOMPARE(channels, (QStringList{"chat", "media"}));

        // The session ends: back to observing with history.
        v.closeSession();
        QVERIFY(!v.previewClient->active);
        QVERIFY(testsupport::waitUntil([&] { return v.chatClient->observing && v.store.size() == 30; }));
    }

    void reconnectChecksTheStoredIds()
    {
        f->server.generateHistory(QStringLiteral("lobby"), 10);
        QVERIFY(f->openSession());
        ChatView& v = *f->view;
        f->server.messagesOf(QStringLiteral("lobby")).remove(3);
        f->server.messagesOf(QStringLiteral("lobby")).remove(7);
        f->server.dropAll();
        QVERIFY(testsupport::waitUntil([&] { return !v.chatClient->ready; }));
        QCOMPARE(v.statusLine->text(), QStringLiteral("Чат отключён"));
        QCOMPARE(v.store.size(), 10); // the store is kept
        QVERIFY(testsupport::waitUntil([&] { return v.chatClient->ready; }, 10000));
        QVERIFY(testsupport::waitUntil([&] { return !v.store.contains(3) && !v.store.contains(7); }));
        const QJsonArray checked = f->server.lastOf(QStringLiteral("messages_check")).value("ids").toArray();
        QCOMPARE(checked.first().toString(), QStringLiteral("1"));
        QCOMPARE(checked.size(), 10);
    }

    void liveMessagesFromASecondClient()
    {
        f->server.generateHistory(QStringLiteral("lobby"), 5);
        ChatView& v = *f->view;
        v.show();
        QVERIFY(QTest::qWaitForWindowExposed(&v));
        QVERIFY(f->openSession());
        ChatClient other;
        other.open(f->server.host(), f->server.port(), QStringLiteral("session-2"));
        QVERIFY(testsupport::waitUntil([&] { return other.ready; }));
        QVERIFY(!other.sendMessage(QStringLiteral("привет https://a.example/x"), 0).isEmpty());
        QVERIFY(testsupport::waitUntil([&] { return v.store.contains(6); }));
        QCOMPARE(v.store.value(6).value("body").toString(), QStringLiteral("привет https://a.example/x"));
        // It arrived in view of the panel on screen: nothing new to go to.
        QCOMPARE(v.firstUnread, 0);
        QCOMPARE(v.lastLive, 6);
        QVERIFY(v.unreadButton->isHidden());
        QVERIFY(v.messageView->document()->toPlainText().contains(QStringLiteral("привет https://a.example/x")));

        // Our own message comes back acknowledged and is stored once.
        v.inputEdit->setText(QStringLiteral("ответ"));
        QTest::keyClick(v.inputEdit, Qt::Key_Return);
        QCOMPARE(v.inputEdit->text(), QString());
        QVERIFY(testsupport::waitUntil([&] { return v.store.contains(7); }));
        QCOMPARE(v.statusLine->text(), QStringLiteral("Доставлено"));
        QCOMPARE(v.store.size(), 7);
        QVERIFY(v.unreadButton->isHidden()); // one's own message is nothing new either
    }

    void deliveryStatesAndRefusedSends()
    {
        ChatView& v = *f->view;
        // Not connected: the text stays for another try.
        v.inputEdit->setText(QStringLiteral("draft"));
        v.sendButton->setEnabled(true);
        v.sendButton->click();
        QCOMPARE(v.inputEdit->text(), QStringLiteral("draft"));

        QVERIFY(f->openSession());
        f->server.behaviours["send"].refuse = true;
        v.inputEdit->setText(QStringLiteral("refused"));
        v.sendButton->click();
        QCOMPARE(v.inputEdit->text(), QString());
        QVERIFY(testsupport::waitUntil([&] { return v.inputEdit->text() == QStringLiteral("refused"); }));
        QCOMPARE(v.statusLine->text(), f->server.refusalReason);
        QVERIFY(f->statusTexts.contains(f->server.refusalReason));

        // A returned body does not overwrite what the user typed since.
        f->server.behaviours["send"].refuse = false;
        f->server.behaviours["send"].silent = true;
        v.sendButton->click();
        v.inputEdit->setText(QStringLiteral("typed meanwhile"));
        v.chatClient->close();
        QCOMPARE(v.inputEdit->text(), QStringLiteral("typed meanwhile"));
        QCOMPARE(v.statusLine->text(), QStringLiteral("Чат отключён"));
        QVERIFY(f->transferStates.isEmpty());
    }

    void sessionFromTheDatagramServersApproval()
    {
        f->server.generateHistory(QStringLiteral("lobby"), 3);
        testsupport::FakeUdpServer udp;
        QVERIFY(udp.start());
        udp.chatPort = f->server.port();
        qint64 clock = 1000;
        Udp_Wrapper wrapper(nullptr, [&] { return clock; });
        UdpWrapperTestAccess::stopTick(wrapper);
        wrapper.SetServer(udp.address(), udp.port());
        ChatView& v = *f->view;
        connect(&wrapper, &Udp_Wrapper::ChatSession, &v, &ChatView::open);
        wrapper.ConnectToServer(QStringLiteral("alice"));
        QVERIFY(testsupport::waitUntil([&] { return v.chatClient->ready && v.previewClient->ready && v.store.size() == 3; }, 10000));
        const QString session = UdpWrapperTestAccess::state(wrapper).session;
        QVERIFY(!session.isEmpty());
        for (const auto& auth : f->server.receivedOfType(QStringLiteral("auth")))
            QCOMPARE(auth.message.value("session").toString(), session);
        QCOMPARE(v.chatClient->host, udp.address().toString());
        QVERIFY(!v.chatClient->observing);
    }

    void openRestartsTheServerClock()
    {
        ChatView& v = *f->view;
        emit v.chatClient->serverTime(1700000000000);
        QCOMPARE(v.serverTime, 1700000000000);
        f->server.serverTimeMs = -1; // no server time on the wire
        f->server.generateHistory(QStringLiteral("lobby"), 3);
        for (QJsonObject& message : f->server.messagesOf(QStringLiteral("lobby")))
            message.insert("created_at", 0);
        QVERIFY(f->openSession());
        QCOMPARE(v.serverTime, 0);
        QCOMPARE(v.store.size(), 3);
        v.render();
        QCOMPARE(v.store.size(), 3);
        emit v.chatClient->serverTime(0);
        emit v.chatClient->serverTime(-5);
        v.render();
        QCOMPARE(v.store.size(), 3);
        emit v.chatClient->serverTime(1700000000000);
        v.render();
        QVERIFY(v.store.isEmpty());
    }
};

QUORLANE_GUI_TEST_MAIN(TestChatViewPaging)
#include "tst_chat_view_paging.moc"
