/*
 * Drives a ChatClient against a FakeChatServer to check how files are uploaded, downloaded,
 * cancelled and timed out, and what is left on disk afterwards. A test usually calls open() to fix
 * the chunk size and window and connect, then bends the server's replies through its behaviours
 * table before starting a transfer. Results are read from three places: the ordered event log
 * emptied by take(), the signal counts gathered by TransferWatch, and the messages the server
 * received. Behaviours have to be in place before the request they affect, and the log has to be
 * drained before a test compares it as a whole list.
 */
#include "tests/support/test_main.h"
#include "transfer_helpers.h"

#include <QUuid>

using testsupport::FakeChatServer;
using testsupport::TemporaryFolder;
using testsupport::waitUntil;

namespace {

// Both constants carry the "error " prefix because they are compared with entries of the event
// log, where an error text is logged behind that word.
const QString Refused = QStringLiteral("error Подключитесь к голосу и дождитесь завершения текущего файла");
const QString FileRefused = QStringLiteral(
    "error Не удалось передать файл: истёк срок хранения, нет доступа или произошла ошибка записи/целостности");

} // namespace

// Qt Test runs a slot once for each row that its matching _data slot adds, so one body here covers
// several chunk sizes, faults or endings. Rows pass their case as a string, which the body turns
// into a server behaviour.
class TestChatTransfer : public ChatTest
{
    Q_OBJECT

    std::unique_ptr<TemporaryFolder> folder;

    // Tests compare folder->files() with a complete list, so they depend on starting from a new
    // folder. The assignment also gives up the folder of an earlier call.
    void prepare() override { folder = std::make_unique<TemporaryFolder>(); }

    // Connects with the given transfer limits. They are set before openChat() because the client
    // takes its caps from the server while connecting; filesGoBothWays checks that both values
    // arrived.
    bool open(qint64 chunk = 16384, int window = 1)
    {
        f->server.capabilities.fileChunkBytes = chunk;
        f->server.capabilities.fileWindow = window;
        if (!f->openChat())
            return false;
        // Drops the events logged while connecting, so that a later take() holds only what the
        // test itself caused.
        f->take();
        return true;
    }

    // Returns the full path of the new file, or an empty string when writing failed, which makes
    // the following sendFile() check fail.
    QString write(const QString& name, const QByteArray& bytes)
    {
        return folder->writeFile(name, bytes) ? folder->filePath(name) : QString();
    }

    // A running download of `data`, stopped before its first chunk arrives (file_get silent).
    QJsonObject startStalledDownload(const QByteArray& data, const QString& target)
    {
        f->server.behaviours["file_get"].silent = true;
        const QJsonObject attachment = f->server.addFile("f.bin", data);
        if (!f->client->downloadFile(attachment, target) || !f->server.waitForCount("file_get", 1))
            return {};
        return attachment;
    }

private slots:
    // Crosses eight chunk and window settings with five sizes, giving 40 rows.
    void filesGoBothWays_data()
    {
        QTest::addColumn<qint64>("chunk");
        QTest::addColumn<int>("window");
        QTest::addColumn<qint64>("size");
        struct Setting
        {
            qint64 chunk;
            int window;
        };
        for (const Setting s : {Setting{16384, 1}, Setting{16384, 2}, Setting{16384, 8}, Setting{131072, 1},
                                Setting{131072, 2}, Setting{131072, 8}, Setting{524288, 1}, Setting{524288, 2}}) {
            // The sizes sit on both sides of a chunk boundary. For a chunk of 16384 they are 1,
            // 16383, 16384, 16385 and 32768 bytes, which need 1, 1, 1, 2 and 2 chunks.
            for (const qint64 size : {qint64(1), s.chunk - 1, s.chunk, s.chunk + 1, 2 * s.chunk})
                QTest::addRow("C %lld, W %d, %lld bytes", s.chunk, s.window, size) << s.chunk << s.window << size;
        }
    }

    // Uploads a file, checks each message against the protocol, then downloads the stored copy
    // under a new name and compares the bytes, so both directions are tested with the same limits.
    void filesGoBothWays()
    {
        QFETCH(qint64, chunk);
        QFETCH(int, window);
        QFETCH(qint64, size);
        QVERIFY(open(chunk, window));
        ChatClient* c = f->client;
        QCOMPARE(c->caps.fileChunkBytes, chunk);
        QCOMPARE(c->caps.fileWindow, window);
        const QByteArray data = fileBytes(size);
        const QString source = write("source.bin", data);

        TransferWatch up(c);
        QVERIFY(c->sendFile(source));
        // The first progress report, a zero, is already there when sendFile() returns, before the
        // event loop has run.
        QCOMPARE(up.progress, QList<qlonglong>{0});
        QVERIFY(waitUntil([&] { return up.done(); }, 20000));
        QCOMPARE(up.finishedTrue, 1);
        QCOMPARE(up.finishedFalse, 0);
        QVERIFY(up.rose());
        QCOMPARE(up.total, size);

        const QJsonObject begin = f->server.lastOf("file_begin");
        QCOMPARE(keysOf(begin), (QStringList{"name", "request_id", "sha256", "size", "type"}));
        QCOMPARE(begin.value("name").toString(), QStringLiteral("source.bin"));
        QCOMPARE(begin.value("size").toInteger(), size);
        QCOMPARE(begin.value("sha256").toString(), sha256Hex(data));
        QVERIFY(isUuidForm(begin.value("request_id").toString(), true));
        const QList<FakeChatServer::Received> chunks = f->server.receivedOfType("file_chunk");
        // Rounds the division up: 16385 bytes at 16384 per chunk give (16385 + 16383) / 16384 = 2.
        // An extra empty chunk or an unfilled one in the middle would change the count.
        QCOMPARE(chunks.size(), int((size + chunk - 1) / chunk));
        qint64 offset = 0;
        for (const FakeChatServer::Received& line : chunks) {
            // An upload chunk carries max_bytes only when the window is larger than one. The
            // file_get requests checked further down carry it with either kind of window.
            const QStringList keys = window == 1 ? QStringList{"data", "id", "offset", "request_id", "type"}
                                                 : QStringList{"data", "id", "max_bytes", "offset", "request_id", "type"};
            QCOMPARE(keysOf(line.message), keys);
            // Each chunk must start where the decoded bytes of the chunks before it ended.
            // Together with the final comparison to size, this rules out gaps, overlaps and
            // reordering.
            QCOMPARE(line.message.value("offset").toInteger(), offset);
            offset += QByteArray::fromBase64(line.message.value("data").toString().toLatin1()).size();
            QVERIFY(isUuidForm(line.message.value("request_id").toString(), true));
        }
        QCOMPARE(offset, size);
        QCOMPARE(keysOf(f->server.lastOf("file_finish")), (QStringList{"id", "request_id", "type"}));
        QCOMPARE(f->take().filter("phase"), (QStringList{"phase transferring", "phase confirming"}));

        // The server holds exactly the bytes; now back into a new file.
        const QString id = f->server.lastOf("file_finish").value("id").toString();
        QCOMPARE(f->server.files.value(id).data, data);
        const QJsonObject attachment = FakeChatServer::attachmentOf(id, f->server.files.value(id));
        const QString target = folder->filePath("target.bin");
        // The first watch stays connected to the same client, so the download is counted by both
        // watches, while this one starts from zero.
        TransferWatch down(c);
        QVERIFY(c->downloadFile(attachment, target));
        QVERIFY(waitUntil([&] { return down.done(); }, 20000));
        QCOMPARE(down.finishedTrue, 1);
        QCOMPARE(down.finishedFalse, 0);
        QVERIFY(down.rose());
        QCOMPARE(down.downloaded, QStringList{target});
        QCOMPARE(folder->readFile("target.bin"), data);
        const QList<FakeChatServer::Received> gets = f->server.receivedOfType("file_get");
        // The same rounded-up count as for the upload: even with a window of 8, no request may be
        // sent for an offset at or past the end of the file.
        QCOMPARE(gets.size(), int((size + chunk - 1) / chunk));
        QCOMPARE(keysOf(gets.first().message), (QStringList{"id", "max_bytes", "offset", "request_id", "type"}));
        QCOMPARE(gets.first().message.value("max_bytes").toInteger(), chunk);
        QCOMPARE(folder->files(), (QStringList{"source.bin", "target.bin"}));
        // Gives a late second finish signal time to arrive before the counts are compared.
        QTest::qWait(20);
        QCOMPARE(up.finishedTrue, 2); // it saw both transfers end, each once and never again
        QCOMPARE(down.finishedTrue, 1);
    }

    // A file of exactly one chunk has to finish straight after its only acknowledgement. An
    // off-by-one in the end test would show up as a second file_chunk.
    void exactlyOneChunkWithWindowOne()
    {
        QVERIFY(open());
        ChatClient* c = f->client;
        const QString source = write("one.bin", fileBytes(16384));
        QVERIFY(c->sendFile(source));
        QVERIFY(waitUntil([&] { return f->events.contains("finished true"); }) && f->settle());
        QStringList types;
        // Skips the two messages received before the upload, so the rest must be precisely the
        // three steps of a transfer.
        for (const FakeChatServer::Received& line : f->server.received.mid(2))
            types << line.type;
        QCOMPARE(types, (QStringList{"file_begin", "file_chunk", "file_finish"}));
        QCOMPARE(f->server.lastOf("file_chunk").value("offset").toInteger(), 0);
        QCOMPARE(f->take(), (QStringList{"phase transferring", "phase confirming", "finished true", "message 1"}));
        QVERIFY(!c->transferRunning());
        // An empty request id shows that the client is no longer waiting for a transfer reply.
        QVERIFY(c->transferRequestId.isEmpty());
    }

    // Walks one client through the states in which a transfer may not start: not connected, after
    // observe(), open but given an unusable file, and open but already busy.
    void uploadsAreRefusedWhenTheyCannotStart()
    {
        ChatClient* c = f->client;
        const QString source = write("a.bin", "abc");
        QVERIFY(!c->sendFile(source));
        QCOMPARE(f->take(), QStringList{Refused});
        QVERIFY(f->observe());
        f->take();
        QVERIFY(!c->sendFile(source));
        QCOMPARE(f->take(), QStringList{Refused});

        QVERIFY(open());
        // An empty file, a missing one and a directory all get the same text. write() is used
        // inline here, so the empty file really exists and is rejected for its size.
        QVERIFY(!c->sendFile(write("empty.bin", QByteArray())));
        QVERIFY(!c->sendFile(folder->filePath("missing.bin")));
        QVERIFY(!c->sendFile(folder->path()));
        QCOMPARE(f->take(), QStringList(3, "error Файл должен быть доступен и не быть пустым"));
        // A rejected file must not stay open, or its handle would outlive the failed call.
        QVERIFY(!c->uploadFile.isOpen());

        // With file_begin left unanswered the first upload stays pending, which keeps the client
        // busy for the next two calls.
        f->server.behaviours["file_begin"].silent = true;
        QVERIFY(c->sendFile(source));
        QVERIFY(!c->sendFile(source));
        QVERIFY(!c->downloadFile(f->server.addFile("x", "x"), folder->filePath("x")));
        // Two calls were refused but the log holds a single entry, so one of the two refusals
        // reports no text.
        QCOMPARE(f->take(), QStringList{Refused});
        // sendFile() returns before file_begin has gone out, because the file is hashed first; the
        // count therefore has to be polled.
        QTRY_COMPARE_WITH_TIMEOUT(f->server.countOf("file_begin"), 1, 10000);
    }

    // The append happens right after sendFile() returns and before the event loop runs again, so
    // this relies on a 3 MiB file not being fully hashed inside that call. The file grows from
    // 3145728 to 3145732 bytes and the client has to notice.
    void aFileThatChangesWhileHashedIsNotSent()
    {
        QVERIFY(open());
        ChatClient* c = f->client;
        const QString source = write("growing.bin", fileBytes(3 * 1048576));
        QVERIFY(c->sendFile(source));
        QFile file(source);
        QVERIFY(file.open(QIODevice::Append));
        file.write("more");
        file.close();
        QVERIFY(waitUntil([&] { return f->events.contains("finished false"); }));
        QTest::qWait(20);
        // The list has no phase entry and no file_begin was sent: the upload ends before the
        // server hears of it.
        QCOMPARE(f->take(), (QStringList{"finished false", "error Не удалось прочитать файл или файл изменился"}));
        QCOMPARE(f->server.countOf("file_begin"), 0);
        QVERIFY(!c->transferRunning());
    }

    // Repeated replies are harmless because the second copy answers a request that is already
    // settled. The other faults acknowledge a position that does not follow from what was sent,
    // and they end the upload.
    void acknowledgementsMustMoveForwardInOrder_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("W 1, ack repeating the previous offset") << 1 << "previousOffset" << false;
        QTest::newRow("W 2, ack repeating the previous offset") << 2 << "previousOffset" << false;
        QTest::newRow("W 2, acks swapped") << 2 << "swap" << false;
        QTest::newRow("W 1, every reply twice") << 1 << "repeat" << true;
        QTest::newRow("W 2, every reply twice") << 2 << "repeat" << true;
        QTest::newRow("W 2, ack with the wrong offset") << 2 << "offset" << false;
    }

    void acknowledgementsMustMoveForwardInOrder()
    {
        QFETCH(int, window);
        QFETCH(QString, fault);
        QFETCH(bool, succeeds);
        QVERIFY(open(16384, window));
        ChatClient* c = f->client;
        FakeChatServer::Behaviour& b = f->server.behaviours["file_chunk"];
        // Exchanges the replies to the chunks at 0 and 16384. The acknowledgement for 32768 then
        // arrives first, and the one for 16384 would move progress backwards.
        if (fault == "swap")
            b.swapPairs = true;
        if (fault == "repeat")
            b.repeat = 2;
        // A correct acknowledgement names the offset just after its chunk. Here the chunk sent at
        // 16384 is answered with 16384 instead of 32768, so nothing has advanced. The chunk at 0
        // keeps its correct answer.
        if (fault == "previousOffset")
            b.rewrite = [](QJsonObject reply, const QJsonObject& request) {
                if (request.value("offset").toInteger() > 0)
                    reply.insert("offset", request.value("offset"));
                return reply;
            };
        // Turns 16384 into 16385. With a window of two that can still lie within the 32768 bytes
        // sent, so the offset has to match the end of a chunk and not merely stay in range.
        if (fault == "offset")
            b.rewrite = [](QJsonObject reply, const QJsonObject&) {
                reply.insert("offset", reply.value("offset").toInteger() + 1);
                return reply;
            };
        TransferWatch watch(c);
        QVERIFY(c->sendFile(write("f.bin", fileBytes(3 * 16384))));
        QVERIFY(waitUntil([&] { return watch.done(); }));
        QTest::qWait(30);
        QCOMPARE(watch.finishedTrue, succeeds ? 1 : 0);
        QCOMPARE(watch.finishedFalse, succeeds ? 0 : 1);
        QVERIFY(f->events.filter("error").isEmpty()); // these cancels carry no text
        if (!succeeds)
            QCOMPARE(f->server.countOf("file_cancel"), 1);
        if (fault == "swap")
            QCOMPARE(watch.progress.last(), 2 * 16384); // the second ack counted, the first cancelled
    }

    // Replies are matched by request id. This keeps the id of a chunk from a cancelled upload and
    // answers it while the next upload is running.
    void aReplyToARequestBeforeACancelIsIgnored()
    {
        QVERIFY(open());
        ChatClient* c = f->client;
        f->server.behaviours["file_chunk"].silent = true;
        QVERIFY(c->sendFile(write("first.bin", fileBytes(40000))));
        QVERIFY(f->server.waitForCount("file_chunk", 1));
        const QJsonObject stale = f->server.lastOf("file_chunk");
        c->cancelTransfer();
        QVERIFY(f->server.waitForCount("file_cancel", 1));
        QVERIFY(isUuidForm(f->server.lastOf("file_cancel").value("request_id").toString(), true));
        // The cancel message names no file; the server has to know which upload is meant.
        QCOMPARE(keysOf(f->server.lastOf("file_cancel")), (QStringList{"request_id", "type"}));
        // The second upload needs normal answers, so the silence set for the first is lifted
        // before it starts.
        f->server.behaviours.clear();

        TransferWatch watch(c);
        QVERIFY(c->sendFile(write("second.bin", fileBytes(40000, 9))));
        // Counts include the first upload, so a count of two means the second one has begun. The
        // late reply then meets a live transfer and not an idle client.
        QVERIFY(f->server.waitForCount("file_begin", 2));
        f->server.send(f->connectionOf(), {{"type", "file_reply"},
                                           {"request_id", stale.value("request_id")},
                                           {"ok", true},
                                           {"action", "file_chunk"},
                                           {"offset", 16384}});
        QVERIFY(waitUntil([&] { return watch.done(); }));
        QCOMPARE(watch.finishedTrue, 1);
        QVERIFY(watch.rose());
    }

    // Each row spoils one key of an otherwise usable attachment. The digest row is one digit short
    // of the 64 in a SHA-256 hex string, and the UUID row with a path shows that a valid beginning
    // is not enough.
    void downloadsAreRefusedForUnusableAttachments_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("expired") << "expired" << QJsonValue(true);
        QTest::newRow("size 0") << "size" << QJsonValue(0);
        QTest::newRow("size -1") << "size" << QJsonValue(-1);
        QTest::newRow("size as text") << "size" << QJsonValue("100");
        QTest::newRow("63-digit digest") << "sha256" << QJsonValue(QString(63, 'a'));
        QTest::newRow("id not a UUID") << "id" << QJsonValue("42");
        QTest::newRow("UUID followed by a path") << "id" << QJsonValue("0f8fad5b-d9cb-469f-a165-70867728950e/../x");
        QTest::newRow("id missing") << "id" << QJsonValue(QJsonValue::Undefined);
    }

    // These refusals are silent: downloadFile() returns false with no event, no request and no
    // file created.
    void downloadsAreRefusedForUnusableAttachments()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QVERIFY(open());
        QJsonObject attachment = f->server.addFile("f.bin", "data");
        // An undefined value marks the row in which the key is absent altogether.
        if (value.isUndefined())
            attachment.remove(key);
        else
            attachment.insert(key, value);
        QVERIFY(!f->client->downloadFile(attachment, folder->filePath("t")));
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("file_get"), 0);
        QVERIFY(f->events.isEmpty());
        QVERIFY(folder->files().isEmpty());
    }

    // The parent folders of the target do not exist, so creating the file fails and, unlike a bad
    // attachment, this is reported to the user.
    void aDownloadThatCannotCreateItsFileSaysSo()
    {
        QVERIFY(open());
        QVERIFY(!f->client->downloadFile(f->server.addFile("f.bin", "data"), folder->filePath("no/such/folder/t")));
        QCOMPARE(f->take(), QStringList{"error Не удалось создать файл"});
        QVERIFY(!f->client->transferRunning());
        // A client that was never connected refuses even a good attachment with a writable target.
        ChatClient idle;
        QVERIFY(!idle.downloadFile(f->server.addFile("f.bin", "data"), folder->filePath("t")));
    }

    // A download over an existing file replaces it only when the digest matched; every other
    // ending leaves the old file byte for byte and no temporary file beside it.
    void aDownloadReplacesItsTargetOnlyOnAMatchingDigest_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("window");
        // Holds the expected text without its "error " prefix; an empty string means that the
        // ending adds no error text of its own.
        QTest::addColumn<QString>("error");
        QTest::newRow("digest matches") << "match" << 1 << "";
        QTest::newRow("digest matches, W 2") << "match" << 2 << "";
        QTest::newRow("wrong digest") << "wrongDigest" << 1 << "Контрольная сумма файла не совпала";
        QTest::newRow("wrong digest, W 2") << "wrongDigest" << 2 << "Контрольная сумма файла не совпала";
        // The digest is right but written in capitals. The download starts and then fails at the
        // end, so the comparison is case-sensitive.
        QTest::newRow("upper-case digest") << "upperCase" << 1 << "Контрольная сумма файла не совпала";
        QTest::newRow("disconnect mid-transfer") << "disconnect" << 1 << "";
        QTest::newRow("disconnect mid-transfer, W 2") << "disconnect" << 2 << "";
        QTest::newRow("cancel") << "cancel" << 1 << "";
        QTest::newRow("time-out") << "timeout" << 1 << "Передача файла прервана по тайм-ауту";
        // With a window of two the request for offset 16384 can go out before the first reply is
        // in. A first chunk of only 16383 bytes would then leave a one-byte hole.
        QTest::newRow("short chunk, W 2") << "short" << 2 << "";
        QTest::newRow("oversize chunk") << "oversize" << 1 << "";
        QTest::newRow("oversize chunk, W 2") << "oversize" << 2 << "";
        QTest::newRow("chunk past the end") << "pastEnd" << 1 << "";
        QTest::newRow("chunk of another file") << "otherId" << 1 << "";
        QTest::newRow("empty chunk") << "empty" << 1 << "";
        // mid(6) cuts off the six characters of "error ", which the comparison adds again.
        QTest::newRow("refused by the server") << "refused" << 1 << FileRefused.mid(6);
        QTest::newRow("connection closed by the owner") << "close" << 2 << "";
    }

    void aDownloadReplacesItsTargetOnlyOnAMatchingDigest()
    {
        QFETCH(QString, ending);
        QFETCH(int, window);
        QFETCH(QString, error);
        QVERIFY(open(16384, window));
        ChatClient* c = f->client;
        const QByteArray old = "the old contents of the target file";
        const QString target = write("target.bin", old);
        // 82020 bytes make six chunks, five full ones and a last one of 100 bytes, so the faults
        // from offset 32768 on strike in the middle.
        const QByteArray data = fileBytes(5 * 16384 + 100);
        QJsonObject attachment = f->server.addFile("f.bin", data);
        FakeChatServer::Behaviour& b = f->server.behaviours["file_get"];
        // Alters the chunk object only from the third chunk on, so good bytes have already been
        // stored when the fault arrives. The object is a copy and has to be inserted back. The
        // change is captured by value because the stored function runs after this helper has
        // returned.
        const auto chunkRewrite = [&b](std::function<void(QJsonObject&)> change) {
            b.rewrite = [change](QJsonObject reply, const QJsonObject& request) {
                if (request.value("offset").toInteger() >= 2 * 16384) {
                    QJsonObject chunk = reply.value("chunk").toObject();
                    change(chunk);
                    reply.insert("chunk", chunk);
                }
                return reply;
            };
        };
        if (ending == "wrongDigest")
            attachment.insert("sha256", sha256Hex("something else"));
        if (ending == "upperCase")
            attachment.insert("sha256", sha256Hex(data).toUpper());
        if (ending == "disconnect")
            b.dropAt = 3;
        if (ending == "short")
            b.chunkLimit = 16384 - 1;
        // One byte more than the 16384 that were asked for.
        if (ending == "oversize")
            chunkRewrite([](QJsonObject& chunk) {
                chunk.insert("data", QString::fromLatin1(QByteArray(16385, 'x').toBase64()));
            });
        // Offset 163840 lies beyond the 82020 bytes of the file.
        if (ending == "pastEnd")
            chunkRewrite([](QJsonObject& chunk) { chunk.insert("offset", 10 * 16384); });
        if (ending == "otherId")
            chunkRewrite([](QJsonObject& chunk) { chunk.insert("id", QUuid::createUuid().toString(QUuid::WithoutBraces)); });
        if (ending == "empty")
            chunkRewrite([](QJsonObject& chunk) { chunk.insert("data", ""); });
        if (ending == "refused")
            b.rewrite = [](QJsonObject reply, const QJsonObject& request) {
                if (request.value("offset").toInteger() >= 2 * 16384)
                    reply.insert("ok", false);
                return reply;
            };
        if (ending == "cancel" || ending == "timeout" || ending == "close") {
            // Stalls after two chunks, with bytes already in the temporary file.
            b.rewrite = [](QJsonObject reply, const QJsonObject& request) {
                return request.value("offset").toInteger() >= 2 * 16384 ? QJsonObject() : reply;
            };
        }

        TransferWatch watch(c);
        QVERIFY(c->downloadFile(attachment, target));
        if (ending == "cancel" || ending == "timeout" || ending == "close") {
            // Waits until two chunks are stored and the third request has reached the server, so
            // the stop happens with bytes on disk and a reply outstanding.
            QVERIFY(waitUntil([&] { return c->transferDone == 2 * 16384 && f->server.countOf("file_get") >= 3; }));
            if (ending == "cancel")
                c->cancelTransfer();
            if (ending == "close")
                c->close();
            if (ending == "timeout") {
                // At exactly 10000 ms the download must still be running; the following tick ends
                // it.
                f->tick(10000);
                QVERIFY(!watch.done());
                f->tick();
            }
        }
        QVERIFY(waitUntil([&] { return watch.done(); }));
        QTest::qWait(20);
        QStringList events = f->take();
        if (ending == "disconnect") // the socket's own report comes first
            QCOMPARE(events.takeFirst(), QStringLiteral("error Соединение чата прервано; повторное подключение…"));
        if (ending == "match") {
            QCOMPARE(watch.finishedTrue, 1);
            QCOMPARE(folder->readFile("target.bin"), data);
            // A download logs no phase entries, unlike an upload, and reports its success before
            // naming the file.
            QCOMPARE(events, (QStringList{"finished true", "downloaded"}));
        } else {
            QCOMPARE(watch.finishedFalse, 1);
            QCOMPARE(watch.finishedTrue, 0);
            QCOMPARE(folder->readFile("target.bin"), old);
            QCOMPARE(events.first(), QStringLiteral("finished false"));
            // Only error entries are compared, since closing the client also logs its change of
            // readiness.
            QCOMPARE(events.filter("error"), error.isEmpty() ? QStringList() : QStringList{"error " + error});
        }
        // The target being the only file proves that the temporary one was removed or renamed.
        QCOMPARE(folder->files(), QStringList{"target.bin"});
        QVERIFY(!c->transferRunning());
        QCOMPARE(f->server.countOf("file_cancel"), 0); // cancelling a download sends nothing
    }

    // The cancel has to reach the server although the connection is being closed. A client that
    // dropped the socket at once would leave the server with a half-sent file.
    void closingDuringAnUploadStillTellsTheServer()
    {
        QVERIFY(open());
        ChatClient* c = f->client;
        f->server.behaviours["file_chunk"].silent = true;
        QVERIFY(c->sendFile(write("f.bin", fileBytes(50000))));
        QVERIFY(f->server.waitForCount("file_chunk", 1));
        f->take();
        c->close();
        // The transfer is reported as ended before the client reports that it is no longer ready.
        QCOMPARE(f->take(), (QStringList{"finished false", "readyChanged false"}));
        QVERIFY(f->server.waitForCount("file_cancel", 1));
        QVERIFY(!c->uploadFile.isOpen());
    }

    // The claimed size passes the checks at the start, and the mismatch only ends the download
    // once it is running. 2^62 fits a signed 64-bit integer and is exact as a double, so
    // transferTotal can be compared without rounding.
    void aSizeLargerThanTheFileIsNotTrusted()
    {
        QVERIFY(open(16384, 2));
        ChatClient* c = f->client;
        const QString target = write("target.bin", "old");
        QJsonObject attachment = f->server.addFile("f.bin", fileBytes(20000));
        attachment.insert("size", 4611686018427387904.0); // 2^62
        TransferWatch watch(c);
        QVERIFY(c->downloadFile(attachment, target));
        QCOMPARE(c->transferTotal, Q_INT64_C(4611686018427387904));
        QVERIFY(waitUntil([&] { return watch.done(); }));
        QCOMPARE(watch.finishedFalse, 1);
        QCOMPARE(folder->readFile("target.bin"), QByteArray("old"));
        QCOMPARE(folder->files(), QStringList{"target.bin"});
    }

    // Replies that answer the right request but carry wrong types: each ends the transfer as the
    // rules say (or is taken as an unknown action), never with a crash or a touched target.
    void transferRepliesOfWrongTypes_data()
    {
        QTest::addColumn<QString>("type");     // the request whose first reply is spoiled
        QTest::addColumn<QString>("key");      // "chunk.x" for a key of the chunk object
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("outcome");  // "cancel", "refused" (cancel with its text) or "done"
        // Only a real boolean true counts as success; the text "true" is treated like a refusal,
        // as is a missing key.
        QTest::newRow("download, ok as text") << "file_get" << "ok" << QJsonValue("true") << "refused";
        QTest::newRow("download, ok absent") << "file_get" << "ok" << QJsonValue(QJsonValue::Undefined) << "refused";
        QTest::newRow("download, chunk as text") << "file_get" << "chunk" << QJsonValue("x") << "cancel";
        QTest::newRow("download, chunk offset as text") << "file_get" << "chunk.offset" << QJsonValue("0") << "cancel";
        QTest::newRow("download, chunk id as number") << "file_get" << "chunk.id" << QJsonValue(5) << "cancel";
        QTest::newRow("download, chunk data as number") << "file_get" << "chunk.data" << QJsonValue(12) << "cancel";
        QTest::newRow("download, chunk data not base64") << "file_get" << "chunk.data" << QJsonValue("!!!!") << "cancel";
        // A download reply is judged by its request id and its chunk, so an odd action does not
        // stop it. For an upload the action matters, and the rows with a wrong one end as refused.
        QTest::newRow("download, action as number") << "file_get" << "action" << QJsonValue(7) << "done";
        QTest::newRow("download, action in capitals") << "file_get" << "action" << QJsonValue("FILE_GET") << "done";
        // Only an upload finishes on "file_finish"; a download goes on to its verified end.
        QTest::newRow("download, answered as a finish") << "file_get" << "action" << QJsonValue("file_finish") << "done";
        QTest::newRow("upload, id as number") << "file_begin" << "id" << QJsonValue(5) << "cancel";
        QTest::newRow("upload, id a UUID with a tail") << "file_begin" << "id" << QJsonValue("0f8fad5b-d9cb-469f-a165-70867728950e/x") << "cancel";
        QTest::newRow("upload, offset as text") << "file_chunk" << "offset" << QJsonValue("16384") << "cancel";
        QTest::newRow("upload, offset 2^62") << "file_chunk" << "offset" << QJsonValue(4611686018427387904.0) << "cancel";
        QTest::newRow("upload, action in capitals") << "file_chunk" << "action" << QJsonValue("FILE_CHUNK") << "refused";
        QTest::newRow("upload, finish answered as a download") << "file_finish" << "action" << QJsonValue("file_get") << "refused";
    }

    void transferRepliesOfWrongTypes()
    {
        QFETCH(QString, type);
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(QString, outcome);
        QVERIFY(open());
        ChatClient* c = f->client;
        // The counter lets only the first reply be spoiled, so the "done" rows continue with
        // correct ones. The function captures locals by reference and is valid only while this
        // test runs.
        int spoiled = 0;
        f->server.behaviours[type].rewrite = [&](QJsonObject reply, const QJsonObject&) {
            if (spoiled++ > 0)
                return reply;
            // Points at the reply itself or at a copy of its chunk object. For "chunk.offset" the
            // name becomes "offset" and the copy is changed, so it has to be put back into the
            // reply afterwards.
            QJsonObject* target = &reply;
            QJsonObject chunk = reply.value("chunk").toObject();
            QString name = key;
            if (key.startsWith("chunk.")) {
                target = &chunk;
                name = key.mid(6);
            }
            if (value.isUndefined())
                target->remove(name);
            else
                target->insert(name, value);
            if (key.startsWith("chunk."))
                reply.insert("chunk", chunk);
            return reply;
        };
        const QString target = write("target.bin", "old");
        TransferWatch watch(c);
        if (type == "file_get")
            QVERIFY(c->downloadFile(f->server.addFile("f.bin", fileBytes(40000)), target));
        else
            QVERIFY(c->sendFile(write("up.bin", fileBytes(40000))));
        QVERIFY(waitUntil([&] { return watch.done(); }));
        QTest::qWait(20);
        QCOMPARE(watch.finishedTrue, outcome == "done" ? 1 : 0);
        QCOMPARE(watch.finishedFalse, outcome == "done" ? 0 : 1);
        QCOMPARE(f->events.filter("error").size(), outcome == "refused" ? 1 : 0);
        // A completed download must have replaced the old contents in full, and a failed one must
        // not have touched them.
        if (type == "file_get")
            QCOMPARE(folder->readFile("target.bin"), outcome == "done" ? fileBytes(40000) : QByteArray("old"));
        QVERIFY(!c->transferRunning());
    }

    // The limit is exceeded, not merely reached: after 10000 ms of silence the upload still runs,
    // and the next tick ends it.
    void idleTransfersTimeOutAtTheFirstTickAfter10000Ms()
    {
        QVERIFY(open());
        ChatClient* c = f->client;
        f->server.behaviours["file_chunk"].silent = true;
        QVERIFY(c->sendFile(write("f.bin", fileBytes(100))));
        QVERIFY(f->server.waitForCount("file_chunk", 1));
        f->take();
        f->tick(10000);
        QVERIFY(c->transferRunning());
        QVERIFY(f->events.isEmpty());
        f->tick();
        QCOMPARE(f->take(), (QStringList{"finished false", "error Передача файла прервана по тайм-ауту"}));
        QVERIFY(!c->transferRunning());
        // A timed-out upload also tells the server, whereas a timed-out download sends no cancel.
        QVERIFY(f->server.waitForCount("file_cancel", 1));
        // Media reads have no time-out of their own.
        f->server.behaviours["file_get"].silent = true;
        // The read stays unanswered, and 10001 ms, enough to end a transfer, leave its request
        // pending and log nothing.
        c->readMediaChunk(QUuid::createUuid().toString(QUuid::WithoutBraces), 0);
        f->tick(10001);
        QVERIFY(f->events.isEmpty());
        QVERIFY(!c->mediaRequestId.isEmpty());
    }

    // Media reads and transfers both use file_get but keep separate request ids in the client, so
    // their replies must not be mixed up when they interleave.
    void mediaReadsRunBesideATransfer()
    {
        QVERIFY(open(16384, 2));
        ChatClient* c = f->client;
        const QByteArray media = fileBytes(50000, 3);
        const QJsonObject clip = f->server.addFile("clip.mp4", media);
        // A negative offset is dropped without sending a request.
        c->readMediaChunk(clip.value("id").toString(), -1);
        QTest::qWait(20);
        QCOMPARE(f->server.countOf("file_get"), 0);

        const QByteArray data = fileBytes(100000);
        const QJsonObject attachment = f->server.addFile("f.bin", data);
        QList<QJsonObject> chunks;
        QObject scope; // the client outlives the test
        // Each chunk asks for the next from inside the signal, at 16384 and then 32768, so the
        // client must already be free for a new read when it emits. Reading stops after three
        // chunks, before the last 848 of the 50000 bytes.
        QObject::connect(c, &ChatClient::mediaChunkReceived, &scope, [&](const QJsonObject& chunk, bool ok) {
            QVERIFY(ok);
            chunks << chunk;
            if (chunks.size() < 3)
                c->readMediaChunk(clip.value("id").toString(), chunks.size() * 16384);
        });
        TransferWatch watch(c);
        QVERIFY(c->downloadFile(attachment, folder->filePath("t.bin")));
        c->readMediaChunk(clip.value("id").toString(), 0);
        c->readMediaChunk(clip.value("id").toString(), 999); // one at a time: ignored
        QVERIFY(waitUntil([&] { return watch.done() && chunks.size() == 3; }));
        QCOMPARE(watch.finishedTrue, 1);
        QCOMPARE(folder->readFile("t.bin"), data);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(chunks.at(i).value("offset").toInteger(), i * 16384);
            QCOMPARE(QByteArray::fromBase64(chunks.at(i).value("data").toString().toLatin1()), media.mid(i * 16384, 16384));
        }
        for (const FakeChatServer::Received& line : f->server.receivedOfType("file_get")) {
            if (line.message.value("id") == clip.value("id")) {
                QCOMPARE(keysOf(line.message), (QStringList{"id", "max_bytes", "offset", "request_id", "type"}));
                QVERIFY(isUuidForm(line.message.value("request_id").toString(), true));
            }
        }
        QTest::qWait(20);
        // Three media requests plus seven for the download, as 100000 bytes are six full chunks
        // and 1696 bytes. The reads at -1 and 999 add nothing.
        QCOMPARE(f->server.countOf("file_get"), 3 + 7);
    }

    // Cancels the running upload and starts another from within the progress signal. After
    // emitting, the client must not go on using the state of the first transfer, as it now belongs
    // to the second.
    void receiversMayStartANewTransferFromInsideTheSignals()
    {
        QVERIFY(open(16384, 2));
        ChatClient* c = f->client;
        const QString first = write("first.bin", fileBytes(5 * 16384));
        const QString second = write("second.bin", fileBytes(3 * 16384, 4));
        bool switched = false;
        QObject scope; // the client outlives the test
        QObject::connect(c, &ChatClient::transferProgress, &scope, [&](qlonglong done, qlonglong) {
            if (done >= 16384 && !switched) {
                // Set before the calls below, because the second upload also passes 16384 bytes
                // and would otherwise be cancelled in turn.
                switched = true;
                c->cancelTransfer();
                QVERIFY(c->sendFile(second));
            }
        });
        TransferWatch watch(c);
        QVERIFY(c->sendFile(first));
        // Waits for a success instead of done(), which the cancelled first upload would already
        // satisfy.
        QVERIFY(waitUntil([&] { return watch.finishedTrue == 1; }));
        QTest::qWait(50);
        QCOMPARE(watch.finishedFalse, 1);
        QCOMPARE(watch.finishedTrue, 1);
        // The last file_finish belongs to the second upload, and its stored bytes must contain
        // nothing of the first file.
        const QString id = f->server.lastOf("file_finish").value("id").toString();
        QCOMPARE(f->server.files.value(id).data, fileBytes(3 * 16384, 4));
    }
};

// The class uses Q_OBJECT inside a source file, so the code generated for it has to be included
// here, after the class is complete.
QUORLANE_GUILESS_TEST_MAIN(TestChatTransfer)
#include "tst_chat_transfer.moc"
