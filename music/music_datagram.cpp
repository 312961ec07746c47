/*
 * Packs and unpacks relay datagrams as fields laid end to end at fixed offsets. The builders
 * append what they are given, so callers must pass 16-byte tickets and generations for those
 * offsets to hold. MusicReady::parse yields a ticket of that size, and parseAudio compares both
 * fields before it hands out the payload.
 */
#include "music/music_datagram.h"

#include <QJsonValue>
#include <QString>
#include <QtEndian>

#include <cmath>

QByteArray MusicDatagram::keepalive(QByteArrayView ticket)
{
    QByteArray datagram;
    datagram.reserve(KeepaliveBytes);
    datagram.append(ticket);
    datagram.append(Keepalive);
    return datagram;
}

QByteArray MusicDatagram::audio(QByteArrayView ticket, quint32 sequence, QByteArrayView generation, QByteArrayView opus)
{
    QByteArray datagram;
    datagram.reserve(PayloadOffset + opus.size());
    datagram.append(ticket);
    datagram.append(Audio);
    char sequenceBytes[4];
    qToBigEndian(sequence, sequenceBytes);
    datagram.append(sequenceBytes, 4);
    datagram.append(generation);
    datagram.append(opus);
    return datagram;
}

std::optional<MusicDatagram::AudioPacket> MusicDatagram::parseAudio(QByteArrayView datagram, QByteArrayView ticket,
                                                                    QByteArrayView generation)
{
    // Comes first because the reads below use fixed offsets and need the whole header to be there.
    if (datagram.size() < MinAudioBytes || datagram.size() > MaxAcceptedBytes)
        return std::nullopt;
    if (ticket.size() != TicketBytes || datagram.first(TicketBytes) != ticket)
        return std::nullopt;
    if (datagram.at(KindOffset) != Audio)
        return std::nullopt;
    if (generation.size() != GenerationBytes || datagram.sliced(GenerationOffset, GenerationBytes) != generation)
        return std::nullopt;
    // The header takes 37 bytes, so a 137-byte datagram leaves 100 bytes of Opus.
    return AudioPacket{qFromBigEndian<quint32>(datagram.data() + SequenceOffset), datagram.sliced(PayloadOffset)};
}

std::optional<MusicReady> MusicReady::parse(const QJsonObject& message)
{
    const QJsonValue portValue = message.value(QLatin1String("port"));
    const double port = portValue.isDouble() ? portValue.toDouble() : 0;
    // A missing or non-numeric port became 0 and fails here; 80.5 fails because its floor is 80.
    if (!(port >= 1 && port <= 65535) || std::floor(port) != port)
        return std::nullopt;
    QByteArray ticket = musicHexBytes(message.value(QLatin1String("ticket")));
    if (ticket.size() != MusicDatagram::TicketBytes)
        return std::nullopt;
    return MusicReady{quint16(port), std::move(ticket)};
}

QByteArray musicHexBytes(const QJsonValue& value)
{
    // fromHex skips characters that are not hexadecimal, so callers judge the decoded length.
    return QByteArray::fromHex(value.toString().toLatin1());
}
