/*
 * Decodes H.264 one access unit at a time and measures how far two pictures differ. The
 * constructor opens the decoder; decode() then sends a packet, takes at most one frame, converts
 * it to RGB and updates the key flag, the count and the error text. Units must come in stream
 * order, since the decoder keeps its reference pictures between calls.
 */
#include "tests/support/h264_reference.h"

#include "video/ffmpeg_error.h"
#include "video/scaler_destination.h"

#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace testsupport {

struct ReferenceH264Decoder::State
{
    // The free calls accept null, so a partly built state can be destroyed too.
    ~State()
    {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }

    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
};

ReferenceH264Decoder::ReferenceH264Decoder() : m_state(std::make_unique<State>())
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    m_state->context = codec ? avcodec_alloc_context3(codec) : nullptr;
    m_state->packet = av_packet_alloc();
    m_state->frame = av_frame_alloc();
    if (!m_state->context || !m_state->packet || !m_state->frame) {
        m_error = QStringLiteral("allocation failed");
        return;
    }
    // Frame threads would hold pictures back for some calls.
    m_state->context->thread_count = 1;
    m_state->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    const int result = avcodec_open2(m_state->context, codec, nullptr);
    if (result < 0) {
        m_error = ffmpegErrorText(result);
        // Leaves the context null, which decode() takes as the sign to return a null image; the
        // error text stays.
        avcodec_free_context(&m_state->context);
    }
}

// Defaulted here, where State is complete, as unique_ptr needs for deleting it.
ReferenceH264Decoder::~ReferenceH264Decoder() = default;

QImage ReferenceH264Decoder::decode(const QByteArray& accessUnit)
{
    State& s = *m_state;
    if (!s.context || accessUnit.isEmpty())
        return {};
    // The packet needs its own padded copy of the bytes.
    if (av_new_packet(s.packet, int(accessUnit.size())) < 0)
        return {};
    memcpy(s.packet->data, accessUnit.constData(), size_t(accessUnit.size()));
    int result = avcodec_send_packet(s.context, s.packet);
    av_packet_unref(s.packet);
    if (result < 0) {
        m_error = ffmpegErrorText(result);
        return {};
    }
    result = avcodec_receive_frame(s.context, s.frame);
    if (result < 0) {
        // EAGAIN means that no picture is ready yet, so it is not recorded as an error.
        if (result != AVERROR(EAGAIN))
            m_error = ffmpegErrorText(result);
        return {};
    }

    const int width = s.frame->width;
    const int height = s.frame->height;
    QImage picture = scaler::image(width, height);
    // Reuses the scaler while size and format stay the same, otherwise frees it and makes a new
    // one, so the result must replace s.scaler.
    s.scaler = sws_getCachedContext(s.scaler, width, height, AVPixelFormat(s.frame->format), width, height,
                                    AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
                                    nullptr, nullptr);
    uint8_t* const planes[1] = {picture.bits()};
    const int strides[1] = {int(picture.bytesPerLine())};
    if (picture.isNull() || !s.scaler ||
        sws_scale(s.scaler, s.frame->data, s.frame->linesize, 0, height, planes, strides) != height) {
        m_error = QStringLiteral("conversion failed");
        av_frame_unref(s.frame);
        return {};
    }
    // Must be read before av_frame_unref, which resets the fields.
    m_lastKey = s.frame->key_frame != 0;
    ++m_decoded;
    av_frame_unref(s.frame);
    m_error.clear();
    return picture;
}

double rgbPsnr(const QImage& a, const QImage& b)
{
    // Two null pictures have equal sizes but give -1 as well.
    if (a.size() != b.size() || a.isNull())
        return -1;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double squares = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int dr = qRed(p[col]) - qRed(q[col]);
            const int dg = qGreen(p[col]) - qGreen(q[col]);
            const int db = qBlue(p[col]) - qBlue(q[col]);
            squares += dr * dr + dg * dg + db * db;
        }
    }
    if (squares == 0)
        return std::numeric_limits<double>::infinity();
    const double mse = squares / (3.0 * x.width() * x.height());
    // Every sample off by 1 gives an mse of 1 and about 48.1 dB; black against white gives 0 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace testsupport
