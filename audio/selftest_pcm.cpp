/*
 * Fills zeroed byte arrays with 16-bit samples, low byte first whatever the host's byte order.
 */
#include "audio/selftest_pcm.h"

#include <QtEndian>

#include <cmath>

namespace selftest {

QByteArray sineFrame440(int samples, int sampleRate, double amplitude)
{
    QByteArray frame(samples * 2, 0);
    auto* out = reinterpret_cast<uchar*>(frame.data());
    for (int n = 0; n < samples; ++n) {
        // The cast needs an amplitude within 32767. At 48000 Hz and amplitude 8000, n = 27 gives
        // 7999.
        const double value = amplitude * std::sin(n * 2764.601535159018 / sampleRate);
        qToLittleEndian(qint16(value), out + 2 * n);
    }
    return frame;
}

QByteArray constantFrame(qint16 value, int bytes)
{
    QByteArray frame(bytes, 0);
    auto* out = reinterpret_cast<uchar*>(frame.data());
    // An odd last byte stays zero: 5 bytes hold two samples.
    for (int n = 0; n < bytes / 2; ++n)
        qToLittleEndian(value, out + 2 * n);
    return frame;
}

} // namespace selftest
