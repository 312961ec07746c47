/*
 * Keeps a list of windows and a map of screen sizes behind one mutex, so a test can change them
 * while other threads read or render. A render takes that mutex, counts itself, and while the
 * catalog is held sleeps on the shared condition, which gives the mutex up and lets more renders
 * in. The usual order is hold(), start the renders, waitForHeld(), change the table, then
 * release().
 */
#pragma once

#include "platform/window_catalog.h"

#include <QColor>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <algorithm>

namespace testsupport {

// A fixed table of windows. Its renderer can be held: renders then wait until released, so a
// test can change the table, drop the page or count the renders running at once. Each window's
// picture is filled with a colour of its own (a window of more than 4 million pixels is drawn at
// a tenth of its size, same aspect).
class FakeWindowCatalog final : public platform::WindowCatalog
{
public:
    static constexpr qint64 OwnPid = 4242;

    void setWindows(const QList<platform::CatalogWindow>& windows)
    {
        QMutexLocker lock(&m_mutex);
        m_windows = windows;
    }
    void removeWindow(quint64 handle)
    {
        QMutexLocker lock(&m_mutex);
        m_windows.removeIf([handle](const platform::CatalogWindow& w) { return w.handle == handle; });
    }
    void setScreenPixels(const QString& name, QSize size)
    {
        QMutexLocker lock(&m_mutex);
        m_screens.insert(name, size);
    }

    void hold()
    {
        QMutexLocker lock(&m_mutex);
        m_held = true;
    }
    // A woken render checks m_held again, so a new hold() that gets the mutex first keeps it
    // waiting.
    void release()
    {
        QMutexLocker lock(&m_mutex);
        m_held = false;
        m_changed.wakeAll();
    }
    // Waits until `count` renders are held (false after `timeoutMs`).
    bool waitForHeld(int count, int timeoutMs = 10000)
    {
        QMutexLocker lock(&m_mutex);
        // One deadline covers the whole loop: wake-ups that do not reach `count` do not restart
        // the timeout.
        QDeadlineTimer deadline(timeoutMs);
        while (m_waiting < count)
            if (!m_changed.wait(&m_mutex, deadline))
                return false;
        return true;
    }
    int renders() const
    {
        QMutexLocker lock(&m_mutex);
        return m_renders;
    }
    int mostAtOnce() const
    {
        QMutexLocker lock(&m_mutex);
        return m_mostAtOnce;
    }

    // 37 shares no factor with 360, so neighbouring handles get different hues: handle 1 gives 37,
    // handle 10 gives 370 % 360 = 10.
    static QColor colourOf(quint64 handle) { return QColor::fromHsv(int(handle * 37 % 360), 200, 220); }

    static platform::CatalogWindow normal(quint64 handle, const QString& title, QSize size = {800, 600})
    {
        platform::CatalogWindow w;
        w.handle = handle;
        w.answered = true;
        w.viewable = true;
        w.pid = 1000 + qint64(handle);
        w.title = title;
        w.rect = QRect(QPoint(10, 20), size);
        return w;
    }

    QList<platform::CatalogWindow> windows() override
    {
        QMutexLocker lock(&m_mutex);
        return m_windows;
    }
    platform::CatalogWindow window(quint64 handle) override
    {
        QMutexLocker lock(&m_mutex);
        for (const platform::CatalogWindow& w : m_windows)
            if (w.handle == handle)
                return w;
        platform::CatalogWindow none;
        none.handle = handle;
        return none;
    }
    QImage render(quint64 handle) override
    {
        QMutexLocker lock(&m_mutex);
        ++m_renders;
        ++m_running;
        ++m_waiting;
        // Without a hold the mutex is kept from entry to return, so the peak stays 1; overlap
        // shows up when renders sleep in the wait below.
        m_mostAtOnce = std::max(m_mostAtOnce, m_running);
        m_changed.wakeAll();
        while (m_held)
            m_changed.wait(&m_mutex);
        --m_waiting;
        --m_running;
        // Looked up after the wait, so a change made during the hold takes effect; a window
        // removed meanwhile gives a null image.
        QSize size;
        for (const platform::CatalogWindow& w : m_windows)
            if (w.handle == handle)
                size = w.rect.size();
        if (size.isEmpty())
            return {};
        // The product is taken in 64 bits. 2000x2000 is exactly at the limit and stays full size,
        // 4000x2000 becomes 400x200.
        if (qint64(size.width()) * size.height() > 4000000)
            size /= 10;
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(colourOf(handle));
        return picture;
    }
    QSize screenPixels(const QString& name) override
    {
        QMutexLocker lock(&m_mutex);
        return m_screens.value(name);
    }
    qint64 ownPid() const override { return OwnPid; }

private:
    mutable QMutex m_mutex;
    QWaitCondition m_changed;
    QList<platform::CatalogWindow> m_windows;
    QHash<QString, QSize> m_screens;
    bool m_held = false;
    int m_renders = 0;
    int m_running = 0;
    int m_waiting = 0;
    int m_mostAtOnce = 0;
};

} // namespace testsupport
