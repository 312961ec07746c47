#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace testsupport {

// Page states as the client publishes them, every key present: a connected user "me" in the room
// "lobby" with `members` other members, `messages` chat messages, `streams` streams of other
// members (the first one watched), plus rooms, devices, settings, update and music.
struct PageFixture
{
    int members = 50;
    int messages = 200;
    int streams = 4;
    bool connected = true;
    bool music = true;
    qint64 firstMessageId = 1000;

    QJsonObject state() const;
};

QJsonObject pageUser(const QString& name, const QString& room, bool streaming = false);
QJsonObject chatMessage(qint64 id, const QString& nickname, const QString& body, qint64 createdAt = 1700000000000);
QJsonObject pageStream(const QString& name, bool watching, bool own = false);

} // namespace testsupport
