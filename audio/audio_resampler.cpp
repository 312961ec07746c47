/*
 * Converts PCM in fixed 20 ms frames from one format to another with libswresample. Setup builds
 * the context and two reusable sample buffers, and runs again whenever either format changes. Each
 * Resample call emits Resampled_Ready exactly once, with an empty array when there is nothing to
 * deliver or the conversion failed, so a receiver must accept empty frames.
 */
#include "audio/audio_resampler.h"

#include "audio/audio_log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

namespace {

// Compares rate, sample type and channel count; the channel arrangement is not considered.
bool sameLayout(QAudioFormat const& a, QAudioFormat const& b)
{
    return a.sampleRate() == b.sampleRate() && a.sampleFormat() == b.sampleFormat() &&
           a.channelCount() == b.channelCount();
}

// FFmpeg allocates the samples as one block behind buffer[0], plus a separate pointer array. The
// samples go first, since freeing the array loses their address. av_freep nulls what it frees, so
// a second call returns early.
void freeSampleBuffer(quint8**& buffer)
{
    if (!buffer)
        return;
    av_freep(&buffer[0]);
    av_freep(&buffer);
}

} // namespace

Audio_Resampler::Audio_Resampler(QAudioFormat const& inputFormat_, QAudioFormat const& outputFormat_, QObject* parent)
    : QObject(parent), outputFormat(outputFormat_), inputFormat(inputFormat_)
{
    setup_From_Current_Formats();
}

Audio_Resampler::~Audio_Resampler()
{
    cleanup_Resampler();
}

// Maps to the packed sample formats, where channels are interleaved in one plane. Anything else
// gives AV_SAMPLE_FMT_NONE, which callers must check.
int Audio_Resampler::get_av_format(QAudioFormat::SampleFormat format) const
{
    switch (format) {
    case QAudioFormat::UInt8:
        return AV_SAMPLE_FMT_U8;
    case QAudioFormat::Int16:
        return AV_SAMPLE_FMT_S16;
    case QAudioFormat::Int32:
        return AV_SAMPLE_FMT_S32;
    case QAudioFormat::Float:
        return AV_SAMPLE_FMT_FLT;
    default:
        return AV_SAMPLE_FMT_NONE;
    }
}

void Audio_Resampler::cleanup_Resampler()
{
    swr_free(&swrContext);
    freeSampleBuffer(inputBuffer);
    freeSampleBuffer(outputBuffer);
}

bool Audio_Resampler::setup_From_Current_Formats()
{
    cleanup_Resampler();
    // Stays false until every step below has succeeded, so after a failed setup Resample answers
    // with empty frames instead of using a missing context.
    initialized = false;

    swrContext = swr_alloc();
    if (!swrContext) {
        Logger::Log(QStringLiteral("Failed to allocate SwrContext"), LogError);
        return false;
    }

    const int inFmt = get_av_format(inputFormat.sampleFormat());
    const int outFmt = get_av_format(outputFormat.sampleFormat());
    if (inFmt == AV_SAMPLE_FMT_NONE || outFmt == AV_SAMPLE_FMT_NONE) {
        Logger::Log(QStringLiteral("Unsupported audio format"), LogError);
        cleanup_Resampler();
        return false;
    }

    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, inputFormat.channelCount());
    av_channel_layout_default(&outLayout, outputFormat.channelCount());
    // Sets its options on the context allocated above. The layouts are copied into it, so both
    // local ones are released before rc is checked, on success and failure alike.
    int rc = swr_alloc_set_opts2(&swrContext, &outLayout, AVSampleFormat(outFmt), outputFormat.sampleRate(),
                                 &inLayout, AVSampleFormat(inFmt), inputFormat.sampleRate(), 0, nullptr);
    if (rc >= 0)
        rc = swr_init(swrContext);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (rc < 0) {
        Logger::Log(QStringLiteral("Failed to init SwrContext"), LogError);
        cleanup_Resampler();
        return false;
    }

    // A fiftieth of a second per channel: 48000 Hz gives 960 samples, 44100 Hz gives 882. These
    // counts size the buffers and fix the input length Resample accepts.
    inputFrameSamples = inputFormat.sampleRate() / 50;
    outputFrameSamples = outputFormat.sampleRate() / 50;

    if (av_samples_alloc_array_and_samples(&inputBuffer, nullptr, inputFormat.channelCount(), inputFrameSamples,
                                           AVSampleFormat(inFmt), 0) < 0) {
        inputBuffer = nullptr;
        Logger::Log(QStringLiteral("Failed to allocate input buffer"), LogError);
        cleanup_Resampler();
        return false;
    }
    if (av_samples_alloc_array_and_samples(&outputBuffer, nullptr, outputFormat.channelCount(), outputFrameSamples,
                                           AVSampleFormat(outFmt), 0) < 0) {
        outputBuffer = nullptr;
        Logger::Log(QStringLiteral("Failed to allocate output buffer"), LogError);
        cleanup_Resampler();
        return false;
    }

    initialized = true;
    Logger::Log(QStringLiteral("Resampler initialized successfully"), LogInfo);
    return true;
}

void Audio_Resampler::Resample(const QByteArray& data)
{
    if (!initialized) {
        Logger::Log(QStringLiteral("Init resampler first"), LogError);
        emit Resampled_Ready(QByteArray());
        return;
    }
    // Equal formats pass the data through unchanged at any length, but only after a successful
    // setup, since the initialized check comes first.
    if (sameLayout(inputFormat, outputFormat)) {
        emit Resampled_Ready(data);
        return;
    }
    if (data.isEmpty()) {
        emit Resampled_Ready(QByteArray());
        return;
    }
    const int inFmt = get_av_format(inputFormat.sampleFormat());
    if (inFmt == AV_SAMPLE_FMT_NONE) {
        Logger::Log(QStringLiteral("Error get AV_SAMPLE_FMT"), LogError);
        emit Resampled_Ready(QByteArray());
        return;
    }

    const qsizetype expected =
        qsizetype(inputFrameSamples) * inputFormat.bytesPerFrame();
    // The copy below always moves exactly this many bytes, so a shorter frame would be read past
    // its end. For 48000 Hz stereo Int16 it is 960 * 4 = 3840 bytes.
    if (data.size() != expected) {
        logMethodLine(QStringLiteral("void Audio_Resampler::Resample(const QByteArray&)"),
                      QStringLiteral("Unexpected input size: %1, expected: %2").arg(data.size()).arg(expected), LogError,
                      LogDash::Hyphen);
        emit Resampled_Ready(QByteArray());
        return;
    }

    // Packed formats only: the whole frame is one plane.
    std::memcpy(inputBuffer[0], data.constData(), size_t(expected));

    // Returns samples per channel, which can be fewer than the buffer holds: when rates differ,
    // the resampler keeps some input for its filter. Output that does not fit waits inside the
    // context for the next call.
    const int converted = swr_convert(swrContext, outputBuffer, outputFrameSamples,
                                      const_cast<const quint8**>(inputBuffer), inputFrameSamples);
    if (converted < 0) {
        Logger::Log(QStringLiteral("Resampling error"), LogError);
        emit Resampled_Ready(QByteArray());
        return;
    }
    // Not an error: the context may have kept all the input for later.
    if (converted == 0) {
        emit Resampled_Ready(QByteArray());
        return;
    }
    // Sized by what was really converted: 960 samples of stereo Float make 960 * 8 = 7680 bytes.
    // The QByteArray copies them, so the next call can reuse the buffer.
    const qsizetype bytes =
        qsizetype(converted) * outputFormat.bytesPerFrame();
    emit Resampled_Ready(QByteArray(reinterpret_cast<const char*>(outputBuffer[0]), bytes));
}

// The format passed in becomes the output side. Rebuilding discards any samples still held in the
// old context.
void Audio_Resampler::onAudioFormatChanged(QAudioFormat srcAudioFormat)
{
    outputFormat = srcAudioFormat;
    setup_From_Current_Formats();
}

// The counterpart for the input side; it also changes the frame size that Resample accepts from
// then on.
void Audio_Resampler::onInputFormatChanged(QAudioFormat inputFormat_)
{
    inputFormat = inputFormat_;
    setup_From_Current_Formats();
}
