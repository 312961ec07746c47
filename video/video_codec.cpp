/*
 * Turns pictures into H.264 packets through a libavcodec encoder and switches to libx264 when
 * another encoder fails on a memory picture. VideoEncoder checks the settings, tries candidate
 * backends in order and judges their output, while the FFmpeg backend scales the picture, sends it
 * to the codec and collects packets. Each call hands out at most one packet, so output may lag
 * behind input and an empty result can still be a success. An open must succeed before anything is
 * encoded. While a Capture lives, the library's warnings for its codec are gathered for the error
 * text.
 */
#include "video/video_codec.h"

#include "video/encoder_diagnostics.h"
#include "video/ffmpeg_error.h"
#include "video/scaler_destination.h"

#include <QMap>
#include <QMutexLocker>

#include <cstring>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// Constant-initialised, so other translation units may use them during their own start-up.
constexpr QLatin1String Libx264("libx264");
constexpr QLatin1String Nvenc("h264_nvenc");

// "text" or "text: captured log" when the library said something.
QString withCaptured(const QString& text, const FfmpegDiagnostics::Capture& capture)
{
    const QString captured = capture.text();
    return captured.isEmpty() ? text : text + QStringLiteral(": ") + captured;
}

struct RateLimits
{
    qint64 peak;
    qint64 average;
    qint64 buffer; // bits, before division by the frame rate
};

RateLimits rateLimits(QSize size, int bitrateKbps)
{
    // A given rate is the peak, with three quarters of it as the average and two seconds of it as
    // the buffer: 4000 kbit/s gives 4000000, 3000000 and 8000000. The fixed tiers below keep the
    // same proportions.
    if (bitrateKbps != 0)
        return {qint64(bitrateKbps) * 1000, qint64(bitrateKbps) * 3000 / 4, qint64(bitrateKbps) * 2000};
    const qint64 pixels = qint64(size.width()) * size.height();
    // The limits are inclusive: 1280×720 is exactly 921600 pixels and stays in the lowest tier,
    // and 1920×1080 is exactly 2073600 and gets the middle one.
    if (pixels <= 921600)
        return {6000000, 4500000, 12000000};
    if (pixels <= 2073600)
        return {10000000, 7500000, 20000000};
    return {18000000, 13500000, 36000000};
}

struct EncoderOption
{
    const char* name;
    QByteArray value;
};

// The validated low-latency profile of each encoder, in the order the options are applied;
// empty for a name without one.
QList<EncoderOption> lowLatencyProfile(const QString& name, const VideoEncoderSettings& settings)
{
    // Repeated headers put the parameter sets before each keyframe, so a receiver can start at any
    // of them. With scenecut off, scene changes add no keyframes of their own.
    if (name == Libx264)
        return {{"preset", "ultrafast"},
                {"tune", "zerolatency"},
                {"crf", QByteArray::number(settings.crf)},
                {"x264-params", "repeat-headers=1:scenecut=0:aq-mode=1:aq-strength=1.0:ipratio=1.0"}};
    // The delay given here is lifted by submit for the first frame and then restored, so its value
    // appears there as well and the two must agree.
    if (name == Nvenc)
        return {{"preset", "p4"},       {"tune", "ull"},          {"rc", "cbr"},
                {"ldkfs", "2"},         {"strict_gop", "1"},      {"zerolatency", "1"},
                {"delay", "3"},         {"rc-lookahead", "0"},    {"spatial-aq", settings.spatialAq ? "1" : "0"},
                {"aq-strength", "8"},   {"forced-idr", "1"}};
    if (name == QLatin1String("h264_qsv"))
        return {{"preset", "veryfast"}, {"async_depth", "1"}, {"look_ahead", "0"}, {"mbbrc", "1"},
                {"adaptive_i", "0"},    {"forced_idr", "1"},  {"repeat_pps", "1"}};
    if (name == QLatin1String("h264_amf"))
        return {{"usage", "ultralowlatency"}, {"quality", "speed"},     {"rc", "vbr_peak"},
                {"async_depth", "1"},         {"header_spacing", "1"}, {"forced_idr", "1"}};
    // The backend's open takes an empty list as a failure, so an encoder without a profile is not
    // run on its defaults.
    return {};
}

// H.264 through libavcodec: memory pictures scaled and converted by libswscale. Used on one
// thread only.
class FfmpegVideoBackend final : public VideoEncoderBackend
{
public:
    // Bounds two things separately: pictures sent to the codec that have not come back, and
    // packets received but not yet handed out.
    static constexpr int MaxInFlight = 8;

    explicit FfmpegVideoBackend(QString name) : encoderName(std::move(name)) {}
    ~FfmpegVideoBackend() override = default;

    bool open(const VideoEncoderSettings& settings) override;
    bool encode(const QImage& image, EncodedVideoFrame& out, bool forceKey, qint64 timestamp) override;
    QString error() const override { return errorText; }
    bool encodeGpu(const std::shared_ptr<GpuVideoFrame>& frame, EncodedVideoFrame& out, bool forceKey,
                   qint64 timestamp) override;

    bool option(const char* name, const QByteArray& value);
    bool submit(EncodedVideoFrame& out, bool forceKey, qint64 timestamp);
    const AVCodecContext* codecContext() const { return state ? state->context : nullptr; }

private:
    struct State
    {
        // These free functions accept null, so a state left half filled by a failed open can be
        // destroyed the same way.
        ~State()
        {
            sws_freeContext(scaler);
            av_packet_free(&packet);
            av_frame_free(&frame);
            avcodec_free_context(&context);
        }

        AVCodecContext* context = nullptr;
        AVFrame* frame = nullptr;
        AVPacket* packet = nullptr;
        SwsContext* scaler = nullptr;
        std::shared_ptr<GpuVideoDevice> gpuDevice;
        QByteArray paddedRows; // source rows with room for the scaler's vector reads
        // Set only at the very end of open. A failed open may leave a state behind, and this flag
        // is what makes encode refuse it.
        bool opened = false;
    };

    bool fail(const QString& text)
    {
        errorText = text;
        return false;
    }

    QString encoderName;
    QString errorText;
    std::unique_ptr<State> state;
    qint64 nextPts = 0;
    QMap<qint64, qint64> captureTimes; // presentation number → capture time, for frames in the codec
    QList<EncodedVideoFrame> pending;  // received from the codec, not yet handed out
};

bool FfmpegVideoBackend::open(const VideoEncoderSettings& settings)
{
    // Numbering and queues start afresh with each codec context; a leftover capture time could
    // otherwise be matched to a packet of the new stream.
    state.reset();
    pending.clear();
    captureTimes.clear();
    nextPts = 0;
    errorText.clear();

    const QByteArray name = encoderName.toUtf8();
    const AVCodec* codec = avcodec_find_encoder_by_name(name.constData());
    // The lookup is by name alone and would also find an encoder for another format.
    if (!codec || codec->id != AV_CODEC_ID_H264)
        return fail(QStringLiteral("H.264 backend unavailable in this FFmpeg build"));

    state = std::make_unique<State>();
    state->frame = av_frame_alloc();
    state->packet = av_packet_alloc();
    state->context = avcodec_alloc_context3(codec);
    if (!state->frame || !state->packet || !state->context)
        return fail(QStringLiteral("Encoder allocation failed"));

    AVCodecContext* context = state->context;
    context->width = settings.size.width();
    context->height = settings.size.height();
    context->pix_fmt = encoderName == Libx264 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;

    if (settings.gpuDevice) {
        if (encoderName != Nvenc)
            return fail(QStringLiteral("GPU textures require NVENC"));
        // GPU pictures need the capture's Direct3D device and context; this platform has neither.
        return fail(QStringLiteral("Capture D3D11 device is not ready"));
    }

    const int fps = settings.fps;
    // One time unit per frame, so a presentation number is simply the frame's count.
    context->time_base = AVRational{1, fps};
    context->framerate = AVRational{fps, 1};
    // With keyframes on demand the regular interval is an hour's worth of frames, 216000 at 60
    // fps, so in practice they come from forceKey. Otherwise 60 fps and 2 seconds give 120.
    context->gop_size = settings.keyframesOnDemand ? fps * 3600 : fps * settings.keyIntervalSeconds;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Without B-frames no picture has to wait for a later one.
    context->max_b_frames = 0;
    context->thread_count = 2;
    const RateLimits rates = rateLimits(settings.size, settings.bitrateKbps);
    context->rc_max_rate = rates.peak;
    context->bit_rate = rates.average;
    // In the lowest tier at 60 fps this is 12000000 / 60 = 200000 bits, two frames at the peak
    // rate. The NVENC branch below replaces it with 100000, a single frame.
    context->rc_buffer_size = int(rates.buffer / fps);

    const QList<EncoderOption> profile = lowLatencyProfile(encoderName, settings);
    if (profile.isEmpty())
        return fail(QStringLiteral("No validated low-latency profile for this backend"));
    if (encoderName == Nvenc) {
        // Constant rate with one frame of buffer.
        context->bit_rate = context->rc_max_rate;
        context->rc_buffer_size = int(context->rc_max_rate / fps);
    }
    // Applied before avcodec_open2, which is where the encoder reads its configuration. The first
    // rejected option ends the open with its name in the error.
    for (const EncoderOption& entry : profile) {
        if (!option(entry.name, entry.value))
            return false;
    }

    {
        // Lives just around the open call; its text has to be read before it goes out of scope.
        FfmpegDiagnostics::Capture capture(context);
        const int result = avcodec_open2(context, codec, nullptr);
        if (result < 0)
            return fail(withCaptured(ffmpegErrorText(result), capture));
    }

    // Done here so that a frame that cannot be prepared fails the open, while the caller can still
    // try another candidate.
    const int result = scaler::writableFrame(state->frame, context->pix_fmt, context->width, context->height);
    if (result < 0)
        return fail(ffmpegErrorText(result));
    state->opened = true;
    return true;
}

bool FfmpegVideoBackend::option(const char* name, const QByteArray& value)
{
    // Addresses the encoder's private options, so an unknown name or an unacceptable value is
    // reported as an error.
    const int result = av_opt_set(state->context->priv_data, name, value.constData(), 0);
    if (result < 0)
        return fail(QStringLiteral("Option %1: %2").arg(QString::fromLatin1(name), ffmpegErrorText(result)));
    return true;
}

bool FfmpegVideoBackend::encode(const QImage& image, EncodedVideoFrame& out, bool forceKey, qint64 timestamp)
{
    out = {};
    if (!state || !state->opened || state->gpuDevice || image.isNull())
        return fail(QStringLiteral("Encoder is not ready for CPU input"));
    // An entry leaves captureTimes when its packet arrives. Eight entries mean eight pictures
    // without an answer, and the ninth is refused instead of growing the delay.
    if (captureTimes.size() >= MaxInFlight)
        return fail(QStringLiteral("Encoder input queue stalled"));

    const QImage rgb = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
    if (rgb.isNull())
        return fail(QStringLiteral("Image allocation failed"));

    AVCodecContext* context = state->context;
    AVFrame* frame = state->frame;
    // QImage's RGB32 lies in memory as B, G, R, 0xff.
    state->scaler = sws_getCachedContext(state->scaler, rgb.width(), rgb.height(), AV_PIX_FMT_BGRA, context->width,
                                         context->height, context->pix_fmt, SWS_FAST_BILINEAR, nullptr, nullptr,
                                         nullptr);
    // The scaler context is reused until a size or format changes. The frame is prepared again for
    // each picture because the codec may still hold references to the buffers it was sent before.
    if (!state->scaler ||
        scaler::writableFrame(frame, context->pix_fmt, context->width, context->height) < 0)
        return fail(QStringLiteral("Frame conversion failed"));

    // The scaler reads whole vectors: past the end of a row of unpadded stride, which on the last
    // row is past the end of the picture's buffer.
    const scaler::SourceRows rows = scaler::sourceRows(rgb, state->paddedRows);
    if (!rows.data)
        return fail(QStringLiteral("Frame conversion failed"));
    const uint8_t* const planes[1] = {rows.data};
    const int strides[1] = {rows.stride};
    // The result is the number of rows written, so anything below 1 is a failure.
    if (sws_scale(state->scaler, planes, strides, 0, rgb.height(), frame->data, frame->linesize) < 1)
        return fail(QStringLiteral("Pixel conversion failed"));
    return submit(out, forceKey, timestamp);
}

bool FfmpegVideoBackend::encodeGpu(const std::shared_ptr<GpuVideoFrame>&, EncodedVideoFrame& out, bool, qint64)
{
    out = {};
    // A backend never opens for GPU input on this platform, so no frame can be its device's.
    return fail(QStringLiteral("GPU frame belongs to a different capture device"));
}

bool FfmpegVideoBackend::submit(EncodedVideoFrame& out, bool forceKey, qint64 timestamp)
{
    AVCodecContext* context = state->context;
    AVFrame* frame = state->frame;
    // The number doubles as the key that leads a packet back to its capture time.
    frame->pts = nextPts++;
    // The frame object is reused, so the type has to be reset when no keyframe is wanted, or one
    // request would carry over to later pictures.
    frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

    // NVENC holds frames back for its look-ahead; the first one goes out at once so the stream
    // starts with its keyframe.
    const bool firstNvencFrame = encoderName == Nvenc && frame->pts == 0;
    if (firstNvencFrame && !option("delay", "0"))
        return false;

    FfmpegDiagnostics::Capture capture(context);
    int result = avcodec_send_frame(context, frame);
    // Even a full input queue counts as a failure, because the loop below drains the codec on each
    // successful call.
    if (result < 0)
        return fail(withCaptured(ffmpegErrorText(result), capture));
    // Entered only once the codec has accepted the frame, so a refused one does not occupy a place
    // in flight.
    captureTimes.insert(frame->pts, timestamp);

    bool failed = false;
    AVPacket* packet = state->packet;
    while ((result = avcodec_receive_packet(context, packet)) >= 0) {
        const auto time = captureTimes.constFind(packet->pts);
        // A packet whose number is not in the map has no capture time to report, so it is treated
        // as an error like a bad size or a full queue.
        if (packet->size < 1 || packet->size > VideoEncoder::MaxFrameBytes || pending.size() >= MaxInFlight ||
            time == captureTimes.constEnd()) {
            av_packet_unref(packet);
            errorText = QStringLiteral("Invalid packet size, PTS or excessive encoder delay");
            failed = true;
            break;
        }
        EncodedVideoFrame encoded;
        // Copies the bytes, since the packet's memory is released at the end of this pass.
        encoded.data = QByteArray(reinterpret_cast<const char*>(packet->data), packet->size);
        encoded.isKey = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        encoded.timestamp = time.value();
        // Comes after the value has been read, as erasing invalidates the iterator.
        captureTimes.erase(time);
        pending.append(std::move(encoded));
        av_packet_unref(packet);
    }
    // The loop always ends on a negative result. EAGAIN just means that the codec wants more
    // input; anything else is a real error.
    if (!failed && result != AVERROR(EAGAIN)) {
        errorText = ffmpegErrorText(result);
        failed = true;
    }
    if (failed) {
        errorText = withCaptured(errorText, capture);
        return false;
    }
    // Back to the profile's value once the first frame has been sent and its output collected.
    if (firstNvencFrame && !option("delay", "3"))
        return false;
    // The oldest packet goes first. If one call yields two, the second waits for the next call; if
    // none is ready, out stays empty and the call still succeeds.
    if (!pending.isEmpty())
        out = pending.takeFirst();
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------

VideoEncoder::VideoEncoder(VideoEncoderBackendFactory factory)
    : backendFactory(factory ? std::move(factory) : VideoEncoderBackendFactory(&VideoEncoder::createBackend))
{
}

VideoEncoder::~VideoEncoder() = default;

std::unique_ptr<VideoEncoderBackend> VideoEncoder::createBackend(const QString& name)
{
    // Any name is accepted here; one that FFmpeg does not know is only rejected by the backend's
    // open.
    return std::make_unique<FfmpegVideoBackend>(name);
}

QStringList VideoEncoder::automaticCandidates()
{
    return {QString(Nvenc), QStringLiteral("h264_qsv"), QStringLiteral("h264_amf"), QString(Libx264)};
}

bool VideoEncoder::open(QSize size, int fps, int crf, const QList<QString>& candidates, int keyIntervalSeconds,
                        bool keyframesOnDemand, int bitrateKbps, std::shared_ptr<GpuVideoDevice> gpuDevice,
                        bool spatialAq)
{
    // Runs before the arguments are checked, so a rejected open also ends the previous encoder.
    close();
    {
        // The record describes the latest open and what followed it.
        QMutexLocker lock(&EncoderDiagnostics::mutex);
        EncoderDiagnostics::selected.clear();
        EncoderDiagnostics::failures.clear();
    }

    const int width = size.width();
    const int height = size.height();
    // Sizes must be even because both pixel formats used here store colour at half width and half
    // height. The lower bound on fps also protects the divisions in the backend.
    if (width < 2 || width > 3840 || height < 2 || height > 2160 || width % 2 != 0 || height % 2 != 0 || fps < 1 ||
        fps > 144 || keyIntervalSeconds < 1 || keyIntervalSeconds > 10 || crf < 0 || crf > 51) {
        m_lastError = QStringLiteral("Invalid encoder dimensions or settings");
        return false;
    }
    // Zero is kept as the request to choose by picture size. Other values are clamped: 50 becomes
    // 100 and 50000 becomes 20000.
    if (bitrateKbps != 0)
        bitrateKbps = qBound(100, bitrateKbps, 20000);

    settings.size = size;
    settings.fps = fps;
    settings.crf = crf;
    settings.keyIntervalSeconds = keyIntervalSeconds;
    settings.keyframesOnDemand = keyframesOnDemand;
    settings.bitrateKbps = bitrateKbps;
    settings.gpuDevice = std::move(gpuDevice);
    settings.spatialAq = spatialAq;

    if (settings.gpuDevice) {
        // Only NVENC reads GPU pictures; nothing else is tried.
        if (candidates.contains(Nvenc))
            return openBackend(QString(Nvenc));
        m_lastError = QStringLiteral("NVENC is not selected");
        return false;
    }

    QStringList order;
    // Duplicates are dropped, and libx264 is taken out wherever it stands and put last. The list
    // libx264, h264_qsv, h264_qsv becomes h264_qsv, libx264, and an empty list becomes libx264
    // alone.
    for (const QString& name : candidates) {
        if (name != Libx264 && !order.contains(name))
            order.append(name);
    }
    order.append(QString(Libx264));
    for (const QString& name : std::as_const(order)) {
        if (openBackend(name))
            return true;
        // Set by any failed candidate, so it says that the first choice was not used, not that
        // libx264 is running.
        m_usedFallback = true;
    }
    return false;
}

bool VideoEncoder::openBackend(const QString& name)
{
    // The old backend is released before the next one is created, so the two never hold encoder
    // resources at the same time.
    backend.reset();
    m_encoderName.clear();

    std::unique_ptr<VideoEncoderBackend> candidate = backendFactory(name);
    QString error;
    if (!candidate) {
        error = QStringLiteral("backend unavailable");
    } else if (!candidate->open(settings)) {
        error = candidate->error();
    } else {
        backend = std::move(candidate);
        m_encoderName = name;
        // A new backend starts a new stream: its first picture is forced to be a keyframe, and
        // output is refused until a keyframe has come out.
        emptyOutputs = 0;
        awaitingKeyframe = true;
        forceNextKeyframe = true;
        {
            QMutexLocker lock(&EncoderDiagnostics::mutex);
            EncoderDiagnostics::selected = name;
        }
        diagnostics.append(QStringLiteral("Selected H.264 encoder: ") + name);
        if (name == Nvenc)
            diagnostics.append(QStringLiteral("NVENC input: %1; Spatial AQ: %2")
                                   .arg(settings.gpuDevice ? QStringLiteral("D3D11 GPU NV12") : QStringLiteral("CPU NV12"),
                                        settings.spatialAq ? QStringLiteral("on") : QStringLiteral("off")));
        m_lastError.clear();
        return true;
    }

    m_lastError = name + QStringLiteral(": ") + error;
    EncoderDiagnostics::failed(name, error);
    diagnostics.append(m_lastError);
    return false;
}

bool VideoEncoder::encodeCurrent(const QImage& image, EncodedVideoFrame& out, bool forceKey, qint64 timestamp)
{
    // The pending keyframe request is cleared only after the backend accepts a picture, so a
    // failed call does not lose it.
    if (!backend->encode(image, out, forceKey || forceNextKeyframe, timestamp)) {
        m_lastError = backend->error();
        return false;
    }
    forceNextKeyframe = false;
    if (out.data.isEmpty()) {
        // Counts empty results in a row; the call that reaches the limit fails, and output that
        // passes the checks below resets the count.
        if (++emptyOutputs >= MaxEmptyOutputs) {
            m_lastError = QStringLiteral("Encoder produced no output within the bounded warmup");
            return false;
        }
        return true;
    }
    // A stream that began with a dependent picture could not be decoded, so the first output must
    // be a keyframe.
    if (out.data.size() > MaxFrameBytes || (awaitingKeyframe && !out.isKey)) {
        m_lastError = QStringLiteral("Encoder did not produce a valid recovery keyframe");
        return false;
    }
    emptyOutputs = 0;
    awaitingKeyframe = false;
    return true;
}

bool VideoEncoder::encode(const QImage& image, EncodedVideoFrame& out, bool forceKey, qint64 timestamp)
{
    out = {};
    // A missing picture is reported without giving up the running backend, unlike the encoding
    // failures below.
    if (!backend || image.isNull()) {
        m_lastError = QStringLiteral("Encoder is not ready or input image is empty");
        return false;
    }
    if (encodeCurrent(image, out, forceKey, timestamp)) {
        m_lastError.clear();
        return true;
    }

    // Copied because openBackend clears the current name.
    const QString failedName = m_encoderName;
    EncoderDiagnostics::failed(failedName, m_lastError);
    diagnostics.append(failedName + QStringLiteral(": ") + m_lastError);
    if (failedName != Libx264) {
        // A hardware encoder failed while streaming: the same picture goes out through libx264.
        m_usedFallback = true;
        if (!openBackend(QString(Libx264))) {
            out = {};
            return false;
        }
        // Stricter than normal encoding: the replacement must return its keyframe in this very
        // call, and an empty warm-up result is not accepted.
        if (encodeCurrent(image, out, true, timestamp) && !out.data.isEmpty())
            return true;
        // An empty but successful result leaves no error text, since openBackend has cleared it.
        if (m_lastError.isEmpty())
            m_lastError = QStringLiteral("Software fallback produced no keyframe");
        diagnostics.append(QStringLiteral("libx264: ") + m_lastError);
    }
    // Reached when libx264 itself failed, as first choice or as replacement. No backend remains,
    // so later calls are refused until the next open.
    backend.reset();
    m_encoderName.clear();
    out = {};
    return false;
}

bool VideoEncoder::encodeGpu(const std::shared_ptr<GpuVideoFrame>& frame, EncodedVideoFrame& out, bool forceKey,
                             qint64 timestamp)
{
    out = {};
    // Needs an encoder that was opened with a GPU device; one opened for memory pictures is
    // refused here.
    if (!backend || !settings.gpuDevice || !frame) {
        m_lastError = QStringLiteral("GPU encoder is not ready");
        return false;
    }
    // A GPU failure is neither recorded nor answered here: the pipeline reopens for memory input.
    if (!backend->encodeGpu(frame, out, forceKey || forceNextKeyframe, timestamp)) {
        m_lastError = backend->error();
        out = {};
        return false;
    }
    // From here on the rules match encodeCurrent: a limited run of empty results, a size limit,
    // and a keyframe before anything else.
    forceNextKeyframe = false;
    if (out.data.isEmpty()) {
        if (++emptyOutputs >= MaxEmptyOutputs) {
            m_lastError = QStringLiteral("GPU encoder input stalled");
            return false;
        }
        return true;
    }
    if (out.data.size() > MaxFrameBytes || (awaitingKeyframe && !out.isKey)) {
        m_lastError = QStringLiteral("GPU encoder did not produce a recovery keyframe");
        out = {};
        return false;
    }
    awaitingKeyframe = false;
    emptyOutputs = 0;
    m_lastError.clear();
    return true;
}

void VideoEncoder::close()
{
    backend.reset();
    m_encoderName.clear();
    // Messages not yet taken are lost here, and open begins with this call, so they have to be
    // collected before reopening.
    diagnostics.clear();
    m_lastError.clear();
    // Gives up this object's share of the device; the other settings stay until the next valid
    // open overwrites them.
    settings.gpuDevice.reset();
    emptyOutputs = 0;
    m_usedFallback = false;
    awaitingKeyframe = true;
}

QStringList VideoEncoder::takeDiagnostics()
{
    // Leaves an empty list behind, so each message is handed out once.
    return std::exchange(diagnostics, {});
}

// ---------------------------------------------------------------------------------------------

thread_local FfmpegDiagnostics::Capture* FfmpegDiagnostics::active = nullptr;

// Remembers the capture that was active on this thread, so captures can be nested.
FfmpegDiagnostics::Capture::Capture(const void* codecContext) : context(codecContext), previous(active)
{
    static std::once_flag installed;
    // The log callback is global to the library, so it is installed once per process and stays;
    // without an active capture it forwards to the default output.
    std::call_once(installed, [] { av_log_set_callback(&FfmpegDiagnostics::callback); });
    active = this;
}

FfmpegDiagnostics::Capture::~Capture()
{
    // Hands back to the outer capture, which requires captures to end in reverse order on the
    // thread that created them.
    active = previous;
}

void FfmpegDiagnostics::callback(void* avcl, int level, const char* format, va_list args)
{
    Capture* capture = active;
    // Higher levels are less severe, so only warnings and worse are captured. The active pointer
    // is per thread, so messages from the codec's own worker threads go to the default output.
    if (!capture || capture->context != avcl || level > AV_LOG_WARNING) {
        av_log_default_callback(avcl, level, format, args);
        return;
    }
    // Once the text is full, further messages are dropped, not forwarded.
    if (capture->captured.size() >= MaxText)
        return;
    char line[2048];
    int printPrefix = 1;
    // Longer messages are cut to the size of the buffer.
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &printPrefix);
    const QString text = QString::fromUtf8(line, qsizetype(qstrnlen(line, sizeof line)));
    // Takes only what still fits, so the text never grows beyond MaxText.
    capture->captured += text.left(MaxText - capture->captured.size());
}

const AVCodecContext* ffmpegCodecContext(const VideoEncoderBackend& backend)
{
    // Null for a backend of another type and for one without a codec context. The backend keeps
    // ownership, so the pointer is good only until it is reopened or destroyed.
    const auto* ffmpeg = dynamic_cast<const FfmpegVideoBackend*>(&backend);
    return ffmpeg ? ffmpeg->codecContext() : nullptr;
}
