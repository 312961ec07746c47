#pragma once

#include <QByteArray>
#include <QString>

namespace testsupport {

// Short media files made by the codec libraries for players to open: a picture (64 x 48 unless
// said otherwise) that changes every frame and/or a tone.
struct MediaSample
{
    const char* container;  // a format name of the library: "mp4", "webm", "ogg", "mp3", "wav"
    const char* video;      // an encoder name ("libx264", "libvpx"), or null for sound only
    const char* audio;      // an encoder name ("aac", "libvorbis", "libmp3lame", "pcm_s16le"), or null
    int milliseconds = 1000;
    int width = 64; // even sizes
    int height = 48;
};

// Writes the sample to `path`; false (with the library's reason in `error`) when it cannot.
bool writeMediaSample(const QString& path, const MediaSample& sample, QString* error = nullptr);

// A GIF89a of `frames` frames of `width` x `height`, alternating two colours, each shown for
// `delayMs`, looping; the screen may be declared larger than the frames.
QByteArray animatedGif(int width, int height, int frames, int delayMs = 20, int screenWidth = 0, int screenHeight = 0);

} // namespace testsupport
