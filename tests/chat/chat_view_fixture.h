#pragma once

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/temp_folders.h"

#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTest>

#include <memory>

// A chat view on a hand-driven server clock, talking to the fake chat server over loopback, with
// its downloads folder in a temporary folder. Its clients keep their own clock and timers.
struct ChatViewFixture
{
    qint64 now = 5000000;
    testsupport::FakeChatServer server;
    testsupport::TemporaryFolder folder;
    std::unique_ptr<ChatView> view;
    QHash<quint16, int> handled; // JSON lines handled by the chat connection, by its local port
    QStringList statusTexts;     // every text the status line showed, in order
    QList<QJsonObject> transferStates; // the state after every transferStateChanged

    bool start()
    {
        if (!server.start())
            return false;
        view = std::make_unique<ChatView>(nullptr, [this] { return now; });
        view->downloadsDir = folder.filePath(QStringLiteral("downloads"));
        ChatView* v = view.get();
        QObject::connect(v->chatClient, &ChatClient::serverTime, v, [this, v] { ++handled[v->chatClient->socket.localPort()]; });
        QObject::connect(v->chatClient, &ChatClient::error, v, [this](const QString& text) { statusTexts << text; });
        QObject::connect(v, &ChatView::transferStateChanged, v, [this, v] { transferStates << v->transferState; });
        return true;
    }

    // Every JSON line the server wrote to the chat connection has been handled.
    bool settle(int timeoutMs = 10000)
    {
        return testsupport::waitUntil(
            [&] {
                const quint16 port = view->chatClient->socket.localPort();
                const int connection = server.connectionByPeerPort(port);
                return server.idle() && connection != 0 && handled.value(port) >= server.objectLinesWritten(connection) &&
                       view->chatClient->historyRequestId.isEmpty();
            },
            timeoutMs);
    }

    // A session on both connections, with the latest page in the store.
    bool openSession(const QString& session = QStringLiteral("session-1"))
    {
        view->open(server.host(), server.port(), session);
        return testsupport::waitUntil([&] { return view->chatClient->ready && view->previewClient->ready; }, 10000) && settle();
    }

    // The page that answers the request in flight has been taken in.
    bool waitPage(int timeoutMs = 10000)
    {
        return testsupport::waitUntil([&] { return view->chatClient->historyRequestId.isEmpty(); }, timeoutMs);
    }

    // Ids of the store, ascending, as one text ("1,2,3").
    QString ids() const
    {
        QStringList out;
        for (auto it = view->store.keyBegin(); it != view->store.keyEnd(); ++it)
            out << QString::number(*it);
        return out.join(QLatin1Char(','));
    }

    // The store holds a contiguous run of ids of at most 200 messages.
    bool contiguous() const
    {
        const auto& s = view->store;
        return s.size() <= ChatView::MaxStored && (s.isEmpty() || s.lastKey() - s.firstKey() + 1 == s.size());
    }
};

// Messages as the server sends them.
inline QJsonObject chatMessage(qint64 id, const QString& body = {}, const QString& nickname = QStringLiteral("bob"),
                               qint64 createdAt = 1700000000000)
{
    return {{"id", QString::number(id)},
            {"nickname", nickname},
            {"body", body.isNull() ? QStringLiteral("message %1").arg(id) : body},
            {"created_at", createdAt}};
}

inline QJsonArray chatRows(qint64 first, qint64 last)
{
    QJsonArray rows;
    for (qint64 id = first; id <= last; ++id)
        rows.append(chatMessage(id));
    return rows;
}

// Base of the chat view test classes: a fresh, started fixture for every test function.
class ChatViewTest : public QObject
{
    Q_OBJECT

protected:
    std::unique_ptr<ChatViewFixture> f;
    virtual void prepare() {}

private slots:
    void init()
    {
        f = std::make_unique<ChatViewFixture>();
        QVERIFY(f->start());
        prepare();
    }
    void cleanup() { f.reset(); }
};
