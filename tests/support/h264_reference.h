#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <memory>

namespace testsupport {

// Bare libavcodec H.264 decoding, the yardstick for what the stream's encoder produced: one
// decoder, one thread, no error concealment of our own. Pictures come out as RGB32.
class ReferenceH264Decoder
{
public:
    ReferenceH264Decoder();
    ~ReferenceH264Decoder();
    ReferenceH264Decoder(const ReferenceH264Decoder&) = delete;
    ReferenceH264Decoder& operator=(const ReferenceH264Decoder&) = delete;

    // The picture of this access unit; null when the library refused it or holds it back.
    QImage decode(const QByteArray& accessUnit);
    // The last decoded picture was coded as a keyframe.
    bool lastWasKey() const { return m_lastKey; }
    // Pictures decoded so far.
    int decodedFrames() const { return m_decoded; }
    QString lastError() const { return m_error; }

private:
    struct State;
    std::unique_ptr<State> m_state;
    bool m_lastKey = false;
    int m_decoded = 0;
    QString m_error;
};

// Peak signal-to-noise ratio over the R, G and B samples of two pictures of one size, in dB;
// +infinity when they are equal, -1 when the sizes differ.
double rgbPsnr(const QImage& a, const QImage& b);

} // namespace testsupport
