#pragma once

#include <QAudioDevice>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>

#include <functional>
#include <memory>

class QAudioSink;
class QIODevice;
class QTimer;

namespace testsupport {

// The audio device with this id among the inputs or outputs, or a null device.
QAudioDevice audioInputById(const QByteArray& id);
QAudioDevice audioOutputById(const QByteArray& id);

// Records one PulseAudio source (monitor sources included, which Qt does not list) as 48 kHz
// 16-bit PCM through `parec`, keeping every chunk with the time it arrived on `clock`.
class SourceRecorder : public QObject
{
    Q_OBJECT

public:
    struct Chunk
    {
        qint64 arrivedMs = 0;
        QByteArray pcm;
    };

    SourceRecorder(QString source, int channels, const QElapsedTimer& clock, QObject* parent = nullptr);
    ~SourceRecorder() override;

    bool start();
    // RMS (fraction of full scale) of one channel of what arrived in [fromMs, toMs).
    double rmsBetween(qint64 fromMs, qint64 toMs, int channel = 0) const;
    // Everything recorded so far, interleaved.
    QByteArray all() const;
    // When the first recorded sample was taken, on `clock`: the chunk that came with the least
    // delay after its last sample decides (the others only waited longer in buffers).
    double firstSampleMs() const;
    int channelCount() const { return channels; }

private:
    void read();

    QString source;
    int channels;
    const QElapsedTimer& clock;
    QProcess process;
    QByteArray partial;
    QList<Chunk> chunks;
};

// Plays interleaved stereo PCM into one output device, pulling 10 ms at a time from `next`
// (called with the number of frames wanted); a low-latency push stream on a 5 ms timer.
class StereoFeeder : public QObject
{
    Q_OBJECT

public:
    using Source = std::function<QByteArray(int frames)>;

    StereoFeeder(const QAudioDevice& device, Source next, QObject* parent = nullptr);
    ~StereoFeeder() override;

    bool start();
    void stop();

private:
    void feed();

    QAudioDevice device;
    Source next;
    QAudioSink* sink = nullptr;
    QIODevice* io = nullptr;
    QTimer* timer = nullptr;
};

// RMS of a 16-bit channel as a fraction of full scale.
double rmsOf(const QByteArray& pcm, int channels = 1, int channel = 0);

} // namespace testsupport
