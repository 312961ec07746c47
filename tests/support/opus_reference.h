#pragma once

#include <QByteArray>

#include <memory>

struct OpusDecoder;

namespace testsupport {

// Plain libopus decoding at 48 kHz, the yardstick the receive chain must match sample for sample.
class ReferenceOpusDecoder
{
public:
    explicit ReferenceOpusDecoder(int channels);
    ~ReferenceOpusDecoder();

    // Normal decode with room for 120 ms; empty on a library error.
    QByteArray decode(const QByteArray& packet);
    // In-band recovery of the frame before `packet` (20 ms).
    QByteArray recover(const QByteArray& packet);
    // One 20 ms concealment frame.
    QByteArray conceal();

private:
    QByteArray run(const QByteArray& packet, int frameSize, bool fec);

    struct Deleter
    {
        void operator()(OpusDecoder* d) const;
    };
    int m_channels;
    std::unique_ptr<OpusDecoder, Deleter> m_decoder;
};

} // namespace testsupport
