/*
 * Holds a room name and the observed endpoint as plain state; closing only clears the observing
 * flag, so the last host and port stay readable.
 */
#pragma once

#include <QObject>
#include <QString>

class ChatClient : public QObject
{
    Q_OBJECT

public:
    explicit ChatClient(QObject* parent = nullptr);

    // Written by the owners before they open a connection.
    QString room = QStringLiteral("lobby");

    void observe(const QString& host, quint16 port, bool historyWanted);
    void close();

    bool observing() const { return m_observing; }
    QString host() const { return m_host; }
    quint16 port() const { return m_port; }

private:
    bool m_observing = false;
    QString m_host;
    quint16 m_port = 0;
};
