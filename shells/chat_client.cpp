/*
 * Records which endpoint is observed; an empty host or port 0 still ends the previous observation
 * but starts none.
 */
#include "shells/chat_client.h"

ChatClient::ChatClient(QObject* parent)
    : QObject(parent)
{
}

void ChatClient::observe(const QString& host, quint16 port, bool historyWanted)
{
    Q_UNUSED(historyWanted);
    close();
    if (host.isEmpty() || port == 0)
        return;
    m_observing = true;
    m_host = host;
    m_port = port;
}

void ChatClient::close()
{
    m_observing = false;
}
