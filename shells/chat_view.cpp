/*
 * Passes room and session calls on to a chat client that the view owns as its child, and collects
 * download paths.
 */
#include "shells/chat_view.h"

#include "chat/chat_client.h"

#include <QCoreApplication>

ChatView::ChatView(QWidget* parent)
    : QWidget(parent)
    , downloadDirectory(QCoreApplication::applicationDirPath() + QStringLiteral("/downloads"))
    , m_client(new ChatClient(this))
{
}

void ChatView::setRoom(const QString& id, const QString& name)
{
    m_roomId = id;
    m_roomName = name;
    m_client->room = id;
}

void ChatView::observe(const QString& host, quint16 port)
{
    m_client->observe(host, port, true);
}

void ChatView::setDownloadLocations(const QJsonObject& locations)
{
    // A known id gets its new path, and ids missing from the argument keep theirs.
    for (auto it = locations.begin(); it != locations.end(); ++it)
        downloadLocations.insert(it.key(), it.value().toString());
}

void ChatView::closeSession()
{
    m_client->close();
}
