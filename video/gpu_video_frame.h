#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QRecursiveMutex>
#include <QSize>
#include <QString>

#include <memory>

// A picture handle of the hardware encoder's input surfaces. This platform has no capture
// device whose textures an encoder could read, so no such handle is ever made; the type only
// keeps the conversion's interface.
class GpuTexture;

// The capture device whose pictures stay on the GPU. There is no Direct3D here: a device is
// made only by a duplication layer that offers one (test doubles), and it carries just the
// mutex that serialises its immediate context.
struct GpuVideoDevice
{
    // Taken around every use of the device's context (copies, previews, conversion, encoding).
    QRecursiveMutex mutex;
};

// A captured desktop picture of a GPU device. Without Direct3D the picture is kept in memory:
// `texture` holds its pixels (even width and height, 32-bit).
struct GpuVideoFrame
{
    std::shared_ptr<GpuVideoDevice> device;
    QSize size;
    QImage texture;
};

// Converts one GPU picture into an encoder surface. No device can be used here, so every
// conversion fails at its first check.
class GpuVideoProcessor
{
public:
    bool convert(const std::shared_ptr<GpuVideoFrame>& frame, GpuTexture* output, unsigned outputArraySlice,
                 QSize outputSize, bool limitedRange);

    std::shared_ptr<GpuVideoDevice> device;
    QSize inputSize{-1, -1};
    QSize outputSize{-1, -1};
    QString error;
};

// Turns GPU pictures into preview images at most ten times a second. Without a device nothing
// can be read back, so there is never a new preview.
class GpuPreview
{
public:
    static constexpr QSize MaxSize{960, 540};

    QImage update(const std::shared_ptr<GpuVideoFrame>& frame);

    std::shared_ptr<GpuVideoDevice> device;
    GpuVideoProcessor processor;
    QSize size{-1, -1};
    QElapsedTimer lastConvert;
    bool pending = false;
};
