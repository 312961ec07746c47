#pragma once

#include <QByteArray>
#include <QVector>

// Synthetic PCM for audio tests: signed 16-bit little-endian, 48 kHz unless stated.
namespace testsupport {

// A sine; `startSample` continues the phase across frames.
QByteArray sinePcm(double hz, double amplitude, int samples, qint64 startSample = 0, int sampleRate = 48000);
// Interleaved stereo with independent tones per channel (amplitude 0 gives silence).
QByteArray stereoSinePcm(double leftHz, double leftAmplitude, double rightHz, double rightAmplitude, int samples,
                         qint64 startSample = 0);
// A vowel-like voice (gliding pitch, decaying harmonics, syllable-rate envelope).
QByteArray voicePcm(int samples, qint64 startSample = 0, double amplitude = 4000.0);
// Every sample the same value (mono, or interleaved when `samples` counts both channels).
QByteArray constantPcm(qint16 value, int samples);
// Samples back into PCM bytes.
QByteArray pcmOf(const QVector<qint16>& samples);
// One channel of an interleaved frame as numbers.
QVector<qint16> samplesOf(const QByteArray& pcm, int channels = 1, int channel = 0);
// Energy of one channel.
double energyOf(const QByteArray& pcm, int channels = 1, int channel = 0);
// Amplitude of the `hz` component of a channel (Goertzel over the whole buffer).
double toneAmplitude(const QVector<qint16>& samples, double hz, int sampleRate = 48000);
// The frequency between lowHz and highHz (1 Hz steps) with the strongest component.
double dominantFrequency(const QVector<qint16>& samples, double lowHz, double highHz, int sampleRate = 48000);

// The same two measures for a signal that came back through a real device, where a busy machine
// leaves dropouts and restarts whose pieces do not continue each other's phase (which a Goertzel
// over the whole buffer reads as a weaker tone). Each 20 ms block is measured on its own through
// a Hann window: the amplitude is the median over the blocks, the frequency the one where that
// median is largest. A buffer shorter than a block reads 0.
double steadyToneAmplitude(const QVector<qint16>& samples, double hz, int sampleRate = 48000);
double steadyDominantFrequency(const QVector<qint16>& samples, double lowHz, double highHz, int sampleRate = 48000);

} // namespace testsupport
