// A 50 MB file up and down through the stand-in server as scripts/serve runs it: the server is
// its own process on 127.0.0.1, the client a ChatClient on the chat channel of a voice session
// the server granted, using the chunk and window the server announces. Bytes per second are the
// file's size over the time from the start of the transfer to its confirmation (upload: hashing
// included) or to the committed, verified target (download).

#include "bench/bench_main.h"
#include "chat/chat_client.h"
#include "tests/support/event_wait.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

constexpr qint64 FileBytes = 50LL * 1000 * 1000;

// The server process, a granted session and a ready client on its chat channel.
struct Rig
{
    QProcess server;
    QTemporaryDir dir;
    std::unique_ptr<ChatClient> client;
    QJsonObject attachment; // of the uploaded file, from the message the server posts
    QString problem;

    ~Rig()
    {
        client.reset();
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            if (!server.waitForFinished(5000))
                server.kill();
            server.waitForFinished(5000);
        }
    }

    bool start()
    {
        server.start(QStringLiteral(STAND_IN_SERVER_PROGRAM), {QStringLiteral("127.0.0.1"), QStringLiteral("0")});
        if (!server.waitForStarted(10000) || !testsupport::waitUntil([&] { return server.canReadLine(); }, 20000))
            return fail("the server did not start");
        const QRegularExpressionMatch listening =
            QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)")).match(QString::fromUtf8(server.readLine()));
        if (!listening.hasMatch())
            return fail("the server did not say where it listens");
        const quint16 port = quint16(listening.captured(1).toUInt());

        // Voice first: the server grants the session that opens the chat.
        QUdpSocket voice;
        if (!voice.bind(QHostAddress(QHostAddress::LocalHost), 0))
            return fail("no UDP socket");
        const QByteArray connect = QJsonDocument(QJsonObject{{"type", "connect"},
                                                             {"nickname", "bench"},
                                                             {"room", "lobby"},
                                                             {"request_id", "bench-1"}})
                                       .toJson(QJsonDocument::Compact);
        QString session;
        for (int attempt = 0; attempt < 10 && session.isEmpty(); ++attempt) {
            voice.writeDatagram(connect, QHostAddress(QHostAddress::LocalHost), port);
            testsupport::waitUntil([&] {
                while (voice.hasPendingDatagrams()) {
                    const QJsonObject m = QJsonDocument::fromJson(voice.receiveDatagram().data()).object();
                    if (m.value("type") == QStringLiteral("connect_approve"))
                        session = m.value("session").toString();
                }
                return !session.isEmpty();
            }, 1000);
        }
        if (session.isEmpty())
            return fail("the server granted no session");

        client = std::make_unique<ChatClient>();
        QObject::connect(client.get(), &ChatClient::messageReceived, client.get(), [this](const QJsonObject& message) {
            const QJsonObject file = message.value("attachment").toObject();
            if (!file.isEmpty())
                attachment = file;
        });
        client->open(QStringLiteral("127.0.0.1"), port, session);
        if (!testsupport::waitUntil([&] { return client->ready && client->historyRequestId.isEmpty(); }, 10000))
            return fail("the chat did not become ready");

        QByteArray data(FileBytes, Qt::Uninitialized);
        QRandomGenerator random(7);
        random.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
        QFile file(dir.filePath(QStringLiteral("source.bin")));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return fail("no source file");
        return true;
    }

    // One transfer: `begin` starts it; true when it finished with success within a minute.
    bool transfer(const std::function<bool()>& begin)
    {
        bool finished = false;
        bool success = false;
        const QMetaObject::Connection watch =
            QObject::connect(client.get(), &ChatClient::transferFinished, client.get(), [&](bool ok) {
                finished = true;
                success = ok;
            });
        const bool started = begin() && testsupport::waitUntil([&] { return finished; }, 60000);
        QObject::disconnect(watch);
        return started && success;
    }

    bool fail(const char* text)
    {
        problem = QString::fromLatin1(text);
        return false;
    }
};

void report(benchmark::State& state, const Rig& rig)
{
    state.SetBytesProcessed(state.iterations() * FileBytes);
    state.counters["chunk"] = double(rig.client->caps.fileChunkBytes);
    state.counters["window"] = double(rig.client->caps.fileWindow);
}

void BM_StandInUpload(benchmark::State& state)
{
    Rig rig;
    if (!rig.start()) {
        state.SkipWithError(qPrintable(rig.problem));
        return;
    }
    const QString source = rig.dir.filePath(QStringLiteral("source.bin"));
    for (auto _ : state) {
        if (!rig.transfer([&] { return rig.client->sendFile(source); })) {
            state.SkipWithError("upload failed");
            return;
        }
    }
    report(state, rig);
}

void BM_StandInDownload(benchmark::State& state)
{
    Rig rig;
    if (!rig.start()) {
        state.SkipWithError(qPrintable(rig.problem));
        return;
    }
    // The file is put there the way a member puts it: uploaded, then posted to the room.
    const QString source = rig.dir.filePath(QStringLiteral("source.bin"));
    if (!rig.transfer([&] { return rig.client->sendFile(source); }) ||
        !testsupport::waitUntil([&] { return !rig.attachment.isEmpty(); }, 10000)) {
        state.SkipWithError("the upload before the download failed");
        return;
    }
    const QString target = rig.dir.filePath(QStringLiteral("target.bin"));
    for (auto _ : state) {
        if (!rig.transfer([&] { return rig.client->downloadFile(rig.attachment, target); })) {
            state.SkipWithError("download failed");
            return;
        }
    }
    if (QFileInfo(target).size() != FileBytes)
        state.SkipWithError("the download has another size");
    report(state, rig);
}

} // namespace

BENCHMARK(BM_StandInUpload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandInDownload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
