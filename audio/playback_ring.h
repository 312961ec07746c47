#pragma once

#include <QAudioFormat>
#include <QIODevice>

#include <vector>

class QAudioSink;

// What a pull-mode QAudioSink reads from: a bounded ring of PCM, preallocated, that hands out
// silence when it runs dry. It never reports an end of data, so the backend never drains the
// stream: Qt 6.4 drains a stream on every underflow when its source is at its end (always, in
// push mode), pipewire-pulse can stop reading a stream for good after a few drains, and a drain
// still pending when the sink is deleted calls back into freed memory.
//
// A ring that stays dry for RestAfterUs rests: it hands out nothing, so the sink stops its 20 ms
// reads and the server its requests (a player with nothing to play, such as the one for the audio
// of streams nobody watches, then costs no wakeups). The stream underruns without a drain, as the ring is not
// at its end; the next write ends the rest and says so with readyRead, on which the sink reads
// again.
//
// Thread contract: written and read on the sink's thread (Qt pulls from its own timer there);
// atEnd() is also called from the audio server's thread and is a constant.
class PlaybackRing : public QIODevice
{
    Q_OBJECT

public:
    // Opened for reading and writing, unbuffered, holding at most `capacityBytes` (rounded down
    // to whole sample frames of `format`).
    PlaybackRing(const QAudioFormat& format, qsizetype capacityBytes, QObject* parent = nullptr);

    qsizetype capacity() const { return qsizetype(buffer.size()); }
    qsizetype queued() const { return count; }
    // What a write takes at most: the ring's free space, within the bound on what waits ahead of
    // the listener when one is set.
    qsizetype room() const;
    // Bytes handed to the sink so far, silence included: the sink only pulls what the server
    // took, so this is how far the stream has played.
    qint64 pulled() const { return handedOut; }
    // Reads that found the reader's server buffer empty once it had been filled: the stream ran
    // dry there, and what follows is heard later than it was due.
    qint64 serverRanDry() const { return serverDry; }
    // Bytes of silence handed out because the ring was empty.
    qint64 silencePulled() const { return silenceOut; }
    // Dry for so long that it hands out nothing until the next write.
    bool resting() const { return rest; }

    static constexpr qint64 RestAfterUs = 400000;

    bool isSequential() const override { return true; }
    bool atEnd() const override { return false; }
    qint64 bytesAvailable() const override { return count + QIODevice::bytesAvailable(); }

    // The sink that reads the ring, whose free space shapes the reads (see readData).
    void setReader(QAudioSink* reader) { sink = reader; }
    // Bounds what waits ahead of the listener, queued here and in the reader's server buffer
    // together; what would pass the bound is not taken. Without a bound only the capacity counts.
    void setAheadLimit(qsizetype bytes) { aheadLimit = bytes; }
    // What the reader's server buffer holds (0 without a reader).
    qsizetype queuedInServer() const;

protected:
    // What is queued (at most `maxSize`), or silence when nothing is; whole sample frames only.
    qint64 readData(char* data, qint64 maxSize) override;
    // Appends what fits, in whole sample frames; the rest is not taken. Ends a rest.
    qint64 writeData(const char* data, qint64 size) override;

private:
    std::vector<char> buffer;
    qsizetype head = 0; // next byte to read
    qsizetype count = 0;
    qsizetype frameBytes;
    qsizetype periodBytes;
    QAudioSink* sink = nullptr;
    qsizetype aheadLimit = -1;
    char silenceByte;
    qint64 handedOut = 0;
    qint64 silenceOut = 0;
    qint64 serverDry = 0;
    qsizetype restAfterBytes;
    qsizetype dryBytes = 0; // silence handed out since the last audio
    bool rest = false;
};

// Starts `sink` in pull mode over a new ring (a child of the sink, so the two go together). The
// server side of the stream is asked for `deviceUs` of audio (servers grant less: PulseAudio and
// pipewire-pulse about 70 ms of 100), the ring holds `ringUs`, and when `aheadUs` is positive the
// two together never hold more than that. The sink's format is the ring's. Null when the sink did
// not start.
PlaybackRing* startRingSink(QAudioSink* sink, qint64 deviceUs, qint64 ringUs, qint64 aheadUs = 0);
