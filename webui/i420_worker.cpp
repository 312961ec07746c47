/*
 * Converts pictures to I420 on one background thread, in the order asked. convert() returns a
 * recent job for the same picture and size or queues a new one, which run() fills in and
 * announces. The lock guards the queue and stop flag; results pass through each job's finished
 * flag.
 */
#include "webui/i420_worker.h"

#include "app/thread_check.h"

#include <utility>

const std::shared_ptr<const I420Picture>& I420Job::picture() const
{
    static const std::shared_ptr<const I420Picture> none;
    return done() ? result : none;
}

// The thread is the last member, so everything run() uses exists before it starts.
I420Worker::I420Worker() : thread([this] { run(); }) {}

I420Worker::~I420Worker()
{
    {
        const std::lock_guard<std::mutex> held(lock);
        stopping = true;
        // Jobs still queued are dropped and never become done; one already being converted
        // completes before join() returns.
        queue.clear();
    }
    wake.notify_one();
    thread.join();
}

I420Worker& I420Worker::shared()
{
    static I420Worker worker;
    return worker;
}

std::shared_ptr<const I420Job> I420Worker::convert(const QImage& image, QSize size)
{
    checkOwnThread(this);
    if (!size.isValid() || size.isEmpty())
        size = image.size();
    if (image.isNull() || !I420Converter::convertible(image.size()) || !I420Converter::convertible(size))
        return nullptr;
    const qint64 key = image.cacheKey();
    for (const Recent& r : recent)
        if (r.job && r.key == key && r.size == size)
            return r.job;

    auto job = std::make_shared<I420Job>();
    job->source = image;
    job->size = size;
    job->key = key;
    recent[nextRecent] = Recent{key, size, job};
    nextRecent = (nextRecent + 1) % RecentJobs;
    {
        const std::lock_guard<std::mutex> held(lock);
        queue.push_back(job);
    }
    wake.notify_one();
    return job;
}

void I420Worker::run()
{
    for (;;) {
        std::shared_ptr<I420Job> job;
        {
            std::unique_lock<std::mutex> held(lock);
            wake.wait(held, [this] { return stopping || !queue.empty(); });
            if (stopping)
                return;
            job = std::move(queue.front());
            queue.pop_front();
        }
        job->result = converter.convert(job->source, job->size);
        job->source = QImage(); // the producer may reuse its picture without a copy
        // Pairs with the acquire in done(): whoever sees true also sees the result written above.
        job->finished.store(true, std::memory_order_release);
        emit finished();
        // One notice covers every job finished until the GUI thread reads it.
        if (!announcing.exchange(true))
            QMetaObject::invokeMethod(this, &I420Worker::announce, Qt::QueuedConnection);
    }
}

void I420Worker::announce()
{
    // Cleared before emitting, so a job finishing while receivers run posts another notice.
    announcing.store(false);
    emit converted();
}
