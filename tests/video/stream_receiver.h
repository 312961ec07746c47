#pragma once

#include "video/screen_capturer.h"
#include "video/video_packets.h"

#include "tests/support/h264_reference.h"
#include "tests/support/video_pattern.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <optional>

// The watching side of a stream in a test: every fragment the capturer emits goes through a
// VideoAssembler; whole frames are kept and decoded with the reference decoder on request,
// each decoded picture matched with the pattern frame its blocks name.
class StreamReceiver
{
public:
    struct Decoded
    {
        bool decoded = false;
        bool key = false;
        std::optional<quint32> n;
        double psnr = 0;
        QSize size;
    };

    explicit StreamReceiver(Screen_Capturer& capturer)
    {
        clock.start();
        QObject::connect(&capturer, &Screen_Capturer::videoPacketReady, &capturer,
                         [this](QByteArray data, uint32_t id, uint16_t index, uint16_t count, uint8_t key,
                                qlonglong timestamp) {
                             ++fragments;
                             const VideoFragment fragment{data, id, index, count, key, timestamp};
                             if (std::optional<EncodedVideoFrame> frame = assembler.add(fragment, clock.elapsed()))
                                 frames.append(std::move(*frame));
                         });
    }

    // Decodes the frames that arrived since the last call.
    const QList<Decoded>& decodeNew()
    {
        for (qsizetype i = decoded.size(); i < frames.size(); ++i) {
            Decoded result;
            const QImage picture = decoder.decode(frames.at(i).data);
            result.decoded = !picture.isNull();
            result.key = frames.at(i).isKey;
            result.size = picture.size();
            if (result.decoded) {
                result.n = testsupport::readPatternNumber(picture);
                if (result.n)
                    result.psnr = testsupport::rgbPsnr(picture, testsupport::renderPattern(picture.size(), *result.n));
            }
            decoded.append(result);
        }
        return decoded;
    }

    QElapsedTimer clock;
    VideoAssembler assembler;
    testsupport::ReferenceH264Decoder decoder;
    QList<EncodedVideoFrame> frames;
    QList<Decoded> decoded;
    int fragments = 0;
};
