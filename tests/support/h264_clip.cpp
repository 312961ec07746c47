/*
 * Turns numbered patterns, supplied pictures or flat grey into H.264 packets with libx264, and
 * averages colours for checking pictures. encodeH264Clip sets up the encoder, then for each frame
 * fills one reused YUV frame, sends it and drains the packets, and finally flushes. A failing step
 * drops the whole clip, so a caller gets the full number of packets or an empty list.
 */
#include "tests/support/h264_clip.h"

#include "video/scaler_destination.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>

namespace testsupport {

namespace {

struct EncoderDeleter
{
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    void operator()(AVFrame* f) const { av_frame_free(&f); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

} // namespace

QColor centreColour(const QImage& picture)
{
    // For 416x240 this covers x 104 to 311 and y 60 to 179, as QRect's right() and bottom() are
    // inclusive. A null picture, or one less than 2 pixels wide or high, leaves n at 0 and gives
    // an invalid colour.
    const QRect centre(picture.width() / 4, picture.height() / 4, picture.width() / 2, picture.height() / 2);
    qint64 r = 0, g = 0, b = 0, n = 0;
    for (int y = centre.top(); y <= centre.bottom(); ++y)
        for (int x = centre.left(); x <= centre.right(); ++x) {
            const QRgb p = picture.pixel(x, y);
            r += qRed(p);
            g += qGreen(p);
            b += qBlue(p);
            ++n;
        }
    return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

void quietCodecLogs()
{
    // The level is global to libavutil and stays set after the call.
    av_log_set_level(AV_LOG_FATAL);
}

QList<H264Frame> encodeH264Clip(const H264ClipOptions& options)
{
    quietCodecLogs();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        return {};
    std::unique_ptr<AVCodecContext, EncoderDeleter> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, EncoderDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, EncoderDeleter> packet(av_packet_alloc());
    if (!context || !frame || !packet)
        return {};
    const int width = options.size.width();
    const int height = options.size.height();
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 30};
    context->framerate = AVRational{30, 1};
    // With scenecut=0 below, neither distance nor content inserts a key.
    context->gop_size = 1 << 30; // keys only where asked for
    // B-frames would make packets leave in another order than the pictures went in.
    context->max_b_frames = 0;
    context->thread_count = 1;
    context->color_range = options.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // Kept apart from convertBt709, so a stream can be tagged differently from how its pictures
    // were converted.
    if (options.flagBt709) {
        context->colorspace = AVCOL_SPC_BT709;
        context->color_primaries = AVCOL_PRI_BT709;
        context->color_trc = AVCOL_TRC_BT709;
    }
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "forced-idr", "1", 0);
    av_opt_set_int(context->priv_data, "crf", options.crf, 0);
    // Levels are not the point here: very large test pictures must still be encoded.
    av_opt_set(context->priv_data, "x264-params", "scenecut=0:level=6.2", 0);
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return {};

    if (scaler::writableFrame(frame.get(), AV_PIX_FMT_YUV420P, width, height) < 0)
        return {};
    std::unique_ptr<SwsContext, EncoderDeleter> scaler(sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height,
                                                                      AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                                                      nullptr, nullptr));
    if (!scaler)
        return {};
    const int* matrix = sws_getCoefficients(options.convertBt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    // The RGB side is full range (1); the YUV side follows options.fullRange. 1 << 16 is 1.0 in
    // 16.16 fixed point, so contrast and saturation stay unchanged.
    sws_setColorspaceDetails(scaler.get(), matrix, 1, matrix, options.fullRange ? 1 : 0, 0, 1 << 16, 1 << 16);

    QList<H264Frame> out;
    QByteArray paddedRows;
    // True when the encoder wants more input or is fully drained, false on a real error.
    auto collect = [&]() {
        for (;;) {
            const int result = avcodec_receive_packet(context.get(), packet.get());
            if (result < 0)
                return result == AVERROR(EAGAIN) || result == AVERROR_EOF;
            out.append({QByteArray(reinterpret_cast<const char*>(packet->data), packet->size),
                        (packet->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(packet.get());
        }
    };
    for (int i = 0; i < options.frames; ++i) {
        // The encoder may still refer to the last picture's buffers, so they must not simply be
        // overwritten.
        if (scaler::writableFrame(frame.get(), AV_PIX_FMT_YUV420P, width, height) < 0)
            return {};
        if (options.flatGrey) {
            for (int plane = 0; plane < 3; ++plane)
                std::memset(frame->data[plane], 128, size_t(frame->linesize[plane]) * (plane ? (height + 1) / 2 : height));
        } else {
            QImage picture = options.picture ? options.picture(i)
                                             : renderPattern(options.size, options.firstNumber + quint32(i));
            if (picture.size() != options.size)
                picture = picture.scaled(options.size);
            // RGB32 lies in memory as B, G, R, X on little-endian machines, which is the BGRA
            // layout the scaler was made for.
            picture = picture.convertToFormat(QImage::Format_RGB32);
            const scaler::SourceRows rows = scaler::sourceRows(picture, paddedRows);
            const uint8_t* source[4] = {rows.data, nullptr, nullptr, nullptr};
            const int sourceStride[4] = {rows.stride, 0, 0, 0};
            sws_scale(scaler.get(), source, sourceStride, 0, height, frame->data, frame->linesize);
        }
        frame->pts = i;
        frame->pict_type = options.keyFrames.contains(i) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(context.get(), frame.get()) < 0 || !collect())
            return {};
    }
    // A null frame ends the stream and brings out any packets still queued.
    if (avcodec_send_frame(context.get(), nullptr) < 0 || !collect())
        return {};
    if (out.size() != options.frames)
        return {};
    return out;
}

} // namespace testsupport
