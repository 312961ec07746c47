// The music transport's wire format: the datagrams a client sends, what it accepts from the
// relay, and the relay coordinates it takes from "music_ready".

#include "music/music_datagram.h"
#include "tests/support/test_main.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

namespace {

// Builds datagrams with the sending functions and gives them to the parser, either intact or with
// a byte changed, along with the ticket and generation it should expect. Both directions share one
// 37-byte header: 16 bytes of ticket, 1 of kind, 4 of sequence with the high byte first and 16 of
// generation; the payload follows. The slots ending in _data build the rows, and the slot of the
// same name without that ending checks each row. Ticket serves both halves, as raw bytes in
// datagrams and as hex text in the JSON messages.
const QByteArray Ticket = QByteArray::fromHex("0123456789abcdef0123456789abcdef");
const QByteArray Generation = QByteArray::fromHex("fedcba9876543210fedcba9876543210");

// The result is 37 + payloadBytes long: audioOf(0) is a bare header, and audioOf(1200 - 37) comes
// to exactly 1200 bytes.
QByteArray audioOf(int payloadBytes, quint32 sequence = 7)
{
    return MusicDatagram::audio(Ticket, sequence, Generation, QByteArray(payloadBytes, '\x5a'));
}

} // namespace

class MusicDatagramTest : public QObject
{
    Q_OBJECT

private slots:
    void layout()
    {
        QCOMPARE(MusicDatagram::keepalive(Ticket), Ticket + QByteArray(1, '\0'));
        const QByteArray d = MusicDatagram::audio(Ticket, 258, Generation, "opus");
        // The hex reads as 01 for the kind and 00000102 for sequence 258 (1 * 256 + 2). With the
        // low byte first it would be 02010000.
        QCOMPARE(d, Ticket + QByteArray::fromHex("0100000102") + Generation + "opus");
        // Offset 17 skips the ticket and the kind. A sequence with its top bit set has to go out
        // unchanged.
        QCOMPARE(MusicDatagram::audio(Ticket, 0xfffffffe, Generation, "x").mid(17, 4), QByteArray::fromHex("fffffffe"));
    }

    void accepted_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<quint32>("sequence");
        QTest::addColumn<int>("payload");
        QTest::newRow("one payload byte") << audioOf(1, 1) << 1u << 1;
        QTest::newRow("largest sent") << audioOf(1000, 2) << 2u << 1000;
        // The upper limit of both values: 1201 bytes are refused below, and the sequence is the
        // largest a quint32 holds, so it cannot double as an error mark.
        QTest::newRow("1200 bytes") << audioOf(1200 - 37, 0xffffffff) << 0xffffffffu << 1163;
    }

    void accepted()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(quint32, sequence);
        QFETCH(int, payload);
        const auto audio = MusicDatagram::parseAudio(datagram, Ticket, Generation);
        QVERIFY(audio);
        QCOMPARE(audio->sequence, sequence);
        QCOMPARE(audio->opus.size(), payload);
        QCOMPARE(audio->opus.data(), datagram.constData() + 37);
    }

    void rejected_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QByteArray>("ticket");
        QTest::addColumn<QByteArray>("generation");
        QByteArray kind0 = audioOf(10);
        // Byte 16 is the kind. Changing it alone keeps the length, ticket and generation valid, so
        // the refusal must come from the kind. In the third variant, 0x81 would pass for 1 if the
        // top bit were masked off.
        kind0[16] = 0;
        QByteArray kind2 = audioOf(10);
        kind2[16] = 2;
        QByteArray kindHigh = audioOf(10);
        kindHigh[16] = char(0x81);
        QByteArray otherTicket = audioOf(10);
        // Index 15 is the last byte of the ticket, and 36 below is the last of the generation. A
        // comparison that stopped one byte short would accept these rows.
        otherTicket[15] = char(otherTicket[15] ^ 0x80);
        QByteArray otherGeneration = audioOf(10);
        otherGeneration[36] = char(otherGeneration[36] ^ 1);
        QTest::newRow("empty") << QByteArray() << Ticket << Generation;
        QTest::newRow("keepalive") << MusicDatagram::keepalive(Ticket) << Ticket << Generation;
        QTest::newRow("37 bytes, no payload") << audioOf(0) << Ticket << Generation;
        QTest::newRow("1201 bytes") << audioOf(1201 - 37) << Ticket << Generation;
        QTest::newRow("kind 0 with a payload") << kind0 << Ticket << Generation;
        QTest::newRow("kind 2") << kind2 << Ticket << Generation;
        QTest::newRow("kind with the high bit") << kindHigh << Ticket << Generation;
        QTest::newRow("another ticket") << otherTicket << Ticket << Generation;
        QTest::newRow("another generation") << otherGeneration << Ticket << Generation;
        QTest::newRow("no broadcast") << audioOf(10) << Ticket << QByteArray();
        // The first 15 bytes agree with the datagram, so matching a prefix must not be enough.
        QTest::newRow("broadcast of 15 bytes") << audioOf(10) << Ticket << Generation.left(15);
        QTest::newRow("no ticket") << audioOf(10) << QByteArray() << Generation;
        QTest::newRow("all zero, empty ticket") << QByteArray(40, '\0') << QByteArray() << QByteArray();
    }

    void rejected()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QByteArray, ticket);
        QFETCH(QByteArray, generation);
        QVERIFY(!MusicDatagram::parseAudio(datagram, ticket, generation));
    }

    void ready_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<int>("port"); // 0: refused
        const QString ticket = QString::fromLatin1(Ticket.toHex());
        QTest::newRow("valid") << QJsonObject{{"port", 40000}, {"ticket", ticket}} << 40000;
        QTest::newRow("upper-case ticket") << QJsonObject{{"port", 1}, {"ticket", ticket.toUpper()}} << 1;
        QTest::newRow("highest port") << QJsonObject{{"port", 65535}, {"ticket", ticket}} << 65535;
        QTest::newRow("port 0") << QJsonObject{{"port", 0}, {"ticket", ticket}} << 0;
        QTest::newRow("port 65536") << QJsonObject{{"port", 65536}, {"ticket", ticket}} << 0;
        // Far beyond the range of int: the value has to be checked while it is still a double,
        // since C++ leaves such a conversion undefined.
        QTest::newRow("port 1e300") << QJsonObject{{"port", 1e300}, {"ticket", ticket}} << 0;
        QTest::newRow("port -1") << QJsonObject{{"port", -1}, {"ticket", ticket}} << 0;
        QTest::newRow("port 80.5") << QJsonObject{{"port", 80.5}, {"ticket", ticket}} << 0;
        QTest::newRow("port as text") << QJsonObject{{"port", "80"}, {"ticket", ticket}} << 0;
        QTest::newRow("port null") << QJsonObject{{"port", QJsonValue::Null}, {"ticket", ticket}} << 0;
        QTest::newRow("port true") << QJsonObject{{"port", true}, {"ticket", ticket}} << 0;
        // Two hex digits make a byte: 30 digits give 15 bytes, 34 give 17, and 33 give no whole
        // number.
        QTest::newRow("ticket 15 bytes") << QJsonObject{{"port", 80}, {"ticket", ticket.left(30)}} << 0;
        QTest::newRow("ticket 17 bytes") << QJsonObject{{"port", 80}, {"ticket", ticket + "ab"}} << 0;
        QTest::newRow("ticket odd length") << QJsonObject{{"port", 80}, {"ticket", ticket + "a"}} << 0;
        QTest::newRow("ticket array") << QJsonObject{{"port", 80}, {"ticket", QJsonArray{ticket}}} << 0;
        QTest::newRow("ticket empty") << QJsonObject{{"port", 80}, {"ticket", ""}} << 0;
        QTest::newRow("nothing") << QJsonObject{} << 0;
    }

    void ready()
    {
        QFETCH(QJsonObject, message);
        QFETCH(int, port);
        const auto ready = MusicReady::parse(message);
        // Port 0 can stand for a refusal in the table because 0 is itself a refused port.
        QCOMPARE(bool(ready), port != 0);
        if (ready) {
            QCOMPARE(int(ready->port), port);
            QCOMPARE(ready->ticket, Ticket);
        }
    }
};

QUORLANE_GUILESS_TEST_MAIN(MusicDatagramTest)
#include "tst_music_datagram.moc"
