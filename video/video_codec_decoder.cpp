#include "video/video_codec.h"

#include "video/ffmpeg_error.h"
#include "video/scaler_destination.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cstring>

struct VideoDecoder::State
{
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    // Pictures handed out before. One that nobody holds any more is written again: a fresh
    // picture per frame costs a page fault per 4 KiB of it, every frame.
    std::array<QImage, 3> pictures;

    // A picture of that size that only this decoder holds (so writing it detaches nothing),
    // null when none can be made.
    QImage* writablePicture(int width, int height)
    {
        QImage* replaced = nullptr;
        for (QImage& kept : pictures) {
            if (!kept.isNull() && !kept.isDetached())
                continue; // still shown or converted somewhere
            if (!kept.isNull() && kept.width() == width && kept.height() == height)
                return &kept;
            if (!replaced)
                replaced = &kept;
        }
        if (!replaced)
            replaced = &pictures.front(); // the holders keep theirs
        *replaced = scaler::image(width, height);
        return replaced->isNull() ? nullptr : replaced;
    }

    // Frees in the order the scaler, the packet, the frame, the context.
    ~State()
    {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

VideoDecoder::VideoDecoder() = default;

VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::reset()
{
    state.reset();
}

bool VideoDecoder::decode(const QByteArray& data, QImage& image)
{
    image = QImage();
    if (data.isEmpty() || data.size() > MaxInputBytes)
        return false;

    if (!state) {
        auto opened = std::make_unique<State>();
        opened->frame = av_frame_alloc();
        opened->packet = av_packet_alloc();
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) {
            lastError = QStringLiteral("H.264 decoder unavailable");
            return false;
        }
        opened->context = avcodec_alloc_context3(codec);
        if (!opened->context || !opened->frame || !opened->packet)
            return false;
        opened->context->max_pixels = MaxPixels;
        opened->context->thread_count = 2;
        opened->context->thread_type = FF_THREAD_SLICE;
        if (const int result = avcodec_open2(opened->context, codec, nullptr); result < 0) {
            lastError = ffmpegErrorText(result);
            return false;
        }
        state = std::move(opened);
    }

    AVPacket* packet = state->packet;
    av_packet_unref(packet);
    if (av_new_packet(packet, int(data.size())) < 0)
        return false;
    std::memcpy(packet->data, data.constData(), size_t(data.size()));
    const int sent = avcodec_send_packet(state->context, packet);
    av_packet_unref(packet);
    if (sent < 0) {
        lastError = ffmpegErrorText(sent);
        return false;
    }

    // A failure after a picture of this input was converted leaves that picture in `image`.
    AVFrame* frame = state->frame;
    for (;;) {
        const int received = avcodec_receive_frame(state->context, frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return !image.isNull();
        if (received < 0) {
            lastError = ffmpegErrorText(received);
            return false;
        }
        const int width = frame->width;
        const int height = frame->height;
        if (width < 1 || width > MaxWidth || height < 1 || height > MaxHeight) {
            lastError = QStringLiteral("Unsupported video dimensions");
            av_frame_unref(frame);
            return false;
        }
        state->scaler = sws_getCachedContext(state->scaler, width, height, AVPixelFormat(frame->format), width,
                                             height, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!state->scaler) {
            av_frame_unref(frame);
            return false;
        }
        const int* coefficients =
            sws_getCoefficients(frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
        sws_setColorspaceDetails(state->scaler, coefficients, frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                                 coefficients, 1, 0, 1 << 16, 1 << 16);

        // The converter writes whole 16-pixel groups per row: a stride of exactly the row's pixels
        // would let each row spill into the next and the last one past the buffer.
        QImage* picture = state->writablePicture(width, height);
        if (!picture) {
            av_frame_unref(frame);
            return false;
        }
        uint8_t* planes[4] = {picture->bits(), nullptr, nullptr, nullptr};
        const int strides[4] = {int(picture->bytesPerLine()), 0, 0, 0};
        const int rows = sws_scale(state->scaler, frame->data, frame->linesize, 0, height, planes, strides);
        av_frame_unref(frame);
        if (rows <= 0) {
            return false;
        }
        image = *picture;
    }
}
