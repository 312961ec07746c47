// Bytes from the chat server, fed through a chat client's line reader, dispatcher and transfer,
// in every mode, while a transfer, a history page, a media read, a message, a profile
// registration and an activity-log request are outstanding. The first byte picks the mode (low
// two bits: observe mode with history, a chat connection downloading, a media connection
// downloading, a chat connection uploading) and the chunk size and window; the rest is split at
// 0x1E into pieces fed one after another, with the clock moved, the tick run and deferred steps
// let through between them. Placeholders stand for the ids the client waits for, which are
// random: "$H" history, "$T" transfer request, "$F" the transfer's file, "$M" media read,
// "$R" roster, "$P" profile registration, "$C" activity log, "$Q" a pending message.

#include "chat/chat_client.h"
#include "tests/fuzz/fuzz_application.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {

qint64 fakeNow = 1000000;

QByteArray line(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

const QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    static const bool written = [] {
        QFile file(dir.filePath(QStringLiteral("upload.bin")));
        return file.open(QIODevice::WriteOnly) && file.write(QByteArray(40000, 'u')) == 40000;
    }();
    Q_UNUSED(written);
    return dir;
}

void prepare(ChatClient& client, int mode, int transfer)
{
    static const qint64 chunks[] = {16384, 16384, 131072, 524288};
    static const int windows[] = {1, 2, 8, 2};
    const QByteArray ready = line({{"type", "ready"},
                                   {"version", 2},
                                   {"user_ping", true},
                                   {"separate_chat_channels", true},
                                   {"file_chunk_bytes", chunks[transfer]},
                                   {"file_window", windows[transfer]},
                                   {"message_replies", true},
                                   {"channel_history", true},
                                   {"music_v1", true},
                                   {"message_delete", true},
                                   {"thumbnails", true},
                                   {"history_forward", true}});
    // Nothing listens there: what the client writes goes nowhere, which is what a harness wants.
    if (mode == 0) {
        client.observe(QStringLiteral("127.0.0.1"), 9, true);
        client.rosterRequestId = QStringLiteral("roster-waiting");
        client.feed(line({{"type", "roster"},
                          {"request_id", client.rosterRequestId},
                          {"users", QJsonArray{}},
                          {"message_delete", true},
                          {"thumbnails", true},
                          {"history_forward", true},
                          {"history_available", true}}));
        client.rosterRequestId = QStringLiteral("roster-waiting");
    } else {
        client.media = mode == 2;
        client.open(QStringLiteral("127.0.0.1"), 9, QStringLiteral("session"));
        client.feed(ready);
    }
    client.timer.stop();
    client.registerProfile(QJsonObject{{"profile_id", "p"}});
    if (mode == 0)
        return;
    client.sendMessage(QStringLiteral("waiting"), 0);
    client.channelHistory(QStringLiteral("lobby"), 0);
    client.readMediaChunk(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), 0);
    if (mode == 3) {
        client.sendFile(folder().filePath(QStringLiteral("upload.bin")));
    } else {
        client.downloadFile(QJsonObject{{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                                        {"name", "f.bin"},
                                        {"size", 40000},
                                        {"sha256", QString(64, QLatin1Char('a'))},
                                        {"expired", false}},
                            folder().filePath(QStringLiteral("download.bin")));
    }
    QCoreApplication::processEvents(); // the upload's hashing and first request
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int mode = data[0] & 3;
    const int transfer = (data[0] >> 2) & 3;
    ChatClient client(nullptr, [] { return fakeNow; });
    prepare(client, mode, transfer);
    const QString pendingId = client.pending.isEmpty() ? QString() : client.pending.constBegin().key();

    const QByteArray input(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    int index = 0;
    for (QByteArray piece : input.split('\x1e')) {
        piece.replace("$H", client.historyRequestId.toUtf8());
        piece.replace("$T", client.transferRequestId.toUtf8());
        piece.replace("$F", client.transferId.toUtf8());
        piece.replace("$M", client.mediaRequestId.toUtf8());
        piece.replace("$R", client.rosterRequestId.toUtf8());
        piece.replace("$P", client.profileRequestId.toUtf8());
        piece.replace("$C", client.channelHistoryRequestId.toUtf8());
        piece.replace("$Q", pendingId.toUtf8());
        client.feed(piece);
        fakeNow += 700;
        if (++index % 2 == 0)
            client.tick();
        QCoreApplication::processEvents();
    }
    return 0;
}
