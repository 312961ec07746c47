#pragma once

#include "platform/desktop_duplication.h"

#include <QImage>
#include <QMutex>
#include <QMutexLocker>
#include <QRect>

#include <memory>

// A display output for the capture source: opens or not, offers a GPU device or not, and hands
// out a frame whenever the test has put one up. Shared with the test, safe across threads.
struct FakeOutput
{
    mutable QMutex mutex;
    bool opens = true;
    bool gpuDevice = false;
    QRect rect{0, 0, 640, 360};
    QImage picture;           // the desktop as it is
    qint64 presentTime = 0;   // of `picture`; 0 for a pointer-only update
    bool fresh = false;       // `picture` not yet acquired
    bool lost = false;        // every acquire reports the duplication lost
    int opened = 0;
    int acquires = 0;

    void present(const QImage& image, qint64 time)
    {
        QMutexLocker lock(&mutex);
        picture = image;
        presentTime = time;
        fresh = true;
    }
    int openCount() const
    {
        QMutexLocker lock(&mutex);
        return opened;
    }
    int acquireCount() const
    {
        QMutexLocker lock(&mutex);
        return acquires;
    }
    void setLost(bool value)
    {
        QMutexLocker lock(&mutex);
        lost = value;
    }
};

class FakeDesktopDuplication final : public platform::DesktopDuplication
{
public:
    explicit FakeDesktopDuplication(std::shared_ptr<FakeOutput> output) : m_output(std::move(output)) {}

    bool open(const QRect&) override
    {
        QMutexLocker lock(&m_output->mutex);
        ++m_output->opened;
        return m_output->opens;
    }
    QRect outputRect() const override
    {
        QMutexLocker lock(&m_output->mutex);
        return m_output->rect;
    }
    bool offersGpuDevice() const override
    {
        QMutexLocker lock(&m_output->mutex);
        return m_output->gpuDevice;
    }
    Acquire acquire(int, QImage& picture, qint64& presentTime) override
    {
        QMutexLocker lock(&m_output->mutex);
        ++m_output->acquires;
        if (m_output->lost)
            return Acquire::Lost;
        if (!m_output->fresh)
            return Acquire::Timeout;
        m_output->fresh = false;
        picture = m_output->picture;
        presentTime = m_output->presentTime;
        return Acquire::Frame;
    }

    // Installs doubles of this output for the lifetime of the guard.
    class Installed
    {
    public:
        explicit Installed(const std::shared_ptr<FakeOutput>& output)
        {
            platform::DesktopDuplication::setFactoryForTesting(
                [output] { return std::make_unique<FakeDesktopDuplication>(output); });
        }
        ~Installed() { platform::DesktopDuplication::setFactoryForTesting({}); }
    };

private:
    std::shared_ptr<FakeOutput> m_output;
};
