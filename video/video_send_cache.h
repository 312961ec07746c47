#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QtGlobal>

// The sender's recently sent video datagrams, kept so that fragments reported missing can be
// sent again without the encoder. Bounded by age, count and bytes; used on one thread only.
class VideoSendCache
{
public:
    static constexpr qint64 MaxBytes = 2097152;
    static constexpr int MaxItems = 4096;
    static constexpr qint64 MaxAgeMs = 500;
    static constexpr int MaxDatagramBytes = 1472;
    static constexpr uint MaxFragmentIndex = 4095;

    struct Item
    {
        QByteArray datagram;
        qint64 lastSentMs = -1000; // so the first resend is never held back
    };

    struct Age
    {
        quint64 key = 0;
        qint64 timeMs = 0;
    };

    static quint64 keyOf(uint frameId, int fragmentIndex)
    {
        return (quint64(frameId) << 16) | quint64(quint16(fragmentIndex));
    }

    // Refuses indexes above 4095 and datagrams of 0 or more than 1472 bytes; keeps an item
    // already cached under the same key unchanged.
    void put(uint frameId, int fragmentIndex, const QByteArray& datagram, qint64 nowMs);
    // Drops, oldest first, what was cached 500 ms or more before nowMs.
    void expire(qint64 nowMs);
    // Drops the oldest entry.
    void evict();
    // The item to read and update in place, or null.
    Item* find(uint frameId, int fragmentIndex);
    void clear();

    QHash<quint64, Item> items;
    QList<Age> ages; // insertion order, oldest first
    qint64 bytes = 0;
};
