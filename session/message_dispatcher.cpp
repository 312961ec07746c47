/*
 * Narrows each datagram step by step, from bytes to JSON, to an object, to its type and to a
 * handler, and drops it with a log line at the first step that fails. The handlers sit in one hash
 * filled by RegisterHandler. It is read without a lock, so registering and processing must not
 * overlap on different threads.
 */
#include "session/message_dispatcher.h"

#include "app/logger.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QtDebug>

#include <exception>

namespace {

void logProcessError(const QString& text)
{
    logMethodLine(QStringLiteral("void Message_Dispatcher::Process(const QByteArray&)"), text, LogError,
                  LogDash::Hyphen);
}

} // namespace

Message_Dispatcher::Message_Dispatcher(QObject* parent) : QObject(parent) {}

void Message_Dispatcher::RegisterHandler(const QString& type, Handler handler)
{
    if (type.isEmpty()) {
        qWarning() << "MessageDispatcher: Attempted to register handler with empty type";
        return;
    }
    if (!handler) {
        qWarning().noquote() << "MessageDispatcher: Attempted to register null handler for type:" << type;
        return;
    }
    // A second registration for the same type replaces the first.
    handlers.insert(type, std::move(handler));
}

void Message_Dispatcher::Process(const QByteArray& data)
{
    if (data.isEmpty()) {
        logProcessError(QStringLiteral("MessageDispatcher: Empty raw data received"));
        return;
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        logProcessError(QStringLiteral("JSON parse error"));
        return;
    }
    if (!document.isObject()) {
        logProcessError(QStringLiteral("JSON document is not an object"));
        return;
    }

    const QJsonObject message = document.object();
    const auto typeValue = message.constFind(QLatin1String("type"));
    if (typeValue == message.constEnd()) {
        logProcessError(QStringLiteral("JSON object missing 'type' field"));
        return;
    }
    // toString gives an empty string for a value that is not a string, so {"type": 5} is dropped
    // by the check below.
    const QString type = typeValue->toString();
    if (type.isEmpty()) {
        logProcessError(QStringLiteral("JSON 'type' field is empty"));
        return;
    }

    const auto handler = handlers.constFind(type);
    if (handler == handlers.constEnd()) {
        logProcessError(QStringLiteral("Unknown message type"));
        return;
    }

    // Qt does not support exceptions leaving an event handler, so whatever a handler throws ends
    // here. The stored function runs in place through the iterator, so a handler must not add or
    // remove entries of handlers while it runs.
    try {
        (*handler)(message);
    } catch (const std::exception& e) {
        logProcessError(QStringLiteral("Error from handler for type: ") + type + QStringLiteral("Error: ") +
                        QString::fromUtf8(e.what()));
    } catch (...) {
        logProcessError(QStringLiteral("Unknown exception"));
    }
}
