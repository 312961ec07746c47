/*
 * Decodes Opus packets to interleaved 16-bit PCM through one libopus decoder. Its state carries
 * over from call to call, so decodes, recoveries and concealments must be made in stream order.
 */
#include "tests/support/opus_reference.h"

#include <opus/opus.h>

namespace testsupport {

void ReferenceOpusDecoder::Deleter::operator()(OpusDecoder* d) const
{
    opus_decoder_destroy(d);
}

ReferenceOpusDecoder::ReferenceOpusDecoder(int channels) : m_channels(channels)
{
    int error = OPUS_OK;
    m_decoder.reset(opus_decoder_create(48000, channels, &error));
}

ReferenceOpusDecoder::~ReferenceOpusDecoder() = default;

QByteArray ReferenceOpusDecoder::run(const QByteArray& packet, int frameSize, bool fec)
{
    // Room for 5760 samples per channel, 120 ms at 48 kHz, at two bytes each: 23040 bytes for
    // stereo.
    QByteArray pcm(5760 * m_channels * 2, Qt::Uninitialized);
    // Null data tells libopus the packet was lost, so an empty packet given to decode() is
    // concealed too.
    const auto* data = packet.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(packet.constData());
    const int n = opus_decode(m_decoder.get(), data, opus_int32(packet.size()), reinterpret_cast<opus_int16*>(pcm.data()),
                              frameSize, fec ? 1 : 0);
    return n < 0 ? QByteArray() : pcm.left(qsizetype(n) * m_channels * 2);
}

QByteArray ReferenceOpusDecoder::decode(const QByteArray& packet)
{
    return run(packet, 5760, false);
}

QByteArray ReferenceOpusDecoder::recover(const QByteArray& packet)
{
    return run(packet, 960, true);
}

QByteArray ReferenceOpusDecoder::conceal()
{
    return run(QByteArray(), 960, false);
}

} // namespace testsupport
