// What reaches the music transport from outside: datagrams on the music socket and the relay's
// coordinates in "music_ready". The first byte picks the parser: even, the rest is one datagram
// for the holder of a fixed ticket during a fixed broadcast; odd, the rest is the JSON text of a
// "music_ready" message. Besides crashes it checks what the transport relies on: an accepted
// datagram lies within the accepted sizes and carries the ticket and generation asked for, and an
// accepted "music_ready" names a usable port and a 16-byte ticket.

#include "music/music_datagram.h"
#include "tests/fuzz/fuzz_application.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (data[0] % 2 == 0) {
        static const QByteArray ticket = QByteArray::fromHex("0123456789abcdef0123456789abcdef");
        static const QByteArray generation = QByteArray::fromHex("fedcba9876543210fedcba9876543210");
        const auto audio = MusicDatagram::parseAudio(input, ticket, generation);
        if (!audio)
            return 0;
        if (input.size() < MusicDatagram::MinAudioBytes || input.size() > MusicDatagram::MaxAcceptedBytes ||
            !input.startsWith(ticket) || input.at(16) != MusicDatagram::Audio || input.mid(21, 16) != generation ||
            audio->opus != QByteArrayView(input).sliced(37) || audio->sequence != qFromBigEndian<quint32>(input.constData() + 17))
            std::abort();
        if (MusicDatagram::audio(ticket, audio->sequence, generation, audio->opus) != input)
            std::abort();
        return 0;
    }
    const QJsonObject message = QJsonDocument::fromJson(input).object();
    const auto ready = MusicReady::parse(message);
    if (ready && (ready->port == 0 || ready->ticket.size() != MusicDatagram::TicketBytes))
        std::abort();
    return 0;
}
