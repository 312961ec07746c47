#pragma once

#include <QImage>
#include <QRect>

#include <functional>
#include <memory>

namespace platform {

// The desktop duplication of one display output: new desktop frames as the compositor presents
// them, read without stalling the desktop. Linux offers no such device (there is none to make:
// `create` gives null), so screens are read with the toolkit's screen grab instead. Test
// doubles stand in for a device, including one whose adapter can keep pictures on the GPU.
class DesktopDuplication
{
public:
    enum class Acquire
    {
        Timeout, // nothing new within the wait
        Frame,   // a new frame
        Lost,    // the duplication cannot be used any more
    };

    virtual ~DesktopDuplication() = default;

    // Opens the duplication of the output that shows this desktop rectangle; false when there
    // is no such output, it is rotated or detached, or no device can be made for it.
    virtual bool open(const QRect& screenGeometry) = 0;
    // The output's desktop rectangle.
    virtual QRect outputRect() const = 0;
    // The output's adapter lets captured pictures stay on the GPU for the hardware encoder.
    virtual bool offersGpuDevice() const = 0;
    // Waits at most timeoutMs for the next frame. On Frame, `picture` is the whole output
    // (32-bit) and `presentTime` its present time, 0 when only the pointer moved.
    virtual Acquire acquire(int timeoutMs, QImage& picture, qint64& presentTime) = 0;

    // A new duplication, not yet open; null where the system has none.
    static std::unique_ptr<DesktopDuplication> create();
    // Tests install a factory of doubles; an empty one restores the system's.
    static void setFactoryForTesting(std::function<std::unique_ptr<DesktopDuplication>()> factory);
};

} // namespace platform
