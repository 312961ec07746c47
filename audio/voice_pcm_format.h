#pragma once

#include <QAudioFormat>

// The voice path's PCM: 48 kHz signed 16-bit, mono for voice, stereo for stream audio and
// music; one 20 ms frame is 960 samples per channel. The channel configuration stays unset.
inline QAudioFormat voicePcmFormat(int channels = 1, int sampleRate = 48000)
{
    QAudioFormat format;
    format.setSampleFormat(QAudioFormat::Int16);
    format.setSampleRate(sampleRate);
    format.setChannelCount(channels);
    return format;
}
