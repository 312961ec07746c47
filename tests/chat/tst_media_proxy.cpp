#include "chat/attachment_path.h"
#include "chat/media_proxy.h"
#include "chat/media_request.h"
#include "tests/support/test_main.h"
#include "transfer_helpers.h"

#include <QTcpServer>

#include <memory>

namespace {

// What a raw HTTP client saw on one connection.
struct HttpReply
{
    QByteArray bytes;
    bool closed = false; // the proxy ended the connection within the wait

    QByteArray head() const
    {
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : bytes.left(end + 4);
    }
    QByteArray body() const
    {
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : bytes.mid(end + 4);
    }
    QByteArray status() const { return bytes.left(bytes.indexOf("\r\n")); }
    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : head().split('\n')) {
            if (line.toLower().startsWith(name.toLower() + ": "))
                return line.mid(name.size() + 2).trimmed();
        }
        return {};
    }
};

const QByteArray Forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const QByteArray NotSatisfiable = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const QByteArray FixedHeadEnd =
    "Accept-Ranges: bytes\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";

} // namespace

class TestMediaProxy : public ChatTest
{
    Q_OBJECT

    std::unique_ptr<MediaProxy> proxy;
    QByteArray data;        // the 1000-byte file
    QJsonObject attachment; // its attachment
    QString path;           // the path of its URL

    void prepare() override
    {
        QVERIFY(f->openChat());
        proxy = std::make_unique<MediaProxy>();
        proxy->idleTimeoutMs = 400;
        data = fileBytes(1000);
        attachment = f->server.addFile(QStringLiteral("clip.mp4"), data);
        path = QUrl(proxy->url(f->client, attachment)).path();
        QVERIFY(!path.isEmpty());
    }

    quint16 port() const { return proxy->server.serverPort(); }

    QByteArray get(const QString& target, const QByteArray& headers = {}) const
    {
        return "GET " + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port()) + "\r\n" + headers +
               "\r\n";
    }

    std::unique_ptr<QTcpSocket> connectRaw() const
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port());
        if (!socket->waitForConnected(5000))
            return nullptr;
        return socket;
    }

    static HttpReply finish(QTcpSocket& socket, int timeoutMs = 5000)
    {
        HttpReply reply;
        reply.closed = testsupport::waitUntil(
            [&] {
                reply.bytes += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
        reply.bytes += socket.readAll();
        return reply;
    }

    HttpReply exchange(const QByteArray& request, int timeoutMs = 5000) const
    {
        auto socket = connectRaw();
        if (!socket)
            return {};
        socket->write(request);
        return finish(*socket, timeoutMs);
    }

    // The offsets of the chunk reads the media connections asked for, in order.
    QList<qint64> chunkReads() const
    {
        QList<qint64> offsets;
        for (const auto& line : f->server.receivedOfType(QStringLiteral("file_get")))
            offsets << line.message.value("offset").toInteger();
        return offsets;
    }

    bool allReleased() const
    {
        return testsupport::waitUntil([&] { return proxy->openSockets == 0; }, 5000);
    }

private slots:
    void ranges_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");

        QTest::newRow("no range") << QByteArray() << QByteArray("HTTP/1.1 200 OK") << qint64(0) << qint64(999);
        QTest::newRow("from 0") << QByteArray("Range: bytes=0-\r\n") << QByteArray("HTTP/1.1 206 Partial Content")
                                << qint64(0) << qint64(999);
        QTest::newRow("end clamped") << QByteArray("Range: bytes=500-99999\r\n")
                                     << QByteArray("HTTP/1.1 206 Partial Content") << qint64(500) << qint64(999);
        QTest::newRow("lower-case name, upper-case unit")
            << QByteArray("range: BYTES=5-9\r\n") << QByteArray("HTTP/1.1 206 Partial Content") << qint64(5) << qint64(9);
        QTest::newRow("last byte") << QByteArray("Range: bytes=999-999\r\n")
                                   << QByteArray("HTTP/1.1 206 Partial Content") << qint64(999) << qint64(999);
        QTest::newRow("two lines in order") << QByteArray("Range: bytes=5-9\r\nRange: bytes=2-\r\n")
                                            << QByteArray("HTTP/1.1 206 Partial Content") << qint64(2) << qint64(9);
        QTest::newRow("other headers ignored")
            << QByteArray("X-Range: bytes=-1\r\nAccept: */*\r\n Range: bytes=-7\r\n") << QByteArray("HTTP/1.1 200 OK")
            << qint64(0) << qint64(999);

        const QByteArray abort = "abort";
        const QByteArray unsatisfiable = "416";
        QTest::newRow("suffix range") << QByteArray("Range: bytes=-500\r\n") << abort << qint64(0) << qint64(0);
        QTest::newRow("several ranges") << QByteArray("Range: bytes=0-1,5-9\r\n") << abort << qint64(0) << qint64(0);
        QTest::newRow("no space after colon") << QByteArray("Range:bytes=0-\r\n") << abort << qint64(0) << qint64(0);
        QTest::newRow("two spaces after colon") << QByteArray("Range:  bytes=0-\r\n") << abort << qint64(0) << qint64(0);
        QTest::newRow("spaces around =") << QByteArray("Range: bytes = 0-\r\n") << abort << qint64(0) << qint64(0);
        QTest::newRow("other unit") << QByteArray("Range: items=0-\r\n") << abort << qint64(0) << qint64(0);
        QTest::newRow("non-ASCII digits") << QByteArray("Range: bytes=\xd9\xa1-\r\n") << abort << qint64(0) << qint64(0);
        QTest::newRow("past the end") << QByteArray("Range: bytes=1000-\r\n") << unsatisfiable << qint64(0) << qint64(0);
        QTest::newRow("start after end") << QByteArray("Range: bytes=9-5\r\n") << unsatisfiable << qint64(0) << qint64(0);
        QTest::newRow("largest 64-bit start")
            << QByteArray("Range: bytes=9223372036854775807-\r\n") << unsatisfiable << qint64(0) << qint64(0);
        QTest::newRow("start beyond 64 bits")
            << QByteArray("Range: bytes=99999999999999999999-\r\n") << unsatisfiable << qint64(0) << qint64(0);
        QTest::newRow("end beyond 64 bits")
            << QByteArray("Range: bytes=0-99999999999999999999\r\n") << unsatisfiable << qint64(0) << qint64(0);
        QTest::newRow("start one past 64 bits")
            << QByteArray("Range: bytes=9223372036854775808-\r\n") << unsatisfiable << qint64(0) << qint64(0);
    }

    void ranges()
    {
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, status);
        QFETCH(qint64, first);
        QFETCH(qint64, last);

        const HttpReply reply = exchange(get(path, headers));
        QVERIFY(reply.closed);
        if (status == "abort") {
            QCOMPARE(reply.bytes, QByteArray());
        } else if (status == "416") {
            QCOMPARE(reply.bytes, NotSatisfiable);
        } else {
            const bool partial = status.contains("206");
            QByteArray expected = status + "\r\nContent-Type: video/mp4\r\nContent-Length: " + QByteArray::number(last - first + 1) +
                                  "\r\n";
            if (partial)
                expected += "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + "/1000\r\n";
            expected += FixedHeadEnd;
            QCOMPARE(reply.head(), expected);
            QCOMPARE(reply.body(), data.mid(first, last - first + 1));
        }
        QVERIFY(allReleased());
    }

    // Request templates: {T} is the token, {K} the key of the registered file, {P} the port,
    // {Q} the port plus one, {U} a fresh UUID, {S} the token less its last character, {V} the
    // token in upper case; the rows are built before the fixture exists.
    QByteArray expand(QByteArray request) const
    {
        const QByteArray token = proxy->token.toLatin1();
        return request.replace("{S}", token.left(token.size() - 1))
            .replace("{V}", token.toUpper())
            .replace("{T}", token)
            .replace("{K}", path.mid(1 + token.size() + 1).toLatin1())
            .replace("{P}", QByteArray::number(port()))
            .replace("{Q}", QByteArray::number(port() + 1))
            .replace("{U}", QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1());
    }

    void requestsRefusedOrAborted_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("response");

        const QByteArray host = "Host: 127.0.0.1:{P}\r\n";
        const auto request = [&](const QByteArray& line, const QByteArray& headers = {}) {
            return line + "\r\n" + host + headers + "\r\n";
        };
        const QByteArray none;

        QTest::newRow("no entry") << request("GET /{T}/1/{U} HTTP/1.1") << Forbidden;
        QTest::newRow("query string") << request("GET /{T}/{K}?x=1 HTTP/1.1") << Forbidden;
        QTest::newRow("traversal") << request("GET /{T}/../.. HTTP/1.1") << Forbidden;
        QTest::newRow("encoded traversal") << request("GET /{T}/%2e%2e/%2e%2e/etc/passwd HTTP/1.1") << Forbidden;
        QTest::newRow("double slash") << request("GET /{T}//{K} HTTP/1.1") << Forbidden;
        QTest::newRow("encoded slash") << request("GET /{T}/1%2F{U} HTTP/1.1") << Forbidden;
        QTest::newRow("NUL in path") << request("GET /{T}/{K}" + QByteArray("\0x", 2) + " HTTP/1.1") << Forbidden;
        QTest::newRow("non-UTF-8 path") << request("GET /{T}/\xff\xfe HTTP/1.1") << Forbidden;
        QTest::newRow("foreign origin") << request("GET /{T}/{K} HTTP/1.1", "Origin: http://evil.example\r\n") << Forbidden;
        QTest::newRow("null origin") << request("GET /{T}/{K} HTTP/1.1", "Origin: null\r\n") << Forbidden;

        QTest::newRow("wrong token") << request("GET /{U}/{K} HTTP/1.1") << none;
        QTest::newRow("short token") << request("GET /{S}/{K} HTTP/1.1") << none;
        QTest::newRow("longer token") << request("GET /{T}0/{K} HTTP/1.1") << none;
        QTest::newRow("upper-case token") << request("GET /{V}/{K} HTTP/1.1") << none;
        QTest::newRow("token only") << request("GET /{T} HTTP/1.1") << none;
        QTest::newRow("no path") << request("GET  HTTP/1.1") << none;
        QTest::newRow("two parts") << request("GET /{T}/{K}") << none;
        QTest::newRow("four parts") << request("GET /{T}/{K} HTTP/1.1 x") << none;
        QTest::newRow("double space") << request("GET  /{T}/{K} HTTP/1.1") << none;
        QTest::newRow("tab for space") << request("GET\t/{T}/{K} HTTP/1.1") << none;
        QTest::newRow("POST") << request("POST /{T}/{K} HTTP/1.1") << none;
        QTest::newRow("HEAD") << request("HEAD /{T}/{K} HTTP/1.1") << none;
        QTest::newRow("lower-case get") << request("get /{T}/{K} HTTP/1.1") << none;
        QTest::newRow("empty line first") << QByteArray("\r\n\r\n") << none;
        QTest::newRow("binary") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15) << none;
        QTest::newRow("foreign host") << QByteArray("GET /{T}/{K} HTTP/1.1\r\nHost: evil.example\r\n\r\n") << none;
        QTest::newRow("foreign host with our port") << QByteArray("GET /{T}/{K} HTTP/1.1\r\nHost: evil.example:{P}\r\n\r\n") << none;
        QTest::newRow("other port") << QByteArray("GET /{T}/{K} HTTP/1.1\r\nHost: 127.0.0.1:{Q}\r\n\r\n") << none;
        QTest::newRow("host without port") << QByteArray("GET /{T}/{K} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << none;
        QTest::newRow("second host") << request("GET /{T}/{K} HTTP/1.1", "Host: evil.example\r\n") << none;
    }

    void requestsRefusedOrAborted()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, response);
        const HttpReply reply = exchange(expand(request));
        QVERIFY(reply.closed);
        QCOMPARE(reply.bytes, response);
        QVERIFY(allReleased());
        QCOMPARE(f->server.countOf(QStringLiteral("file_get")), 0);
    }

    void hostsAndOriginsThePageUses()
    {
        const QByteArray target = path.toLatin1();
        const QByteArray localhost = "GET " + target + " HTTP/1.1\r\nHost: LOCALHOST:" + QByteArray::number(port()) + "\r\n\r\n";
        QCOMPARE(exchange(localhost).body(), data);
        QCOMPARE(exchange("GET " + target + " HTTP/1.1\r\n\r\n").body(), data); // no Host line at all

        proxy->setPageOrigin(QStringLiteral("quorlane://app"));
        QCOMPARE(exchange(get(path, "Origin: quorlane://app\r\n")).body(), data);
        QCOMPARE(exchange(get(path, "Origin: quorlane://app.evil\r\n")).bytes, Forbidden);
        QCOMPARE(exchange(get(path, "Origin: quorlane://app\r\nOrigin: http://evil.example\r\n")).bytes, Forbidden);
    }

    void emptyFileIsUnsatisfiable()
    {
        const QJsonObject empty = f->server.addFile(QStringLiteral("empty.mp4"), QByteArray());
        const QString target = QUrl(proxy->url(f->client, empty)).path();
        QCOMPARE(exchange(get(target)).bytes, NotSatisfiable);
        QCOMPARE(exchange(get(target, "Range: bytes=0-\r\n")).bytes, NotSatisfiable);
    }

    void contentTypeByExtensionOnly_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("mp4") << QStringLiteral("a.mp4") << QByteArray("video/mp4");
        QTest::newRow("upper-case png") << QStringLiteral("A.PNG") << QByteArray("image/png");
        QTest::newRow("unknown") << QStringLiteral("a.qqqzz") << QByteArray("application/octet-stream");
        QTest::newRow("no suffix") << QStringLiteral("clip") << QByteArray("application/octet-stream");
        QTest::newRow("line break in name") << QStringLiteral("a\r\nX-Evil: 1.txt") << QByteArray("text/plain");
    }

    void contentTypeByExtensionOnly()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, type);
        // PNG bytes under every name: the content never decides.
        const QJsonObject file = f->server.addFile(name, QByteArray("\x89PNG\r\n\x1a\n", 8) + data);
        const HttpReply reply = exchange(get(QUrl(proxy->url(f->client, file)).path()));
        QCOMPARE(reply.header("Content-Type"), type);
        QVERIFY(!reply.head().contains("X-Evil"));
    }

    void farStartReadsFromItsChunk()
    {
        const QByteArray big = fileBytes(70000, 3);
        const QJsonObject file = f->server.addFile(QStringLiteral("big.webm"), big);
        const HttpReply reply = exchange(get(QUrl(proxy->url(f->client, file)).path(), "Range: bytes=20000-40000\r\n"));
        QCOMPARE(reply.header("Content-Range"), QByteArray("bytes 20000-40000/70000"));
        QCOMPARE(reply.body(), big.mid(20000, 20001));
        // 20000 rounded down to 16384: the first 3616 bytes of that chunk are skipped.
        QCOMPARE(chunkReads(), (QList<qint64>{16384, 32768}));
    }

    void headInPiecesAndPipelinedBytes()
    {
        // A head that trickles in must not meet the short idle limit of the other cases on a busy machine.
        proxy->idleTimeoutMs = 60000;
        auto socket = connectRaw();
        QVERIFY(socket);
        const QByteArray request = get(path, "Range: bytes=10-19\r\n");
        for (const char c : request) {
            socket->write(&c, 1);
            socket->flush();
            QTest::qWait(1);
        }
        socket->write(get(path)); // a second request on the same connection is never read
        const HttpReply reply = finish(*socket);
        QCOMPARE(reply.status(), QByteArray("HTTP/1.1 206 Partial Content"));
        QCOMPARE(reply.body(), data.mid(10, 10));
        QCOMPARE(reply.bytes.count("HTTP/1.1"), 1);
    }

    void headSizeLimit()
    {
        // Padding header so the whole head is exactly 8192 bytes: served.
        QByteArray request = get(path);
        const QByteArray pad = "X-Pad: ";
        request.insert(request.size() - 2, pad + QByteArray(8192 - request.size() - pad.size() - 2, 'a') + "\r\n");
        QCOMPARE(request.size(), 8192);
        QCOMPARE(exchange(request).body(), data);

        // One byte more and the end of the head lies beyond the limit: aborted at once, without a response.
        request.insert(request.size() - 4, 'a');
        proxy->idleTimeoutMs = 60000;
        const HttpReply reply = exchange(request, 30000);
        QVERIFY(reply.closed);
        QCOMPARE(reply.bytes, QByteArray());
        QVERIFY(allReleased());
    }

    void incompleteHeadsEndAfterTheIdleTime_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("LF-only head") << QByteArray("GET /x HTTP/1.1\nHost: 127.0.0.1\n\n");
        QTest::newRow("nothing sent") << QByteArray();
        QTest::newRow("half a head") << QByteArray("GET / HTTP/1.1\r\n");
    }

    void incompleteHeadsEndAfterTheIdleTime()
    {
        QFETCH(QByteArray, request);
        const HttpReply reply = exchange(request);
        QVERIFY(reply.closed);
        QCOMPARE(reply.bytes, QByteArray());
        QVERIFY(allReleased());
    }

    void oneByteAtATimeIsAbortedFromTheAccept()
    {
        // Bytes keep coming, but the time runs from the accept: arriving bytes never extend it.
        auto socket = connectRaw();
        QVERIFY(socket);
        const QByteArray request = get(path);
        qsizetype sent = 0;
        QTimer trickle;
        connect(&trickle, &QTimer::timeout, socket.get(), [&] {
            if (sent < request.size() && socket->state() == QAbstractSocket::ConnectedState)
                socket->write(request.mid(sent++, 1));
        });
        trickle.start(proxy->idleTimeoutMs / 8);
        const HttpReply reply = finish(*socket, 10000);
        QVERIFY(reply.closed);
        QVERIFY2(sent < request.size(), "the head was completed before the idle time ran out");
        QCOMPARE(reply.bytes, QByteArray());
    }

    void ninthConnectionIsAborted()
    {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < MediaProxy::MaxSockets; ++i) {
            sockets.push_back(connectRaw());
            QVERIFY(sockets.back());
        }
        proxy->idleTimeoutMs = 60000;
        QVERIFY(testsupport::waitUntil([&] { return proxy->openSockets == MediaProxy::MaxSockets; }));
        auto ninth = connectRaw();
        QVERIFY(ninth);
        const HttpReply refused = finish(*ninth);
        QVERIFY(refused.closed);
        QCOMPARE(refused.bytes, QByteArray());
        QCOMPARE(proxy->openSockets, MediaProxy::MaxSockets);

        for (auto& socket : sockets)
            socket->write(get(path));
        for (auto& socket : sockets)
            QCOMPARE(finish(*socket).body(), data);
        QVERIFY(allReleased());
    }

    void badChunksAbort_data()
    {
        QTest::addColumn<int>("failingRead");
        QTest::addColumn<QString>("fault");
        for (const int read : {1, 2}) {
            for (const QString fault : {"not ok", "empty", "other id", "other offset", "bad base64"})
                QTest::newRow(qPrintable(QStringLiteral("read %1, %2").arg(read).arg(fault))) << read << fault;
        }
    }

    void badChunksAbort()
    {
        QFETCH(int, failingRead);
        QFETCH(QString, fault);
        const QByteArray big = fileBytes(40000, 5);
        const QJsonObject file = f->server.addFile(QStringLiteral("big.mp3"), big);
        int reads = 0;
        testsupport::FakeChatServer::Behaviour behaviour;
        behaviour.rewrite = [&](const QJsonObject& reply, const QJsonObject&) {
            if (++reads != failingRead)
                return reply;
            QJsonObject out = reply;
            QJsonObject chunk = out.value("chunk").toObject();
            if (fault == "not ok")
                out.insert("ok", false);
            else if (fault == "empty")
                chunk.insert("data", QString());
            else if (fault == "other id")
                chunk.insert("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
            else if (fault == "other offset")
                chunk.insert("offset", chunk.value("offset").toInteger() + 1);
            else
                chunk.insert("data", QStringLiteral("!!!!"));
            out.insert("chunk", chunk);
            return out;
        };
        f->server.behaviours.insert(QStringLiteral("file_get"), behaviour);
        const HttpReply reply = exchange(get(QUrl(proxy->url(f->client, file)).path()));
        QVERIFY(reply.closed);
        if (failingRead == 1) {
            QCOMPARE(reply.bytes, QByteArray()); // no response at all
        } else {
            QCOMPARE(reply.status(), QByteArray("HTTP/1.1 200 OK"));
            QCOMPARE(reply.body(), big.left(16384)); // cut off mid-body
        }
        QVERIFY(allReleased());
    }

    void mediaConnectionNeverReady()
    {
        testsupport::FakeChatServer::Behaviour silent;
        silent.silent = true;
        f->server.behaviours.insert(QStringLiteral("auth"), silent);
        const HttpReply reply = exchange(get(path));
        QVERIFY(reply.closed);
        QCOMPARE(reply.bytes, QByteArray());
        QVERIFY(allReleased());
        const auto auths = f->server.receivedOfType(QStringLiteral("auth"));
        QCOMPARE(auths.last().message.value("channel").toString(), QStringLiteral("media"));
    }

    void clientThatNeverReadsIsBoundedAndDropped()
    {
        const QByteArray big = fileBytes(12 * 1024 * 1024, 9);
        const QJsonObject file = f->server.addFile(QStringLiteral("huge.mkv"), big);
        proxy->idleTimeoutMs = 1500;
        QTcpSocket socket;
        socket.setReadBufferSize(1);
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8192);
        socket.connectToHost(QHostAddress::LocalHost, port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(get(QUrl(proxy->url(f->client, file)).path()));
        QVERIFY(testsupport::waitUntil([&] { return proxy->openSockets == 1; }));

        // The proxy keeps reading while the system's buffers take the bytes, then stops with at
        // most its bound (plus one chunk) waiting unsent, and drops the connection once idle.
        qint64 mostUnsent = 0;
        const bool dropped = testsupport::waitUntil(
            [&] {
                for (QTcpSocket* s : proxy->findChildren<QTcpSocket*>())
                    mostUnsent = qMax(mostUnsent, s->bytesToWrite());
                return proxy->openSockets == 0;
            },
            60000);
        QVERIFY(dropped);
        QVERIFY2(mostUnsent >= MediaProxy::MaxUnsentBytes, qPrintable(QString::number(mostUnsent)));
        QVERIFY2(mostUnsent < MediaProxy::MaxUnsentBytes + 16384, qPrintable(QString::number(mostUnsent)));
        QVERIFY(chunkReads().size() < big.size() / 16384);
    }

    void entriesNeedAReadySession()
    {
        QJsonObject expired = attachment;
        expired.insert("expired", true);
        QCOMPARE(proxy->url(f->client, expired), QString());
        QJsonObject longId = attachment;
        longId.insert("id", attachment.value("id").toString() + "/../x");
        QCOMPARE(proxy->url(f->client, longId), QString());
        QCOMPARE(proxy->url(nullptr, attachment), QString());

        ChatClient* observer = f->make();
        QVERIFY(f->observe(observer));
        QCOMPARE(proxy->url(observer, attachment), QString());

        // An entry whose connection closed or went away is refused.
        ChatClient* second = f->make();
        QVERIFY(f->openChat(second, QStringLiteral("session-2")));
        const QString secondPath = QUrl(proxy->url(second, attachment)).path();
        second->close();
        QCOMPARE(exchange(get(secondPath)).bytes, Forbidden);
        QCOMPARE(exchange(get(path)).body(), data);
        f->client->close();
        QCOMPARE(exchange(get(path)).bytes, Forbidden);
    }

    void urlsNameConnectionsByARunCounter()
    {
        const QString id = attachment.value("id").toString();
        const QString base = QStringLiteral("http://127.0.0.1:%1/%2/").arg(port()).arg(proxy->token);
        QCOMPARE(proxy->token.size(), 36);
        QVERIFY(isUuidText(proxy->token));
        QCOMPARE(proxy->url(f->client, attachment), base + "1/" + id);

        // A later connection gets the next number, also when it takes the memory of a dead one.
        for (int round = 2; round < 5; ++round) {
            auto other = std::make_unique<ChatClient>();
            other->ready = true; // read, never written, by the proxy
            QCOMPARE(proxy->url(other.get(), attachment), base + QString::number(round) + "/" + id);
            QCOMPARE(proxy->url(other.get(), attachment), base + QString::number(round) + "/" + id);
        }
        QCOMPARE(proxy->entries.size(), 2); // the last dead connection's entry is not dropped yet
        proxy->url(f->client, attachment);
        QCOMPARE(proxy->entries.keys(), QStringList{"1/" + id}); // the dead connections' entries are gone
    }

    void destroyedWhileStreaming()
    {
        auto socket = connectRaw();
        QVERIFY(socket);
        socket->write(get(path));
        QVERIFY(testsupport::waitUntil([&] { return f->server.countOf(QStringLiteral("auth")) >= 2; }));
        proxy.reset();
        QVERIFY(finish(*socket).closed);
    }

    void parserTakesOnlyTheHead()
    {
        const QByteArray token = "0123";
        const QByteArray head = "GET /0123/a HTTP/1.1\r\nRange: bytes=1-2\r\n\r\n";
        QCOMPARE(mediaRequestHeadEnd(head + "Range: x\r\n\r\n"), head.size());
        QCOMPARE(mediaRequestHeadEnd("GET / HTTP/1.1\n\n"), -1);
        const MediaRequestHead parsed = parseMediaRequestHead(head, token, 1);
        QVERIFY(parsed.valid);
        QCOMPARE(parsed.key, QStringLiteral("a"));
        QCOMPARE(parsed.ranges.size(), 1);
        QCOMPARE(parsed.ranges.first().start, 1);
        QCOMPARE(parsed.ranges.first().end, 2);
        QVERIFY(!parseMediaRequestHead(head, QByteArray(), 1).valid);
        QVERIFY(!parseMediaRequestHead(QByteArray(), token, 1).valid);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestMediaProxy)
#include "tst_media_proxy.moc"
