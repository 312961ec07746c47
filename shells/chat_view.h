/*
 * Declares a widget that ties one room and its download paths to a single chat client, which is
 * created with the view and deleted with it.
 */
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QWidget>

class ChatClient;

class ChatView : public QWidget
{
    Q_OBJECT

public:
    explicit ChatView(QWidget* parent = nullptr);

    void setRoom(const QString& id, const QString& name);
    void observe(const QString& host, quint16 port);
    // Merges attachment id -> local path pairs; values that are not strings count as empty paths.
    void setDownloadLocations(const QJsonObject& locations);

    QString roomId() const { return m_roomId; }
    QString roomName() const { return m_roomName; }
    // The view keeps ownership; the pointer is valid only while the view lives.
    ChatClient* client() const { return m_client; }

    QHash<QString, QString> downloadLocations;
    // Starts as the downloads folder beside the executable.
    QString downloadDirectory;
    QHash<QString, QString> aliases;

public slots:
    void closeSession();

signals:
    void downloadLocationsChanged();

private:
    ChatClient* m_client;
    QString m_roomId;
    QString m_roomName;
};
