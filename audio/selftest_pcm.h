#pragma once

#include <QByteArray>
#include <QtGlobal>

// Frame builders shared by the built-in suites: signed 16-bit little-endian mono PCM.
namespace selftest {

// Sample n = trunc(amplitude * sin(n * 2*pi*440 / sampleRate)); every frame starts at phase 0.
QByteArray sineFrame440(int samples, int sampleRate, double amplitude);
// `bytes` zero bytes, then every whole sample set to `value`.
QByteArray constantFrame(qint16 value, int bytes);

} // namespace selftest
