#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <memory>

// Turns one complete encoded H.264 frame at a time into a 32-bit RGB picture. The codec opens on
// the first decode and stays open until `reset`; a failed open leaves it closed so the next
// decode tries again. Used on one thread only (its stream's receive thread); no lock.
class VideoDecoder
{
public:
    static constexpr qsizetype MaxInputBytes = 3276800;
    static constexpr int MaxWidth = 3840;
    static constexpr int MaxHeight = 2160;
    static constexpr qint64 MaxPixels = 8294400; // 3840 x 2160, enforced by the codec itself

    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // True when `image` now holds the (last) picture of this input. On false `image` is null,
    // and `lastError` holds a new text when the failure has one.
    bool decode(const QByteArray& data, QImage& image);
    // Closes the codec; the next decode opens it afresh. `lastError` keeps its text.
    void reset();
    bool isOpen() const { return state != nullptr; }

private:
    struct State;
    std::unique_ptr<State> state;

public:
    QString lastError;
};
