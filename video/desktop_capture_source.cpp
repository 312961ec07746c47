/*
 * Delivers pictures of one chosen screen or window by three routes: the desktop duplication held
 * in Native, the Qt screen grab, and the window layer's reader. Selecting a target resets
 * everything, prepareNative then tries to open the duplication, and after that pictures are pulled
 * one call at a time. Native reports a broken duplication through its lost flag, and the outer
 * class answers by swapping in an empty Native. Only capture opens the duplication again later or
 * falls back to Qt; captureNative and captureGpu return null instead.
 */
#include "video/desktop_capture_source.h"

#include "platform/desktop_duplication.h"
#include "platform/window_capture.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMutexLocker>
#include <QPixmap>
#include <QThread>

#include <chrono>

namespace {

bool onGuiThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// The checks a window must pass to be captured; the size limits apply only when reading it.
bool capturable(const platform::WindowState& state)
{
    // The process id test keeps the application from capturing its own windows.
    return state.exists && state.viewable && !state.minimised && state.pid != QCoreApplication::applicationPid();
}

} // namespace

// Defined here because the header only forward declares DesktopDuplication, and destroying the
// unique_ptr needs the complete type.
DesktopCaptureSource::Native::Native() = default;
DesktopCaptureSource::Native::~Native() = default;

// Steady clock ticks never run backwards; they serve as the revision of a picture that came
// without a present time.
quint64 DesktopCaptureSource::Native::performanceCounter()
{
    return quint64(std::chrono::steady_clock::now().time_since_epoch().count());
}

// On failure the duplication is null again and native stays false, so the callers keep to their
// other route. The GPU device exists only if the duplication offers one.
bool DesktopCaptureSource::Native::open(QScreen* target)
{
    if (!target)
        return false;
    duplication = platform::DesktopDuplication::create();
    if (!duplication || !duplication->open(target->geometry())) {
        duplication.reset();
        return false;
    }
    if (duplication->offersGpuDevice())
        gpuDevice = std::make_shared<GpuVideoDevice>();
    outputRect = duplication->outputRect();
    native = true;
    return true;
}

QRect DesktopCaptureSource::Native::captureRegion(WId window) const
{
    // Restricting a screen copy to one window's client area needs the window's place on the
    // output, which the pipeline never asks for; such a request finds no region.
    if (window != 0)
        return {};
    // Clearing the lowest bit rounds down to even: an output of 1367 by 769 gives a region of 1366
    // by 768. A side of 1 becomes 0, which fails the test below and yields a null region.
    const QRect area(0, 0, outputRect.width() & ~1, outputRect.height() & ~1);
    return area.width() >= 2 && area.height() >= 2 ? area : QRect();
}

// A null result has two meanings: with lost set the duplication must be replaced, without it no
// picture has arrived yet.
QImage DesktopCaptureSource::Native::capture(WId window, bool& lost)
{
    if (!duplication) {
        lost = true;
        return {};
    }
    const QRect area = captureRegion(window);
    if (area.isNull()) {
        lost = true;
        return {};
    }
    // A new region makes the old picture useless. Zeroing copySequence also makes the next frame
    // be copied even if only the pointer moved.
    if (area != region) {
        image = QImage();
        copySequence = 0;
        revision = 0;
        region = area;
    }

    QImage picture;
    qint64 presentTime = 0;
    // The GUI thread passes 0 so that it is not held up waiting for a frame; the capture thread
    // can afford a short wait.
    switch (duplication->acquire(onGuiThread() ? 0 : 2, picture, presentTime)) {
    case platform::DesktopDuplication::Acquire::Timeout:
        return image;
    case platform::DesktopDuplication::Acquire::Lost:
        lost = true;
        return {};
    case platform::DesktopDuplication::Acquire::Frame:
        break;
    }
    // Only the pointer moved: the picture is the one made before, unless there is none yet.
    if (presentTime == 0 && copySequence != 0)
        return image;
    QImage copy = picture.copy(region).convertToFormat(QImage::Format_RGB32);
    if (copy.isNull() || copy.size() != region.size()) {
        lost = true;
        return {};
    }
    image = std::move(copy);
    ++copySequence;
    revision = presentTime != 0 ? quint64(presentTime) : performanceCounter();
    return image;
}

// The device mutex is held from the region check to the return. Calling this without a GPU device
// counts as lost, which makes the caller discard even an open duplication, so supportsGpuFrames
// has to be checked first.
std::shared_ptr<GpuVideoFrame> DesktopCaptureSource::Native::captureGpu(WId window, bool& lost)
{
    if (!gpuDevice || !duplication) {
        lost = true;
        return nullptr;
    }
    QMutexLocker deviceLock(&gpuDevice->mutex);
    const QRect area = captureRegion(window);
    if (area.isNull()) {
        lost = true;
        return nullptr;
    }
    // Frames still held by a consumer survive the emptied pool through their own references.
    if (area != gpuRegion) {
        gpuPool = {};
        latestGpuFrame.reset();
        gpuRegion = area;
    }

    // A picture is reused only when the pool holds its last reference.
    std::shared_ptr<GpuVideoFrame>* entry = nullptr;
    for (std::shared_ptr<GpuVideoFrame>& candidate : gpuPool) {
        // The latest frame is referenced by both the pool and latestGpuFrame, so its count is at
        // least 2 and it is never overwritten here.
        if (!candidate || candidate.use_count() == 1) {
            entry = &candidate;
            break;
        }
    }
    // With every pool entry in use, the latest frame is repeated before acquire is called, so no
    // new frame is taken and then dropped.
    if (!entry)
        return latestGpuFrame;

    QImage picture;
    qint64 presentTime = 0;
    // No waiting here, since the device mutex is held and other users of the device would be
    // blocked too.
    switch (duplication->acquire(0, picture, presentTime)) {
    case platform::DesktopDuplication::Acquire::Timeout:
        return latestGpuFrame;
    case platform::DesktopDuplication::Acquire::Lost:
        lost = true;
        return nullptr;
    case platform::DesktopDuplication::Acquire::Frame:
        break;
    }
    if (presentTime == 0 && latestGpuFrame)
        return latestGpuFrame;
    QImage copy = picture.copy(gpuRegion).convertToFormat(QImage::Format_RGB32);
    if (copy.isNull() || copy.size() != gpuRegion.size()) {
        lost = true;
        return nullptr;
    }
    // An entry is built once and afterwards only gets a new texture. Its size stays right because
    // the pool is emptied whenever the region changes.
    if (!*entry)
        *entry = std::make_shared<GpuVideoFrame>(GpuVideoFrame{gpuDevice, gpuRegion.size(), {}});
    (*entry)->texture = std::move(copy);
    latestGpuFrame = *entry;
    revision = presentTime != 0 ? quint64(presentTime) : performanceCounter();
    return latestGpuFrame;
}

// ---------------------------------------------------------------------------------------------

DesktopCaptureSource::DesktopCaptureSource() : native(std::make_unique<Native>()) {}

DesktopCaptureSource::~DesktopCaptureSource() = default;

void DesktopCaptureSource::reset()
{
    native = std::make_unique<Native>();
    screen = nullptr;
    window = 0;
    windowCapture.reset();
}

// The new Native has no duplication, no pictures and revision 0, while the selected screen or
// window is kept. Starting the timer here holds off the next open in capture for the full
// RetryIntervalMs.
void DesktopCaptureSource::replaceNative()
{
    native = std::make_unique<Native>();
    native->retryTimer.start();
}

bool DesktopCaptureSource::select(const QString& name)
{
    // Runs before the search, so a failed selection also drops the previous one.
    reset();
    if (name.isEmpty()) {
        screen = QGuiApplication::primaryScreen();
    } else {
        const QList<QScreen*> screens = QGuiApplication::screens();
        for (QScreen* candidate : screens) {
            if (candidate->name() == name) {
                screen = candidate;
                break;
            }
        }
    }
    return !screen.isNull();
}

// The window's size is not tested here; captureNative tests it at each grab, because it can change
// at any time.
bool DesktopCaptureSource::selectWindow(WId target)
{
    reset();
    if (target == 0 || !capturable(platform::WindowSystem::system().inspect(target)))
        return false;
    window = target;
    return true;
}

bool DesktopCaptureSource::prepareNative()
{
    if (window != 0) {
        // Nothing to open: native means the pictures come from the capture thread.
        native->native = true;
        return true;
    }
    if (screen.isNull())
        return false;
    // Started before the attempt, so that after a failed open capture waits out the interval
    // instead of trying again at once.
    native->retryTimer.start();
    return native->open(screen);
}

bool DesktopCaptureSource::isNative() const
{
    return native->native;
}

bool DesktopCaptureSource::supportsGpuFrames() const
{
    return native->gpuDevice != nullptr;
}

QString DesktopCaptureSource::backend() const
{
    if (window != 0)
        return QStringLiteral("Window surface");
    return native->native ? QStringLiteral("DXGI") : QStringLiteral("Qt");
}

quint64 DesktopCaptureSource::revision() const
{
    return native->revision;
}

// The result is also stored as the last picture. While an open duplication has yet to deliver its
// first frame, the next timeout then returns this grab instead of making another.
QImage DesktopCaptureSource::grabScreen(WId target)
{
    QImage picture = screen ? screen->grabWindow(target).toImage() : QImage();
    native->image = picture;
    return picture;
}

QImage DesktopCaptureSource::capture(WId target)
{
    if (window != 0)
        return captureNative(target);
    if (screen.isNull())
        return {};
    if (!native->native) {
        // An invalid timer means prepareNative was not called for this screen, so the first
        // capture tries to open immediately.
        if (!native->retryTimer.isValid() || native->retryTimer.elapsed() >= RetryIntervalMs) {
            replaceNative();
            native->open(screen);
        }
        if (!native->native)
            return grabScreen(target);
    }
    bool lost = false;
    const QImage picture = native->capture(target, lost);
    if (lost) {
        // The next open attempt comes a second from now; until then the Qt grab serves.
        replaceNative();
        return grabScreen(target);
    }
    if (!picture.isNull())
        return picture;
    return native->image.isNull() ? grabScreen(target) : native->image;
}

// Returns null where capture would fall back to Qt, because the Qt grab belongs to the GUI thread.
// After a loss it keeps returning null until something else opens the duplication.
QImage DesktopCaptureSource::captureNative(WId target)
{
    if (window != 0) {
        if (!windowCapture)
            windowCapture = platform::WindowSystem::system().openCapture(window);
        const platform::WindowState state = windowCapture->state();
        // Widened before multiplying so that the product cannot overflow int. A window of 8000 by
        // 5000 is exactly 40000000 pixels and still passes; one more column is refused.
        const qint64 pixels = qint64(state.size.width()) * state.size.height();
        if (!capturable(state) || state.size.width() <= 1 || state.size.height() <= 1 || pixels > MaxWindowPixels)
            return {};
        QImage picture = windowCapture->grab();
        // Counts successful grabs, so it rises even when the window's content has not changed.
        if (!picture.isNull())
            ++native->revision;
        return picture;
    }
    if (!native->native)
        return {};
    bool lost = false;
    QImage picture = native->capture(target, lost);
    if (lost) {
        replaceNative();
        return {};
    }
    return picture;
}

std::shared_ptr<GpuVideoFrame> DesktopCaptureSource::captureGpu(WId target)
{
    if (!native->native)
        return nullptr;
    bool lost = false;
    std::shared_ptr<GpuVideoFrame> frame = native->captureGpu(target, lost);
    if (lost) {
        replaceNative();
        return nullptr;
    }
    return frame;
}

QImage DesktopCaptureSource::gpuPreview(const std::shared_ptr<GpuVideoFrame>& frame)
{
    return native->preview.update(frame);
}
