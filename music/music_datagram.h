#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>

#include <optional>

// One datagram between a client and the music relay: the client's 16-byte ticket, a kind byte,
// and for audio a big-endian sequence number, the broadcast's 16-byte generation and one Opus
// packet of 20 ms of 48 kHz stereo.
struct MusicDatagram
{
    static constexpr int TicketBytes = 16;
    static constexpr int GenerationBytes = 16;
    static constexpr int KeepaliveBytes = 17;
    static constexpr int KindOffset = 16;
    static constexpr int SequenceOffset = 17;
    static constexpr int GenerationOffset = 21;
    static constexpr int PayloadOffset = 37;
    static constexpr int MaxSentPayload = 1000;
    static constexpr int MinAudioBytes = PayloadOffset + 1;
    static constexpr int MaxAcceptedBytes = 1200;
    static constexpr char Keepalive = 0;
    static constexpr char Audio = 1;

    // What an accepted audio datagram carries; `opus` points into the datagram read.
    struct AudioPacket
    {
        quint32 sequence = 0;
        QByteArrayView opus;
    };

    static QByteArray keepalive(QByteArrayView ticket);
    static QByteArray audio(QByteArrayView ticket, quint32 sequence, QByteArrayView generation, QByteArrayView opus);

    // The audio packet of a datagram the relay delivered to the holder of `ticket` for the
    // broadcast `generation`: 38..1200 bytes, kind audio, both 16-byte fields equal. Nothing
    // for anything else, including any datagram while `generation` is not 16 bytes long.
    static std::optional<AudioPacket> parseAudio(QByteArrayView datagram, QByteArrayView ticket,
                                                 QByteArrayView generation);
};

// The relay's coordinates from a "music_ready" message: "port" a whole number 1..65535 and
// "ticket" the hexadecimal text of exactly 16 bytes.
struct MusicReady
{
    quint16 port = 0;
    QByteArray ticket;

    static std::optional<MusicReady> parse(const QJsonObject& message);
};

// A JSON value's text taken as Latin-1 bytes and read as hexadecimal, the way the server's
// tickets and generations are written; a value that is no string gives no bytes.
QByteArray musicHexBytes(const QJsonValue& value);
