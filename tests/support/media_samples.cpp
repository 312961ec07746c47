/*
 * Produces small media files for tests: audio and video through FFmpeg's encoders and muxer, and
 * GIFs byte by byte. writeMediaSample opens the container, adds a stream per requested codec,
 * writes the header, and then lets fillPicture or fillTone fill a frame that encode() sends and
 * writes. An Encoder's `next` is both the timestamp of its coming frame and the clock by which the
 * streams are interleaved. Streams must exist before the header, and the encoders must be flushed
 * before the trailer.
 */
#include "tests/support/media_samples.h"

#include "video/ffmpeg_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <memory>
#include <vector>

namespace testsupport {

namespace {

// Owns the codec context and the frame; `stream` belongs to the Output's format context and is not
// freed here.
struct Encoder
{
    AVCodecContext* context = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    qint64 next = 0; // pts of the next frame, in the context's time base

    ~Encoder()
    {
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

struct Output
{
    AVFormatContext* format = nullptr;
    bool opened = false;

    ~Output()
    {
        // pb is reached through the format context, so it is closed before that is freed, and only
        // if avio_open succeeded.
        if (opened)
            avio_closep(&format->pb);
        avformat_free_context(format);
    }
};

// Sends one frame (or the flush, for null) and writes every packet that comes out.
int encode(Output& out, Encoder& encoder, AVFrame* frame)
{
    int result = avcodec_send_frame(encoder.context, frame);
    if (result < 0)
        return result;
    AVPacket* packet = av_packet_alloc();
    while ((result = avcodec_receive_packet(encoder.context, packet)) >= 0) {
        // The muxer may choose its own stream time base when the header is written: pts 3 at 1/10
        // becomes 300 at 1/1000.
        av_packet_rescale_ts(packet, encoder.context->time_base, encoder.stream->time_base);
        packet->stream_index = encoder.stream->index;
        // Takes over the packet's data and leaves it blank, so the loop reuses it without an
        // unref.
        result = av_interleaved_write_frame(out.format, packet);
        if (result < 0)
            break;
    }
    av_packet_free(&packet);
    // Running out of packets (EAGAIN), or the end after a flush (EOF), is the normal way out and
    // counts as success.
    return result == AVERROR(EAGAIN) || result == AVERROR_EOF ? 0 : result;
}

int openVideo(Output& out, Encoder& encoder, const char* name, int width, int height)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    encoder.context = avcodec_alloc_context3(codec);
    encoder.context->width = width;
    encoder.context->height = height;
    encoder.context->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder.context->time_base = AVRational{1, 10};
    encoder.context->framerate = AVRational{10, 1};
    encoder.context->gop_size = 5;
    encoder.context->bit_rate = 200000;
    // Such containers keep the codec's parameters in the file header, so the flag must be set
    // before the encoder is opened.
    if (out.format->oformat->flags & AVFMT_GLOBALHEADER)
        encoder.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (QByteArray(name) == "libx264")
        av_opt_set(encoder.context->priv_data, "preset", "ultrafast", 0);
    int result = avcodec_open2(encoder.context, codec, nullptr);
    if (result < 0)
        return result;
    encoder.stream = avformat_new_stream(out.format, nullptr);
    encoder.stream->time_base = encoder.context->time_base;
    result = avcodec_parameters_from_context(encoder.stream->codecpar, encoder.context);
    encoder.frame = av_frame_alloc();
    encoder.frame->format = encoder.context->pix_fmt;
    encoder.frame->width = width;
    encoder.frame->height = height;
    return result < 0 ? result : av_frame_get_buffer(encoder.frame, 0);
}

int openAudio(Output& out, Encoder& encoder, const char* name)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    encoder.context = avcodec_alloc_context3(codec);
    encoder.context->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    encoder.context->sample_rate = 44100;
    av_channel_layout_default(&encoder.context->ch_layout, 2);
    encoder.context->bit_rate = 96000;
    encoder.context->time_base = AVRational{1, 44100};
    if (out.format->oformat->flags & AVFMT_GLOBALHEADER)
        encoder.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int result = avcodec_open2(encoder.context, codec, nullptr);
    if (result < 0)
        return result;
    encoder.stream = avformat_new_stream(out.format, nullptr);
    encoder.stream->time_base = encoder.context->time_base;
    result = avcodec_parameters_from_context(encoder.stream->codecpar, encoder.context);
    encoder.frame = av_frame_alloc();
    encoder.frame->format = encoder.context->sample_fmt;
    encoder.frame->sample_rate = 44100;
    av_channel_layout_copy(&encoder.frame->ch_layout, &encoder.context->ch_layout);
    // Known only once the encoder is open. Encoders with a fixed frame size report it; 0 means any
    // count will do, and 1024 is used.
    encoder.frame->nb_samples = encoder.context->frame_size > 0 ? encoder.context->frame_size : 1024;
    return result < 0 ? result : av_frame_get_buffer(encoder.frame, 0);
}

void fillPicture(Encoder& encoder)
{
    AVFrame* frame = encoder.frame;
    // The encoder may still hold the previous frame's buffers.
    av_frame_make_writable(frame);
    // Moves the pattern by 9 levels per frame, so successive pictures differ. The mask below wraps
    // it: x = 86 in frame 0 gives 258, stored as 2.
    const int shift = int(encoder.next) * 9;
    for (int y = 0; y < frame->height; ++y)
        for (int x = 0; x < frame->width; ++x)
            frame->data[0][y * frame->linesize[0] + x] = uint8_t((x * 3 + shift) & 0xff);
    for (int y = 0; y < frame->height / 2; ++y)
        for (int x = 0; x < frame->width / 2; ++x) {
            frame->data[1][y * frame->linesize[1] + x] = uint8_t(128 + y);
            frame->data[2][y * frame->linesize[2] + x] = uint8_t(64 + x + shift);
        }
    frame->pts = encoder.next++;
}

void fillTone(Encoder& encoder)
{
    AVFrame* frame = encoder.frame;
    av_frame_make_writable(frame);
    const auto format = AVSampleFormat(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    const int channels = frame->ch_layout.nb_channels;
    for (int i = 0; i < frame->nb_samples; ++i) {
        // Counting from encoder.next keeps the sine in phase across frame borders.
        const double value = 0.3 * std::sin(2.0 * M_PI * 440.0 * double(encoder.next + i) / 44100.0);
        for (int c = 0; c < channels; ++c) {
            // In stereo, sample 5 of channel 1 is at index 5 of plane 1 when planar, or index 11
            // of plane 0 when interleaved.
            const int plane = planar ? c : 0;
            const int index = planar ? i : i * channels + c;
            switch (format) {
            case AV_SAMPLE_FMT_FLT:
            case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float*>(frame->data[plane])[index] = float(value); break;
            case AV_SAMPLE_FMT_S32:
            case AV_SAMPLE_FMT_S32P: reinterpret_cast<int32_t*>(frame->data[plane])[index] = int32_t(value * 2147483647.0); break;
            default: reinterpret_cast<int16_t*>(frame->data[plane])[index] = int16_t(value * 32767.0); break;
            }
        }
    }
    frame->pts = encoder.next;
    encoder.next += frame->nb_samples;
}

} // namespace

bool writeMediaSample(const QString& path, const MediaSample& sample, QString* error)
{
    const auto fail = [&](int code, const char* what) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QLatin1String(what), ffmpegErrorText(code));
        return false;
    };
    Output out;
    const QByteArray file = path.toUtf8();
    // A null container name makes FFmpeg choose the format from the file name.
    int result = avformat_alloc_output_context2(&out.format, nullptr, sample.container, file.constData());
    if (result < 0 || !out.format)
        return fail(result, "container");
    Encoder video;
    Encoder audio;
    if (sample.video && (result = openVideo(out, video, sample.video, sample.width, sample.height)) < 0)
        return fail(result, sample.video);
    if (sample.audio && (result = openAudio(out, audio, sample.audio)) < 0)
        return fail(result, sample.audio);
    if ((result = avio_open(&out.format->pb, file.constData(), AVIO_FLAG_WRITE)) < 0)
        return fail(result, "file");
    out.opened = true;
    if ((result = avformat_write_header(out.format, nullptr)) < 0)
        return fail(result, "header");

    const double seconds = sample.milliseconds / 1000.0;
    // Interleaved by time: the stream that is behind gets the next frame.
    for (;;) {
        // A frame is due while its start lies before the end: 450 ms gives 5 pictures, at 0 to 0.4
        // s. Audio may run past the end by less than a frame.
        const bool videoDue = sample.video && video.next / 10.0 < seconds;
        const bool audioDue = sample.audio && audio.next / 44100.0 < seconds;
        if (!videoDue && !audioDue)
            break;
        if (videoDue && (!audioDue || video.next / 10.0 <= audio.next / 44100.0)) {
            fillPicture(video);
            result = encode(out, video, video.frame);
        } else {
            fillTone(audio);
            result = encode(out, audio, audio.frame);
        }
        if (result < 0)
            return fail(result, "encode");
    }
    if (sample.video && (result = encode(out, video, nullptr)) < 0)
        return fail(result, "flush");
    if (sample.audio && (result = encode(out, audio, nullptr)) < 0)
        return fail(result, "flush");
    if ((result = av_write_trailer(out.format)) < 0)
        return fail(result, "trailer");
    return true;
}

QByteArray animatedGif(int width, int height, int frames, int delayMs, int screenWidth, int screenHeight)
{
    QByteArray out("GIF89a");
    // GIF numbers are 16 bits, low byte first: 300 becomes 0x2c 0x01.
    const auto word = [&](int v) {
        out.append(char(v & 0xff));
        out.append(char((v >> 8) & 0xff));
    };
    word(screenWidth > 0 ? screenWidth : width);
    word(screenHeight > 0 ? screenHeight : height);
    out.append(char(0x80)); // a global table of 2 colours
    out.append('\0');
    out.append('\0');
    // Colour 0 is red, colour 1 blue. The length is given because the literal holds zero bytes.
    out.append("\xff\x00\x00\x00\x00\xff", 6);
    // The loop count of 0 in this block repeats the animation for ever.
    out.append("\x21\xff\x0b" "NETSCAPE2.0" "\x03\x01\x00\x00\x00", 19);
    // GIF delays are in hundredths of a second, so 95 ms becomes 9 and less than 10 ms becomes 0.
    const int delay = delayMs / 10;
    for (int f = 0; f < frames; ++f) {
        out.append("\x21\xf9\x04\x00", 4);
        word(delay);
        out.append("\x00\x00", 2);
        out.append(',');
        word(0);
        word(0);
        word(width);
        word(height);
        out.append('\0');
        out.append(char(2)); // minimum code size: 3-bit codes, clear 4, end 5
        // Without compression: a clear code before every second pixel keeps the table small.
        QByteArray codes;
        quint32 bits = 0;
        int count = 0;
        // Packs codes from the lowest bit up: 4, 1, 1 give 4 + 8 + 64 = 76, written as 0x4c once 9
        // bits are in, with one bit left over.
        const auto put = [&](int code) {
            bits |= quint32(code) << count;
            count += 3;
            while (count >= 8) {
                codes.append(char(bits & 0xff));
                bits >>= 8;
                count -= 8;
            }
        };
        const int pixel = f % 2;
        for (int i = 0; i < width * height; ++i) {
            // After a clear, the second pixel adds table entry 6. Clearing again there keeps the
            // table from filling the 3-bit range (0 to 7), after which codes would grow to 4 bits.
            if (i % 2 == 0)
                put(4);
            put(pixel);
        }
        put(5);
        if (count > 0)
            codes.append(char(bits & 0xff));
        // Block lengths are one byte, so 600 bytes go out as 255, 255 and 90; the zero byte after
        // the loop ends the data.
        for (qsizetype at = 0; at < codes.size(); at += 255) {
            const QByteArray block = codes.mid(at, 255);
            out.append(char(block.size()));
            out.append(block);
        }
        out.append('\0');
    }
    out.append(';');
    return out;
}

} // namespace testsupport
