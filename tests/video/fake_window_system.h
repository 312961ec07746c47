#pragma once

#include "platform/window_capture.h"

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QMutexLocker>

#include <functional>
#include <memory>

// A table of windows in place of the desktop: their state and their content. Safe to change
// from the test thread while a capture thread reads it.
class FakeWindowSystem final : public platform::WindowSystem
{
public:
    struct Window
    {
        platform::WindowState state;
        QImage content;
        int grabs = 0;
        int looks = 0; // states asked through an open capture
    };

    FakeWindowSystem() { platform::WindowSystem::setForTesting(this); }
    ~FakeWindowSystem() override { platform::WindowSystem::setForTesting(nullptr); }

    void put(quint64 id, const platform::WindowState& state, const QImage& content = {})
    {
        QMutexLocker lock(&m_mutex);
        m_windows[id] = Window{state, content, 0, 0};
    }
    void change(quint64 id, const std::function<void(Window&)>& edit)
    {
        QMutexLocker lock(&m_mutex);
        edit(m_windows[id]);
    }
    int grabs(quint64 id) const
    {
        QMutexLocker lock(&m_mutex);
        return m_windows.value(id).grabs;
    }
    int looks(quint64 id) const
    {
        QMutexLocker lock(&m_mutex);
        return m_windows.value(id).looks;
    }

    platform::WindowState inspect(quint64 window) override
    {
        QMutexLocker lock(&m_mutex);
        return m_windows.value(window).state;
    }

    std::unique_ptr<platform::WindowCapture> openCapture(quint64 window) override
    {
        return std::make_unique<Capture>(this, window);
    }

    // A default window of another process with a picture of its size.
    static platform::WindowState otherProcessWindow(QSize size)
    {
        return platform::WindowState{true, true, false, 1, size};
    }

private:
    class Capture final : public platform::WindowCapture
    {
    public:
        Capture(FakeWindowSystem* owner, quint64 id) : m_owner(owner), m_id(id) {}
        platform::WindowState state() override
        {
            QMutexLocker lock(&m_owner->m_mutex);
            // A window never put stays unknown, as inspect() tells it.
            const auto window = m_owner->m_windows.find(m_id);
            if (window == m_owner->m_windows.end())
                return {};
            ++window->looks;
            return window->state;
        }
        QImage grab() override
        {
            QMutexLocker lock(&m_owner->m_mutex);
            Window& window = m_owner->m_windows[m_id];
            ++window.grabs;
            return window.state.exists && window.state.viewable ? window.content : QImage();
        }

    private:
        FakeWindowSystem* m_owner;
        quint64 m_id;
    };

    mutable QMutex m_mutex;
    QHash<quint64, Window> m_windows;
};
