#pragma once

#include <QByteArray>
#include <QObject>

// Stamps each outgoing packet with the next 32-bit sequence number (wrapping, never reset).
// Lives on the voice engine's capture thread.
class Audio_Serializer : public QObject
{
    Q_OBJECT

public:
    explicit Audio_Serializer(QObject* parent = nullptr);

public slots:
    void Pack(const QByteArray& data);

signals:
    void Packet_Serialized(QByteArray data, uint seq);

private:
    quint32 nextSequence = 0;
};
