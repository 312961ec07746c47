// Receive cost of the chat connection: read and dispatch of realistic "message", "ack", 50-row
// "history" and "file_reply" chunk lines, next to the bare QJsonDocument::fromJson of the same
// lines; and 64 MB uploads and downloads through the fake chat server on loopback, next to a
// bare QTcpSocket copy of the same bytes that base64-encodes, hashes on both ends and writes
// the file, all in one thread as the client and the server run in the tests.

#include "bench/bench_main.h"
#include "chat/chat_client.h"
#include "tests/support/fake_chat_server.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Sizes the bare copy alone. Uploads and downloads take theirs from the third argument in MiB, so
// their 64 MiB runs are the ones that move the same amount.
constexpr qint64 TransferBytes = 64LL * 1024 * 1024;
// Messages and acks go in batches of this many. A history page or a file reply answers one awaited
// request, so those kinds use one line per round.
constexpr int LinesPerRound = 1000;

// The fixed seed gives the same bytes on every run. Whole 32-bit words are filled, so `size` has
// to be a multiple of 4: 524288 bytes take 131072 words.
QByteArray randomBytes(qint64 size, quint32 seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// Compact JSON holds no raw newline (one inside a string is escaped), so the '\n' added here can
// only mean the end of a line.
QByteArray line(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// The id goes out as decimal text, the time as a double, which is exact at this size. Adding the
// id gives each message its own time: id 1000 gives 1717171718171.
QJsonObject chatMessage(qint64 id)
{
    return {{"id", QString::number(id)},
            {"nickname", "listener_07"},
            {"body", QStringLiteral("Кто сегодня играет? Я подключусь через пять минут, только чай допью.")},
            {"created_at", 1717171717171.0 + double(id)}};
}

// The values serve as benchmark arguments and as indexes into the names in kindName. The
// registrations run from Message to FileReply, so a new kind belongs between those two and needs a
// name and a case in linesOf.
enum Kind
{
    Message,
    Ack,
    History,
    FileReply,
};

// The names follow the order of Kind. The index is not checked, so `kind` must be 0 to 3.
const char* kindName(int kind)
{
    static const char* names[] = {"message", "ack", "history 50 rows", "file_reply 524288-byte chunk"};
    return names[kind];
}

// `count` lines of one kind; `requestId` stands in where the client waits for an id.
QByteArray linesOf(int kind, int count, const QString& requestId = {})
{
    QByteArray out;
    // Encoded once, on the first call, and shared by later ones: 524288 bytes become 699052 base64
    // characters.
    static const QString chunk = QString::fromLatin1(randomBytes(524288).toBase64());
    for (int i = 0; i < count; ++i) {
        switch (kind) {
        case Message:
            out += line({{"type", "message"}, {"message", chatMessage(1000 + i)}, {"server_time", 1717171717171.0}});
            break;
        case Ack:
            out += line({{"type", "ack"},
                         {"request_id", "3f1d2c4b-9a8e-4f60-b1d2-8c7e6a5f4b3c"},
                         {"message", chatMessage(1000 + i)},
                         {"server_time", 1717171717171.0}});
            break;
        // All 50 rows sit inside one line, so a round of this kind costs one parse of a large
        // document, not 50 small ones.
        case History: {
            QJsonArray rows;
            for (int r = 0; r < 50; ++r)
                rows.append(chatMessage(1000 + r));
            out += line({{"type", "history"}, {"request_id", requestId}, {"messages", rows}, {"more", true},
                         {"server_time", 1717171717171.0}});
            break;
        }
        case FileReply:
            out += line({{"type", "file_reply"},
                         {"request_id", requestId},
                         {"ok", true},
                         {"action", "file_get"},
                         {"chunk", QJsonObject{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"offset", 0}, {"data", chunk}}},
                         {"server_time", 1717171717171.0}});
            break;
        }
    }
    return out;
}

// A client on its chat channel, made ready by a "ready" line, with no peer: what it writes goes
// nowhere, what it reads is fed to it.
std::unique_ptr<ChatClient> readyClient()
{
    auto client = std::make_unique<ChatClient>();
    client->open(QStringLiteral("127.0.0.1"), 9, QStringLiteral("session"));
    // Stopped before any line is fed, so that the timer adds no work of its own to what feed is
    // measured doing.
    client->timer.stop();
    client->feed(line({{"type", "ready"}, {"version", 2}, {"file_chunk_bytes", 524288}}));
    return client;
}

// Times feed on input built beforehand. The counting slots are called directly, as client and
// receiver share a thread, so no event loop has to run. An ack is expected to come out as
// messageReceived, just like a message.
void BM_ReadAndDispatch(benchmark::State& state)
{
    const int kind = int(state.range(0));
    const int perRound = kind == Message || kind == Ack ? LinesPerRound : 1;
    auto client = readyClient();
    qint64 handled = 0;
    QObject::connect(client.get(), &ChatClient::messageReceived, client.get(), [&] { ++handled; });
    QObject::connect(client.get(), &ChatClient::historyReceived, client.get(), [&] { ++handled; });
    QObject::connect(client.get(), &ChatClient::mediaChunkReceived, client.get(), [&] { ++handled; });
    // The same text goes into the input and, before each round, into the client's field for the
    // awaited request, so that the reply matches.
    const QString waitingFor = QStringLiteral("{3f1d2c4b-9a8e-4f60-b1d2-8c7e6a5f4b3c}");
    const QByteArray input = linesOf(kind, perRound, waitingFor);
    qint64 bytes = 0;
    for (auto _ : state) {
        // The request the reply answers, as the client remembers it after sending it.
        if (kind == History)
            client->historyRequestId = waitingFor;
        else if (kind == FileReply)
            client->mediaRequestId = waitingFor;
        client->feed(input);
        bytes += input.size();
    }
    // Lines dropped unhandled would make the rate look better than it is, so the run is marked as
    // failed unless the counts agree: 3 rounds of messages need 3000 signals.
    if (handled != qint64(state.iterations()) * perRound)
        state.SkipWithError("not every line was handled");
    state.SetBytesProcessed(bytes);
    state.counters["lines/s"] = benchmark::Counter(double(state.iterations()) * perRound, benchmark::Counter::kIsRate);
    state.SetLabel(kindName(kind));
}

void BM_BareParse(benchmark::State& state)
{
    const int kind = int(state.range(0));
    const int perRound = kind == Message || kind == Ack ? LinesPerRound : 1;
    // Split before the timing starts, so that only the parsing is measured. The input ends in
    // '\n', so 1000 lines give 1001 pieces, the last one empty and skipped below.
    const QList<QByteArray> lines = linesOf(kind, perRound, QStringLiteral("{3f1d2c4b-9a8e-4f60-b1d2-8c7e6a5f4b3c}")).split('\n');
    qint64 bytes = 0;
    for (auto _ : state) {
        for (const QByteArray& l : lines) {
            if (l.isEmpty())
                continue;
            benchmark::DoNotOptimize(QJsonDocument::fromJson(l));
            // The newline lost in the split is counted again, which keeps the bytes per second
            // comparable with BM_ReadAndDispatch.
            bytes += l.size() + 1;
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["lines/s"] = benchmark::Counter(double(state.iterations()) * perRound, benchmark::Counter::kIsRate);
    state.SetLabel(kindName(kind));
}

// Runs the event loop until `done` holds (bounded by a minute).
void spin(const std::function<bool()>& done)
{
    // Nothing tells the caller whether `done` held or the minute ran out, so callers check their
    // own flags afterwards. The check runs on a 1 ms timer, so a wait can end about that much
    // late. The time limit is tied to `loop` and goes away with it, so it cannot cut a later wait
    // short.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
}

// Members are destroyed in reverse order: the client goes before the server it is connected to,
// and the folder goes last.
struct TransferSetup
{
    QTemporaryDir dir;
    testsupport::FakeChatServer server;
    std::unique_ptr<ChatClient> client;
    QByteArray data;

    bool start(qint64 chunk, int window, qint64 bytes)
    {
        // The chunk size and window are set before the server starts, so they are in place when
        // the client connects.
        server.capabilities.fileChunkBytes = chunk;
        server.capabilities.fileWindow = window;
        server.postUploads = false;
        server.recordFileData = false;
        if (!server.start())
            return false;
        client = std::make_unique<ChatClient>();
        client->open(server.host(), server.port(), QStringLiteral("session"));
        // Waits until no history request is outstanding either, so that its reply does not fall
        // into the timed transfer.
        spin([&] { return client->ready && client->historyRequestId.isEmpty(); });
        data = randomBytes(bytes, 5);
        QFile file(dir.filePath("source.bin"));
        // `ready` is tested again because the wait may have run out. The file is closed, and so
        // flushed, on return, before a caller sends it.
        return client->ready && file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }
};

void BM_Upload(benchmark::State& state)
{
    TransferSetup setup;
    if (!setup.start(state.range(0), int(state.range(1)), state.range(2) * 1024 * 1024)) {
        state.SkipWithError("no connection");
        return;
    }
    bool finished = false;
    bool success = false;
    QObject::connect(setup.client.get(), &ChatClient::transferFinished, setup.client.get(), [&](bool ok) {
        finished = true;
        success = ok;
    });
    for (auto _ : state) {
        // Cleared before the call, so that a transfer which ends inside sendFile still ends the
        // wait. One that never ends leaves `success` false and is reported as failed.
        finished = false;
        setup.client->sendFile(setup.dir.filePath("source.bin"));
        spin([&] { return finished; });
    }
    if (!success)
        state.SkipWithError("upload failed");
    state.SetBytesProcessed(state.iterations() * setup.data.size());
}

void BM_Download(benchmark::State& state)
{
    TransferSetup setup;
    if (!setup.start(state.range(0), int(state.range(1)), state.range(2) * 1024 * 1024)) {
        state.SkipWithError("no connection");
        return;
    }
    // The server gets the bytes from memory and returns the description that downloadFile needs to
    // ask for them.
    const QJsonObject attachment = setup.server.addFile("source.bin", setup.data);
    bool finished = false;
    bool success = false;
    QObject::connect(setup.client.get(), &ChatClient::transferFinished, setup.client.get(), [&](bool ok) {
        finished = true;
        success = ok;
    });
    for (auto _ : state) {
        finished = false;
        setup.client->downloadFile(attachment, setup.dir.filePath("target.bin"));
        spin([&] { return finished; });
    }
    if (!success)
        state.SkipWithError("download failed");
    state.SetBytesProcessed(state.iterations() * setup.data.size());
}

// The same bytes over a bare socket pair in this thread: the sender reads the file, hashes it
// and writes base64 chunks; the receiver decodes them, hashes them and writes the target file.
void BM_BareCopy(benchmark::State& state)
{
    const qint64 chunk = state.range(0);
    QTemporaryDir dir;
    {
        // The block closes the file, which flushes it, and frees the 64 MiB buffer before the
        // timed loop reads the file back.
        QFile file(dir.filePath("source.bin"));
        const QByteArray data = randomBytes(TransferBytes, 5);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
            state.SkipWithError("no source file");
            return;
        }
    }
    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost);
    QTcpSocket sender;
    sender.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    spin([&] { return sender.state() == QAbstractSocket::ConnectedState && listener.hasPendingConnections(); });
    // The listener is this socket's parent. `receiver` is declared later and so destroyed first,
    // which takes the socket off the listener's children and leaves it deleted once.
    std::unique_ptr<QTcpSocket> receiver(listener.nextPendingConnection());
    if (!receiver) {
        state.SkipWithError("no connection");
        return;
    }
    bool same = true;
    for (auto _ : state) {
        QFile source(dir.filePath("source.bin"));
        source.open(QIODevice::ReadOnly);
        QCryptographicHash sent(QCryptographicHash::Sha256);
        QCryptographicHash got(QCryptographicHash::Sha256);
        sent.addData(&source);
        // Hashing read the file to its end, so without this step there would be nothing left to
        // send.
        source.seek(0);
        QSaveFile target(dir.filePath("target.bin"));
        target.open(QIODevice::WriteOnly);
        qint64 received = 0;
        QByteArray pending;
        QObject::connect(receiver.get(), &QTcpSocket::readyRead, receiver.get(), [&] {
            pending += receiver->readAll();
            qsizetype start = 0;
            // Decodes each complete line and leaves a partial one for the next read. With
            // "AAAA\nBB" pending, the first four characters give 3 bytes, `start` becomes 5 and
            // "BB" stays.
            for (qsizetype feed = pending.indexOf('\n'); feed >= 0; feed = pending.indexOf('\n', start)) {
                // fromRawData does not copy the text, which holds because `pending` is left
                // unchanged until the loop is over.
                const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromRawData(pending.constData() + start, feed - start));
                got.addData(bytes);
                target.write(bytes);
                received += bytes.size();
                start = feed + 1;
            }
            pending.remove(0, start);
        });
        // Keeps about two chunks queued rather than the whole file. The queue counts encoded
        // bytes: for a chunk of 131072 a line is 174765 bytes, so the limit of 262144 is passed
        // after the second line.
        const auto refill = [&] {
            while (sender.bytesToWrite() < 2 * chunk && !source.atEnd())
                sender.write(source.read(chunk).toBase64() + '\n');
        };
        QObject::connect(&sender, &QTcpSocket::bytesWritten, &sender, refill);
        // bytesWritten comes only after something was written, so the first lines have to be
        // queued by hand.
        refill();
        spin([&] { return received == TransferBytes; });
        target.commit();
        // If the wait ran out, the receiver has hashed only part of the data, so a stalled copy
        // shows up here as differing digests.
        same = same && sent.result() == got.result();
        // Both slots hold references to locals of this iteration, so they must be gone before the
        // next one connects its own.
        QObject::disconnect(receiver.get(), nullptr, nullptr, nullptr);
        QObject::disconnect(&sender, &QTcpSocket::bytesWritten, nullptr, nullptr);
    }
    if (!same)
        state.SkipWithError("digests differ");
    // Counts the file's bytes, not the longer base64 text, as the uploads and downloads do.
    state.SetBytesProcessed(state.iterations() * TransferBytes);
}

} // namespace

BENCHMARK(BM_ReadAndDispatch)->DenseRange(Message, FileReply);
BENCHMARK(BM_BareParse)->DenseRange(Message, FileReply);
// Arguments: chunk bytes, window, MiB. With a window of 1 the client pauses after every reply
// (65 ms for 16384-byte chunks, else 16 ms), so those runs show its pace on smaller files.
BENCHMARK(BM_Upload)
    ->Args({131072, 8, 64})
    ->Args({524288, 2, 64})
    ->Args({16384, 1, 1})
    ->Args({131072, 1, 4})
    ->Args({524288, 1, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Real time is used because the pauses and waits for the socket take hardly any CPU time, which
// would make the rates look far too high.
BENCHMARK(BM_Download)
    ->Args({131072, 8, 64})
    ->Args({524288, 2, 64})
    ->Args({16384, 1, 1})
    ->Args({131072, 1, 4})
    ->Args({524288, 1, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The two chunk sizes are those of the 64 MiB transfers with a window above 1, so each of those
// has a bare copy to compare with.
BENCHMARK(BM_BareCopy)->Arg(131072)->Arg(524288)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The default QCoreApplication is enough: the sockets and timers need an event loop, but no window
// is shown.
int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
