/*
 * Plays generated voices into an audio device and records what other devices put out, so that
 * tests can measure who was heard and when. TwoVoices produces stereo blocks on request,
 * StereoFeeder moves them into the ring its sink reads, and each SourceRecorder collects the
 * output of a child process. Feeding runs on a timer and recording on the process's read signal,
 * so both need a running event loop. The recorders keep a reference to the caller's clock, which
 * must be started before them and outlive them.
 */
#include "tests/support/voice_rig.h"

#include "audio/audio_device_retire.h"
#include "audio/playback_ring.h"
#include "tests/support/test_signals.h"

#include <QAudioSink>
#include <QMediaDevices>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace testsupport {

namespace {

QAudioDevice byId(const QList<QAudioDevice>& devices, const QByteArray& id)
{
    for (const QAudioDevice& d : devices)
        if (d.id() == id)
            return d;
    return {};
}

} // namespace

QAudioDevice audioInputById(const QByteArray& id)
{
    return byId(QMediaDevices::audioInputs(), id);
}

QAudioDevice audioOutputById(const QByteArray& id)
{
    return byId(QMediaDevices::audioOutputs(), id);
}

double rmsOf(const QByteArray& pcm, int channels, int channel)
{
    // The division drops an incomplete last frame.
    const qsizetype frames = pcm.size() / (2 * channels);
    // No frames gives 0, the same result as silence, so a caller that must tell them apart has to
    // check the length itself.
    if (frames == 0)
        return 0;
    double sum = 0;
    for (qsizetype i = 0; i < frames; ++i) {
        qint16 s;
        // Copied because the bytes carry no alignment guarantee for a qint16. Channel 1 of stereo
        // frame 3 starts at byte 14.
        std::memcpy(&s, pcm.constData() + 2 * (i * channels + channel), 2);
        sum += double(s) * s;
    }
    return std::sqrt(sum / double(frames)) / 32768.0;
}

SourceRecorder::SourceRecorder(QString sourceArg, int channelsArg, const QElapsedTimer& clockArg, QObject* parent)
    : QObject(parent), source(std::move(sourceArg)), channels(channelsArg), clock(clockArg)
{
    connect(&process, &QProcess::readyReadStandardOutput, this, &SourceRecorder::read);
}

SourceRecorder::~SourceRecorder()
{
    // The child would record on without end, so it is killed and waited for before its QProcess
    // member is destroyed.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
}

bool SourceRecorder::start()
{
    const QString parec = QStandardPaths::findExecutable(QStringLiteral("parec"));
    if (parec.isEmpty())
        return false;
    // Rate and sample size must match the 48 frames per millisecond and 2 bytes per sample that
    // the calculations below assume.
    process.start(parec, {QStringLiteral("--device=") + source, QStringLiteral("--format=s16le"),
                          QStringLiteral("--rate=48000"), QStringLiteral("--channels=%1").arg(channels),
                          QStringLiteral("--latency-msec=10"), QStringLiteral("--raw")});
    return process.waitForStarted(5000);
}

void SourceRecorder::read()
{
    partial += process.readAllStandardOutput();
    // A read may end inside a frame. Of 4098 stereo bytes, 4096 are kept and 2 wait in `partial`
    // for the next read, so every chunk starts on a frame boundary.
    const qsizetype whole = partial.size() - partial.size() % (2 * channels);
    if (whole == 0)
        return;
    const qint64 now = clock.elapsed();
    // Stored before `frames` advances, so the count is still the position of this chunk's first
    // frame.
    chunks.append({frames, partial.left(whole)});
    partial.remove(0, whole);
    frames += whole / (2 * channels);
    // Arrival time minus everything recorded up to now: 4800 frames complete at 1000 ms put the
    // first sample at 900 ms. A later chunk may lower the estimate, which moves all earlier chunks
    // too, as positions are only converted to times on request.
    const double start = double(now) - double(frames) * 1000.0 / 48000.0;
    if (chunks.size() == 1 || start < firstMs)
        firstMs = start;
}

double SourceRecorder::rmsBetween(qint64 fromMs, qint64 toMs, int channel) const
{
    // Frame positions of the interval, rounded inwards.
    const qint64 first = qint64(std::ceil((double(fromMs) - firstMs) * 48.0));
    // Rounding both ends up makes the range half-open, so adjoining intervals share no frame. With
    // the first sample at 900 ms, 1000 to 1100 ms is frames 4800 up to but not including 9600.
    const qint64 end = qint64(std::ceil((double(toMs) - firstMs) * 48.0));
    const qsizetype frameBytes = 2 * channels;
    QByteArray pcm;
    for (const Chunk& c : chunks) {
        const qint64 chunkFrames = c.pcm.size() / frameBytes;
        const qint64 from = qMax(first, c.firstFrame);
        // Chunks outside the interval come out empty here. An interval that is only partly
        // recorded is measured on the part that exists.
        const qint64 to = qMin(end, c.firstFrame + chunkFrames);
        if (from < to)
            pcm += c.pcm.mid((from - c.firstFrame) * frameBytes, (to - from) * frameBytes);
    }
    if (channel >= 0)
        return rmsOf(pcm, channels, channel);
    double loudest = 0;
    for (int c = 0; c < channels; ++c)
        loudest = std::max(loudest, rmsOf(pcm, channels, c));
    return loudest;
}

QByteArray SourceRecorder::latest(qint64 sinceFrame, int ms) const
{
    const qint64 wanted = qint64(ms) * 48;
    // The difference is the oldest frame needed: with 9600 recorded, 100 ms starts at frame 4800,
    // so a `sinceFrame` of 5000 gives nothing.
    if (wanted <= 0 || frames - wanted < sinceFrame)
        return {};
    const qsizetype frameBytes = 2 * channels;
    QByteArray pcm;
    // Whole chunks are gathered from the newest backwards, so the result can be too long at the
    // front, which the final cut removes.
    for (qsizetype i = chunks.size() - 1; i >= 0 && pcm.size() < wanted * frameBytes; --i)
        pcm.prepend(chunks[i].pcm);
    return pcm.right(wanted * frameBytes);
}

QByteArray SourceRecorder::all() const
{
    QByteArray pcm;
    for (const Chunk& c : chunks)
        pcm += c.pcm;
    return pcm;
}

StereoFeeder::StereoFeeder(const QAudioDevice& deviceArg, Source nextArg, QObject* parent)
    : QObject(parent), device(deviceArg), next(std::move(nextArg))
{
}

StereoFeeder::~StereoFeeder()
{
    stop();
}

bool StereoFeeder::start()
{
    if (!openSink())
        return false;
    // The clock must run before the first feed(), which reads it. That direct call fills the ring
    // without waiting for the timer.
    clock.start();
    timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &StereoFeeder::feed);
    timer->start(5);
    feed();
    return true;
}

bool StereoFeeder::openSink()
{
    QAudioFormat format;
    format.setSampleFormat(QAudioFormat::Int16);
    format.setSampleRate(48000);
    format.setChannelCount(2);
    sink = new QAudioSink(device, format, this);
    // Pulled from a ring like the client's own players: a push-mode sink is drained on every
    // underflow, and pipewire-pulse stops reading such a stream for good, leaving the
    // microphones silent for the rest of the test. The server's side holds enough for the test
    // thread's own pauses.
    ring = startRingSink(sink, 100000, 40000);
    // A new sink must not inherit the stall time of the one before it.
    watchdog.reset();
    if (!ring) {
        closeSink();
        return false;
    }
    return true;
}

// From the event loop: a sink's destructor runs the event loop, which would re-enter feed().
void StereoFeeder::closeSink()
{
    // Cleared before the sink goes, because the ring is the sink's child and feed() takes a null
    // ring as the sign to do nothing.
    ring = nullptr;
    retireAudioDevice(std::exchange(sink, nullptr), this);
}

void StereoFeeder::stop()
{
    if (timer)
        timer->stop();
    // Both pointers are null before the sink is deleted, so a feed() entered from its destructor
    // returns at once. This also makes a second stop(), such as the destructor's, harmless.
    ring = nullptr;
    if (QAudioSink* closing = std::exchange(sink, nullptr)) {
        closing->stop();
        delete closing;
    }
    deleteRetiredAudioDevices<QAudioSink>(this);
}

QString StereoFeeder::describe() const
{
    if (!sink || !ring)
        return QStringLiteral("not playing");
    // 48 frames of 4 bytes, so 19200 bytes are 100 ms.
    const double bytesPerMs = 48.0 * 4;
    return QStringLiteral("sink state %1, pulled %2 ms of which silence %3 ms, %4 sinks stalled, fed at %5 ms, "
                          "standing for %6 ms, %7 queued")
        .arg(int(sink->state()))
        .arg(double(ring->pulled()) / bytesPerMs, 0, 'f', 0)
        .arg(double(ring->silencePulled()) / bytesPerMs, 0, 'f', 0)
        .arg(restarts)
        .arg(lastFeedMs)
        .arg(watchdog.stalledMs(clock.elapsed()))
        .arg(ring->queued());
}

void StereoFeeder::feed()
{
    if (!ring)
        return;
    lastFeedMs = clock.elapsed();
    // Even a stream that is never drained can stop being read after an underflow on
    // pipewire-pulse: like the client's player, the feeder then opens a new one.
    if (watchdog.frameArrived(clock.elapsed(), ring->pulled()) == PlaybackWatchdog::Verdict::Stalled) {
        ++restarts;
        closeSink();
        // If reopening fails, the ring stays null and later ticks do nothing, so the feeder
        // remains silent and describe() says "not playing".
        if (!openSink())
            return;
    }
    // 10 ms blocks (480 frames of 4 bytes) while the ring has room.
    while (ring->room() >= 480 * 4) {
        // A write that takes nothing must end the loop, since the room would not shrink.
        if (ring->write(next(480)) <= 0)
            break;
    }
}

TwoVoices::TwoVoices(const QElapsedTimer& clockArg)
    : clock(clockArg)
{
}

TwoVoices::~TwoVoices()
{
    stop();
}

bool TwoVoices::devicesPresent()
{
    return !audioOutputById("msink").isNull() && !audioInputById("amic").isNull() && !audioInputById("bmic").isNull() &&
           !audioOutputById("asink").isNull() && !audioOutputById("bsink").isNull();
}

bool TwoVoices::start()
{
    // The callback holds `this`, so the feeder must not outlive this object. The ears exist only
    // from here on, so aEar() and bEar() may not be called before start().
    mouths = std::make_unique<StereoFeeder>(audioOutputById("msink"), [this](int frames) { return next(frames); });
    a = std::make_unique<SourceRecorder>(QStringLiteral("asink.monitor"), 2, clock);
    b = std::make_unique<SourceRecorder>(QStringLiteral("bsink.monitor"), 2, clock);
    return mouths->start() && a->start() && b->start();
}

void TwoVoices::stop()
{
    aSpeaks = false;
    bSpeaks = false;
    // The recorders are left running and what they hold stays readable.
    if (mouths)
        mouths->stop();
}

QString TwoVoices::describe() const
{
    return mouths ? mouths->describe() : QString();
}

QByteArray TwoVoices::next(int frames)
{
    const QByteArray voice = voicePcm(frames, sample, 6000.0);
    // The position advances even while both are silent, so a voice that sets in later continues
    // the signal instead of starting it over.
    sample += frames;
    QByteArray out(frames * 4, '\0');
    for (int i = 0; i < frames; ++i) {
        // Left is bytes 0 and 1 of each frame, right bytes 2 and 3, and a side without its flag
        // keeps the zeros. Flags are read per frame, but a change is heard only after the audio
        // already queued in the ring.
        if (aSpeaks)
            std::memcpy(out.data() + 4 * i, voice.constData() + 2 * i, 2);
        if (bSpeaks)
            std::memcpy(out.data() + 4 * i + 2, voice.constData() + 2 * i, 2);
    }
    return out;
}

} // namespace testsupport
