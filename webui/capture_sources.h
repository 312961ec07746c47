#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSize>
#include <QThreadPool>

#include <functional>

namespace platform {
class WindowCatalog;
}

// The page's share picker: "captureSources" lists the screens (with thumbnails) and the windows
// worth capturing; "capturePreview" renders one window on a worker. Previews are bounded: one job
// per window (repeated requests share its answer), at most MaxRunning at once, at most MaxWaiting
// requests waiting beyond those; a request beyond that is answered at once with no picture. Every
// request is answered exactly once, on the page that asked, while it exists. GUI thread only
// (the jobs run on a pool of this object's own).
class CaptureSources : public QObject
{
public:
    using Post = std::function<void(const QJsonObject&)>;

    // `page` guards `post`: answers for a page that is gone are dropped.
    CaptureSources(QObject* page, Post post, QObject* parent = nullptr);
    // Waits for the running jobs (each is bounded); their answers are dropped.
    ~CaptureSources() override;

    // The page actions, routed here unchanged.
    void listSources();
    void requestPreview(const QJsonObject& action);

    // The "captureSources" message as listSources posts it.
    QJsonObject sourcesMessage() const;

    int runningJobs() const { return m_running; }
    int waitingRequests() const { return m_waiting; }

    static constexpr int MaxRunning = 4;
    static constexpr int MaxWaiting = 64;
    static constexpr QSize ScreenThumbnail{480, 270};

private:
    struct Job
    {
        int requests = 0;
        bool started = false;
    };

    void start(quint64 handle);
    void finished(quint64 handle, const QString& image);
    void answer(quint64 handle, const QString& image, int times);

    QPointer<QObject> m_page;
    Post m_post;
    platform::WindowCatalog* m_catalog;
    QHash<quint64, Job> m_jobs;
    QQueue<quint64> m_queue; // jobs not started yet, oldest first
    int m_running = 0;
    int m_waiting = 0; // requests not answered, beyond the first of each running job
    QThreadPool m_pool;
};
