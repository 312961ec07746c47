#pragma once

#include "video/gpu_video_frame.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QWindow>

#include <array>
#include <memory>

namespace platform {
class DesktopDuplication;
class WindowCapture;
} // namespace platform

// The pictures of one capture: one screen or one top-level window of another process. A screen
// is read through the desktop duplication where the system has one (never on Linux), else with
// the Qt screen grab; a window is read off-screen through the platform's window layer, so it is
// complete even where other windows cover it. A new source serves each capture.
//
// GUI thread: select, selectWindow, prepareNative, capture, backend, reset. Capture thread, only
// while the pipeline's session runs: captureNative, captureGpu, gpuPreview.
class DesktopCaptureSource
{
public:
    static constexpr qint64 MaxWindowPixels = 40000000;
    static constexpr qint64 RetryIntervalMs = 1000;

    // All duplication state; thrown away and made afresh whenever the duplication is lost.
    class Native
    {
    public:
        Native();
        ~Native();

        bool open(QScreen* screen);
        QImage capture(WId window, bool& lost);
        std::shared_ptr<GpuVideoFrame> captureGpu(WId window, bool& lost);

        QElapsedTimer retryTimer;
        QImage image;          // the last picture delivered
        quint64 revision = 0;  // present time of the newest picture, or a counter for windows
        bool native = false;   // duplication open (or the source is a window)
        std::unique_ptr<platform::DesktopDuplication> duplication;
        QRect outputRect;
        quint64 copySequence = 0; // copies made since the region was last set
        QRect region;
        std::shared_ptr<GpuVideoDevice> gpuDevice;
        std::array<std::shared_ptr<GpuVideoFrame>, 6> gpuPool;
        std::shared_ptr<GpuVideoFrame> latestGpuFrame;
        QRect gpuRegion;
        GpuPreview preview;

    private:
        // The output as the pictures cover it: even width and height; null when unusable.
        QRect captureRegion(WId window) const;
        static quint64 performanceCounter();
    };

    DesktopCaptureSource();
    ~DesktopCaptureSource();
    DesktopCaptureSource(const DesktopCaptureSource&) = delete;
    DesktopCaptureSource& operator=(const DesktopCaptureSource&) = delete;

    // An empty name picks the primary screen; otherwise the first screen of exactly that name.
    bool select(const QString& name);
    // A window may be captured when it exists, is viewable, not minimised and of another process.
    bool selectWindow(WId window);
    bool prepareNative();
    bool isNative() const;
    bool supportsGpuFrames() const;
    QImage capture(WId window);
    QImage captureNative(WId window);
    std::shared_ptr<GpuVideoFrame> captureGpu(WId window);
    QImage gpuPreview(const std::shared_ptr<GpuVideoFrame>& frame);
    // "Window surface", "DXGI" while the duplication is open, else "Qt".
    QString backend() const;
    quint64 revision() const;
    void reset();

    // For the pipeline's disconnected-screen check.
    bool holdsWindow() const { return window != 0; }
    bool screenExists() const { return !screen.isNull(); }

private:
    QImage grabScreen(WId window);
    void replaceNative();

    std::unique_ptr<Native> native;
    QPointer<QScreen> screen;
    WId window = 0;
    // The window layer's reader, made by the first thread that reads the window.
    std::unique_ptr<platform::WindowCapture> windowCapture;
};
