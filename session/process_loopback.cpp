/*
 * Captures sound on a thread of its own and turns it into Opus packets. run() first checks that
 * the target process is still there, then captureLoop() activates and starts a source, queues its
 * PCM bytes and cuts the queue into fixed frames for the encoder. Failures travel back as a status
 * code plus the name of the stage reached, and run() joins the two into one message. The callbacks
 * are read without a lock, so they must be set before the thread starts.
 */
#include "session/process_loopback.h"

#include "platform/process_snapshot.h"

#include <opus/opus.h>

namespace {

// 48000 samples a second in 16-bit stereo are 192000 bytes, so this holds ten frames of 3840
// bytes.
constexpr qsizetype MaxPendingBytes = 38400; // 200 ms

} // namespace

StreamAudioEncoder::~StreamAudioEncoder()
{
    if (encoder)
        opus_encoder_destroy(encoder);
}

bool StreamAudioEncoder::open()
{
    int error = OPUS_OK;
    encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || !encoder) {
        encoder = nullptr;
        return false;
    }
    // The chain stops at the first refusal, leaving later settings at their defaults. The encoder
    // still works then, so this is logged and open() succeeds.
    if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96000)) != OPUS_OK
        || opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1)) != OPUS_OK
        || opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5)) != OPUS_OK)
        qWarning("Stream audio: an Opus encoder setting was refused");
    return true;
}

int StreamAudioEncoder::encode(const char* pcm, unsigned char* packet)
{
    if (!encoder)
        return -1;
    // Opus counts the frame in samples per channel: 960 of them in 16-bit stereo are 3840 bytes.
    return opus_encode(encoder, reinterpret_cast<const opus_int16*>(pcm), platform::LoopbackFrameSamples, packet,
                       MaxPacketBytes);
}

ProcessLoopback::ProcessLoopback(StreamAudioTarget targetIn, SourceFactory factory, QObject* parent)
    : QThread(parent)
    , target(std::move(targetIn))
    , sourceFactory(factory ? std::move(factory) : SourceFactory(&platform::createLoopbackAudio))
{
}

ProcessLoopback::~ProcessLoopback()
{
    // The loop looks at this request between its steps, and wait() keeps the object's members
    // alive until the thread has left run().
    requestInterruption();
    wait();
}

QString ProcessLoopback::errorText(quint32 code, const char* stage)
{
    // The code is padded to eight hex digits, so 5 is shown as 0x00000005.
    return QStringLiteral("Не удалось захватить звук трансляции (WASAPI 0x%1, %2).")
        .arg(code, 8, 16, QLatin1Char('0'))
        .arg(QString::fromLatin1(stage));
}

QString ProcessLoopback::endedText()
{
    return QStringLiteral("Источник звука игры завершился. Перезапустите трансляцию для выбора нового источника.");
}

void ProcessLoopback::run()
{
    platform::ProcessWatch watch;
    if (!target.isEmpty()) {
        // Creation time and path go along with the PID because the system can give an ended
        // process's PID to another one.
        if (!watch.open({target.pid, target.creationTime, target.executablePath})) {
            if (onError)
                onError(endedText());
            return;
        }
    }
    // No apartment to enter here; the stage name stays for the error text's sake.
    const char* stage = "COM";
    // stage is passed by reference, so afterwards it names the last step reached. An error that
    // comes with a requested stop is not reported.
    const quint32 result = captureLoop(stage, target.isEmpty() ? nullptr : &watch);
    if (result != platform::loopback::Ok && !isInterruptionRequested() && onError)
        onError(errorText(result, stage));
}

quint32 ProcessLoopback::captureLoop(const char*& stage, platform::ProcessWatch* watch)
{
    stage = "load API";
    const std::unique_ptr<platform::LoopbackAudio> source = sourceFactory();
    if (!source)
        return platform::loopback::NotImplemented;

    const auto interrupted = [this] { return isInterruptionRequested(); };
    stage = "activate";
    // With no target, this process's own tree is left out, so what the program plays itself does
    // not go back into the stream.
    const platform::LoopbackStatus activated =
        target.isEmpty()
            ? source->activate(platform::currentProcessId(), platform::LoopbackAudio::Scope::ExcludeProcessTree, interrupted)
            : source->activate(target.pid, platform::LoopbackAudio::Scope::IncludeProcessTree, interrupted);
    if (!activated.ok()) {
        stage = activated.stage;
        source->stop();
        return activated.code;
    }
    stage = "capture service";
    StreamAudioEncoder encoder;
    if (!encoder.open()) {
        source->stop();
        return platform::loopback::Failed;
    }
    stage = "start";
    if (const platform::LoopbackStatus started = source->start(); !started.ok()) {
        source->stop();
        return started.code;
    }
    if (onActivated)
        onActivated();

    quint32 result = platform::loopback::Ok;
    QByteArray pending;
    // Room for a full queue plus sixteen frames, so that appending rarely has to reallocate.
    pending.reserve(MaxPendingBytes + 16 * platform::LoopbackFrameBytes);
    QByteArray chunk;
    chunk.reserve(platform::LoopbackMixer::MaxFramesPerCut * platform::LoopbackFrameBytes);
    unsigned char packet[StreamAudioEncoder::MaxPacketBytes];
    uint sequence = 0;
    while (true) {
        if (isInterruptionRequested())
            break;
        if (watch && watch->ended()) {
            stage = "selected process ended";
            result = platform::loopback::ProcessEnded;
            break;
        }
        stage = "read";
        // resize(0) keeps the reserved memory, which clear() would give back.
        chunk.resize(0);
        bool discontinuity = false;
        const platform::LoopbackStatus read = source->read(chunk, discontinuity);
        if (!read.ok()) {
            result = read.code;
            break;
        }
        // Without this pause an idle source would keep the loop spinning; 5 ms is short against a
        // 20 ms frame.
        if (chunk.isEmpty()) {
            QThread::msleep(5);
            continue;
        }
        // The part frame left over comes from before the gap and must not be joined to the sound
        // after it.
        if (discontinuity)
            pending.resize(0);
        pending.append(chunk);
        // The loop below normally leaves less than one frame, so only a large chunk gets here.
        // Just the newest frame survives: of 42240 bytes, 38400 are dropped, which costs sound but
        // keeps the delay short.
        if (pending.size() > MaxPendingBytes)
            pending.remove(0, pending.size() - platform::LoopbackFrameBytes);
        // A remainder waits for the next chunk: 10000 bytes give two frames and leave 2320.
        while (pending.size() >= platform::LoopbackFrameBytes && !isInterruptionRequested()) {
            const int bytes = encoder.encode(pending.constData(), packet);
            pending.remove(0, platform::LoopbackFrameBytes);
            // A frame that fails to encode is dropped without using up a number. The QByteArray
            // copies the bytes, as packet is overwritten by the next frame.
            if (bytes > 0 && onPacket)
                onPacket(QByteArray(reinterpret_cast<const char*>(packet), bytes), ++sequence);
        }
    }
    source->stop();
    return result;
}
