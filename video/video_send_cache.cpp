/*
 * Stores sent datagrams by frame and fragment, while `ages` lists the same keys in insertion
 * order, so that eviction from its front removes the oldest and `bytes` stays the sum of what is
 * held.
 */
#include "video/video_send_cache.h"

void VideoSendCache::put(uint frameId, int fragmentIndex, const QByteArray& datagram, qint64 nowMs)
{
    expire(nowMs);
    // The cast turns a negative index into a huge one, so one comparison refuses both.
    if (uint(fragmentIndex) > MaxFragmentIndex || datagram.isEmpty() || datagram.size() > MaxDatagramBytes)
        return;
    const quint64 key = keyOf(frameId, fragmentIndex);
    if (items.contains(key))
        return;
    while (!ages.isEmpty() && (bytes + datagram.size() > MaxBytes || items.size() >= MaxItems))
        evict();
    items.insert(key, Item{datagram, -1000});
    ages.append(Age{key, nowMs});
    bytes += datagram.size();
}

void VideoSendCache::expire(qint64 nowMs)
{
    while (!ages.isEmpty() && nowMs - ages.constFirst().timeMs >= MaxAgeMs)
        evict();
}

void VideoSendCache::evict()
{
    if (ages.isEmpty())
        return;
    const Age oldest = ages.takeFirst();
    const auto it = items.constFind(oldest.key);
    if (it != items.constEnd()) {
        bytes -= it->datagram.size();
        items.erase(it);
    }
}

VideoSendCache::Item* VideoSendCache::find(uint frameId, int fragmentIndex)
{
    if (uint(fragmentIndex) > MaxFragmentIndex)
        return nullptr;
    const auto it = items.find(keyOf(frameId, fragmentIndex));
    // Points into the hash, so it must not be kept across a later `put` or eviction.
    return it == items.end() ? nullptr : &it.value();
}

void VideoSendCache::clear()
{
    items.clear();
    ages.clear();
    bytes = 0;
}
