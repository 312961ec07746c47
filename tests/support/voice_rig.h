#pragma once

#include "audio/playback_watchdog.h"

#include <QAudioDevice>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class PlaybackRing;
class QAudioSink;
class QIODevice;
class QTimer;

namespace testsupport {

// The audio device with this id among the inputs or outputs, or a null device.
QAudioDevice audioInputById(const QByteArray& id);
QAudioDevice audioOutputById(const QByteArray& id);

// Records one PulseAudio source (monitor sources included, which Qt does not list) as 48 kHz
// 16-bit PCM through `parec`. Record a source with its own channel count: a downmix would scale
// the channels by what the server chooses (0.5 each on PulseAudio, 0.707 on PipeWire). Samples are placed on `clock` by their position in the stream, from
// when the first one was taken: a chunk that a busy test thread reads late still counts at the
// time it was played.
class SourceRecorder : public QObject
{
    Q_OBJECT

public:
    struct Chunk
    {
        qint64 firstFrame = 0; // position of its first frame in the stream
        QByteArray pcm;
    };

    SourceRecorder(QString source, int channels, const QElapsedTimer& clock, QObject* parent = nullptr);
    ~SourceRecorder() override;

    bool start();
    // RMS (fraction of full scale) of one channel of what was taken in [fromMs, toMs); with no
    // channel named, of the loudest one.
    double rmsBetween(qint64 fromMs, qint64 toMs, int channel = -1) const;
    // Frames recorded so far.
    qint64 framesRecorded() const { return frames; }
    // The newest `ms` recorded, interleaved, when all of it came at or after frame `sinceFrame`;
    // empty otherwise. Free of the clock: a server that drops samples of a recording (PipeWire's
    // monitors do, under load) shifts the time of everything after.
    QByteArray latest(qint64 sinceFrame, int ms) const;
    // Everything recorded so far, interleaved.
    QByteArray all() const;
    // When the first recorded sample was taken, on `clock`: the chunk that came with the least
    // delay after its last sample decides (the others only waited longer in buffers).
    double firstSampleMs() const { return firstMs; }
    int channelCount() const { return channels; }

private:
    void read();

    QString source;
    int channels;
    const QElapsedTimer& clock;
    QProcess process;
    QByteArray partial;
    QList<Chunk> chunks;
    qint64 frames = 0;
    double firstMs = 0;
};

// Plays interleaved stereo PCM into one output device, pulling 10 ms at a time from `next`
// (called with the number of frames wanted) on a 5 ms timer into the ring a pull-mode sink
// reads; a sink that stops being read is replaced.
class StereoFeeder : public QObject
{
    Q_OBJECT

public:
    using Source = std::function<QByteArray(int frames)>;

    StereoFeeder(const QAudioDevice& device, Source next, QObject* parent = nullptr);
    ~StereoFeeder() override;

    bool start();
    void stop();
    // The sink's state, what it has pulled so far (silence included) and how many sinks stalled,
    // for failure messages.
    QString describe() const;

private:
    bool openSink();
    void closeSink();
    void feed();

    QAudioDevice device;
    Source next;
    QAudioSink* sink = nullptr;
    PlaybackRing* ring = nullptr; // a child of the sink
    QTimer* timer = nullptr;
    QElapsedTimer clock;
    PlaybackWatchdog watchdog;
    int restarts = 0;
    qint64 lastFeedMs = -1;
};

// The mouths and ears of two test clients, A and B. Their microphones "amic" and "bmic" hear the
// left and right channels of the sink "msink" (nobody's default), which plays a steady voice on
// each side while that side's flag is set; the ears record their speakers "asink" and "bsink".
class TwoVoices
{
public:
    explicit TwoVoices(const QElapsedTimer& clock);
    ~TwoVoices();

    // Whether this audio server has the five devices.
    static bool devicesPresent();
    // Starts the feed and both recordings.
    bool start();
    // Both fall silent and the feed stops.
    void stop();

    SourceRecorder& aEar() { return *a; }
    SourceRecorder& bEar() { return *b; }
    // The feed's state, for failure messages.
    QString describe() const;

    std::atomic<bool> aSpeaks{false};
    std::atomic<bool> bSpeaks{false};

private:
    QByteArray next(int frames);

    const QElapsedTimer& clock;
    qint64 sample = 0;
    std::unique_ptr<StereoFeeder> mouths;
    std::unique_ptr<SourceRecorder> a;
    std::unique_ptr<SourceRecorder> b;
};

// RMS of a 16-bit channel as a fraction of full scale.
double rmsOf(const QByteArray& pcm, int channels = 1, int channel = 0);

} // namespace testsupport
