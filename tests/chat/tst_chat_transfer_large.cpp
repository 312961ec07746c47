#include "tests/support/test_main.h"
#include "transfer_helpers.h"

using testsupport::FakeChatServer;
using testsupport::TemporaryFolder;
using testsupport::waitUntil;

// 50 MB both ways at the largest chunk and window: the bytes arrive whole while the client's
// receive side never holds more than its cap and its send queue stays under 2 MiB.
class TestChatTransferLarge : public ChatTest
{
    Q_OBJECT

private slots:
    void fiftyMegabytesBothWaysWithinTheBufferLimits()
    {
        TemporaryFolder folder;
        f->server.capabilities.fileChunkBytes = 524288;
        f->server.capabilities.fileWindow = 2;
        f->server.recordFileData = false;
        QVERIFY(f->openChat());
        ChatClient* c = f->client;
        QCOMPARE(c->caps.fileChunkBytes, qint64(524288));
        QCOMPARE(c->caps.fileWindow, 2);

        qint64 mostBuffered = 0;
        qint64 mostQueued = 0;
        const auto sample = [&] {
            mostBuffered = qMax(mostBuffered, qMax<qint64>(c->readBuffer.size(), c->socket.bytesAvailable()));
            mostQueued = qMax(mostQueued, c->socket.bytesToWrite());
        };
        // Connected after the client's own slots: they see what the client left behind.
        QObject::connect(&c->socket, &QTcpSocket::readyRead, c, sample);
        QObject::connect(&c->socket, &QTcpSocket::bytesWritten, c, sample);
        QObject::connect(c, &ChatClient::transferProgress, c, sample);

        const QByteArray data = fileBytes(50 * 1000 * 1000);
        QVERIFY(folder.writeFile("source.bin", data));
        TransferWatch up(c);
        QVERIFY(c->sendFile(folder.filePath("source.bin")));
        // The fake server shares this thread: each piece takes a few turns of its loop, slow under
        // a sanitizer on a busy machine. The bound is for that machine; the pace is the benchmark's.
        QVERIFY(waitUntil([&] { return up.done(); }, 150000));
        QCOMPARE(up.finishedTrue, 1);
        QVERIFY(up.rose());
        QCOMPARE(up.total, data.size());
        const QString id = f->server.lastOf("file_finish").value("id").toString();
        QVERIFY(f->server.files.value(id).data == data);

        TransferWatch down(c);
        const QJsonObject attachment = FakeChatServer::attachmentOf(id, f->server.files.value(id));
        QVERIFY(c->downloadFile(attachment, folder.filePath("target.bin")));
        QVERIFY(waitUntil([&] { return down.done(); }, 150000));
        QCOMPARE(down.finishedTrue, 1);
        QVERIFY(down.rose());
        QVERIFY(folder.readFile("target.bin") == data);
        QTest::qWait(20);
        QCOMPARE(up.finishedTrue, 2);
        QCOMPARE(down.finishedTrue, 1);

        QVERIFY2(mostBuffered <= 0x100001, qPrintable(QString::number(mostBuffered)));
        QVERIFY2(mostQueued <= 2 * 1024 * 1024, qPrintable(QString::number(mostQueued)));
        QVERIFY(mostBuffered > 0 && mostQueued > 0);
        qInfo("largest read buffer %lld bytes, largest send queue %lld bytes", mostBuffered, mostQueued);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestChatTransferLarge)
#include "tst_chat_transfer_large.moc"
