#pragma once

#include "webui/i420_picture.h"

#include <QImage>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// One picture on its way to I420. Made and read on the GUI thread; the worker fills it in.
class I420Job
{
public:
    // The worker is through with it; picture() is final from then on.
    bool done() const { return finished.load(std::memory_order_acquire); }
    // Null until done, and when the conversion failed.
    const std::shared_ptr<const I420Picture>& picture() const;

private:
    friend class I420Worker;
    QImage source; // let go by the worker as soon as it has converted it
    QSize size;    // what it is converted to
    qint64 key = 0;
    std::shared_ptr<const I420Picture> result;
    std::atomic<bool> finished{false};
};

// Converts the pictures of every view to I420 on a thread of its own, so the GUI thread only
// copies finished frames into the sockets. A picture offered to several views (the main page
// and a viewer window) is converted once per size: the last few jobs are kept by the picture's
// cache key and size.
// Jobs finish in the order they were started. GUI thread, except where said.
class I420Worker : public QObject
{
    Q_OBJECT

public:
    I420Worker();
    ~I420Worker() override;

    // The worker of the GUI thread.
    static I420Worker& shared();

    // Starts (or finds) the conversion of `image` to `size` (its own when empty); null when no
    // conversion can take it.
    std::shared_ptr<const I420Job> convert(const QImage& image, QSize size = QSize());

    static constexpr int RecentJobs = 4;

signals:
    // Some jobs are done since the last time; queued from the worker.
    void converted();
    // A job is done: emitted on the worker's thread, for receivers on threads other than the
    // GUI thread (queued connections only).
    void finished();

private:
    void run();
    void announce();

    struct Recent
    {
        qint64 key = 0;
        QSize size;
        std::shared_ptr<I420Job> job;
    };
    Recent recent[RecentJobs];
    int nextRecent = 0;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<I420Job>> queue; // under lock
    bool stopping = false;                      // under lock
    std::atomic<bool> announcing{false};        // a converted() is on its way
    I420Converter converter;                    // the worker's own
    std::thread thread;
};
