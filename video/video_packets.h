#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QSet>
#include <QtGlobal>

#include <optional>

// One encoded H.264 frame (one access unit as the encoder emits it).
struct EncodedVideoFrame
{
    QByteArray data;
    quint32 frameId = 0;
    bool isKey = false;
    qint64 timestamp = 0; // capture time, ms of the sender's clock
};

// One piece of an encoded frame; the fields are, in order, the arguments of the video fragment
// signals and slots.
struct VideoFragment
{
    QByteArray data;
    quint32 frameId = 0;
    quint16 fragmentIndex = 0;
    quint16 totalFragments = 0;
    quint8 isKeyFragment = 0;
    qint64 timestamp = 0;
};

// Frame ids are 32-bit and wrap: a is at or before b when a == b or (a - b) read as a signed
// 32-bit number is negative.
inline bool frameIdAtOrBefore(quint32 a, quint32 b)
{
    return a == b || qint32(a - b) < 0;
}

class VideoPacketizer
{
public:
    static constexpr int MinPayloadSize = 256;
    static constexpr int MaxPayloadSize = 800;
    static constexpr qsizetype MaxFrameBytes = 3276800;
    static constexpr int MaxFragments = 4096;

    // The fragments of the frame in index order; empty when the payload size is outside
    // 256..800, the frame is empty or above 3,276,800 bytes, or it needs more than 4096 pieces.
    static QList<VideoFragment> split(const EncodedVideoFrame& frame, int payloadSize);
};

// Gathers the fragments of one stream into frames, within fixed memory bounds. Used on its
// owner's thread only; every time is a millisecond of the owner's monotonic clock.
class VideoAssembler
{
public:
    static constexpr int MaxPayloadBytes = 1400;
    static constexpr int MaxFragments = 4096;
    static constexpr qint64 MaxFrameBytes = 3276800;
    static constexpr qint64 MaxBufferedBytes = 8388608;
    static constexpr int MaxOpenFrames = 16;
    static constexpr int MaxRemembered = 256;
    static constexpr int MaxRepairIndices = 24;
    static constexpr int MaxRepairRequests = 3;

    struct Assembly
    {
        QMap<int, QByteArray> fragments;
        quint16 total = 0;
        quint8 isKey = 0;
        qint64 timestamp = 0;
        qint64 firstArrivalMs = 0;
        qint64 bytes = 0;
        qint64 lastArrivalMs = 0;
        qint64 lastRepairRequestMs = -1000;
        int repairRequests = 0;
        QSet<int> requested; // named in a repair request, not arrived yet
    };

    struct RepairRequest
    {
        quint32 frameId = 0;
        QList<int> missing; // 1 to 24 indices, ascending
        bool valid = false;
    };

    // Present exactly when this fragment completed its frame.
    std::optional<EncodedVideoFrame> add(const VideoFragment& fragment, qint64 nowMs);
    // Discards the frames open for maxAgeMs or longer; returns how many.
    int expire(qint64 nowMs);
    // Drops one frame (open or not) and remembers its id.
    void discard(quint32 frameId);
    // Drops every open frame at or before frameId in wrap-around order.
    void discardThrough(quint32 frameId);
    // Records a finished frame id; the oldest of more than 256 is forgotten.
    void remember(quint32 frameId);
    // Forgets all frames and remembered ids; the counters stay.
    void clear();
    // At most one frame to ask the sender for again, now.
    RepairRequest takeRepairRequest(qint64 nowMs);

    int openFrames() const { return int(assemblies.size()); }
    // Fragments still lacking over all open frames.
    qint64 missingFragments() const;

    quint64 receivedFragments = 0;
    quint64 lostFragments = 0;
    quint64 recoveredFragments = 0;
    QMap<quint32, Assembly> assemblies; // ascending by the id as an unsigned number
    QSet<quint32> finishedIds;
    QList<quint32> finishedOrder; // oldest first
    qint64 bufferedBytes = 0;
    int maxAgeMs = 1500;
};

Q_DECLARE_METATYPE(EncodedVideoFrame)
