/*
 * Passes each packet on unchanged; the first one carries sequence number 0.
 */
#include "audio/audio_serializer.h"

Audio_Serializer::Audio_Serializer(QObject* parent) : QObject(parent) {}

void Audio_Serializer::Pack(const QByteArray& data)
{
    emit Packet_Serialized(data, nextSequence);
    ++nextSequence;
}
