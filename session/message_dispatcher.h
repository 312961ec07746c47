#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

// Turns one datagram into a JSON object and runs the handler registered for its "type".
// Malformed datagrams and unknown types end here with one log line; nothing is answered. Lives
// on the network thread with the protocol object that owns it.
class Message_Dispatcher : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(const QJsonObject&)>;

    explicit Message_Dispatcher(QObject* parent = nullptr);

    void RegisterHandler(const QString& type, Handler handler);
    // The handler runs synchronously and may close or rebind the transport that delivered data.
    void Process(const QByteArray& data);

    QHash<QString, Handler> handlers;
};
