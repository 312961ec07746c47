/*
 * Lists screens and windows for the page and renders window previews on a small thread pool. A
 * preview request opens a job in `m_jobs`, joins the job already there for that window, or is
 * answered at once with an empty image. `start` hands the job to the pool, and the result returns
 * as a queued call to `finished`, which answers all its requests and fills the free slot from
 * `m_queue`. The workers touch neither the counters nor the containers, so these need no lock.
 */
#include "webui/capture_sources.h"

#include "app/json_read.h"
#include "platform/window_catalog.h"
#include "webui/page_values.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QPixmap>
#include <QScreen>

#include <cmath>

CaptureSources::CaptureSources(QObject* page, Post post, QObject* parent)
    : QObject(parent), m_page(page), m_post(std::move(post)), m_catalog(&platform::WindowCatalog::system())
{
    m_pool.setMaxThreadCount(MaxRunning);
}

CaptureSources::~CaptureSources()
{
    // A worker posts its result through `this`, so the object has to outlive the running jobs.
    m_pool.waitForDone();
}

QJsonObject CaptureSources::sourcesMessage() const
{
    QJsonArray sources;
    for (QScreen* screen : QGuiApplication::screens()) {
        QSize pixels = m_catalog->screenPixels(screen->name());
        // Without a size from the catalog, the logical size is scaled up: 1280x720 at a ratio of
        // 1.5 gives 1920x1080.
        if (!pixels.isValid()) {
            const double ratio = screen->devicePixelRatio();
            pixels = QSize(int(std::round(screen->size().width() * ratio)), int(std::round(screen->size().height() * ratio)));
        }
        const QImage thumbnail = screen->grabWindow(0).toImage().scaled(ScreenThumbnail, Qt::KeepAspectRatio,
                                                                        Qt::SmoothTransformation);
        // Only screens are in the list so far, so its size numbers them from 1.
        sources.append(QJsonObject{
            {QStringLiteral("id"), screen->name()},
            {QStringLiteral("kind"), QStringLiteral("screen")},
            {QStringLiteral("label"), QCoreApplication::translate("QuorlaneShell", "Экран %1").arg(sources.size() + 1)},
            {QStringLiteral("width"), pixels.width()},
            {QStringLiteral("height"), pixels.height()},
            {QStringLiteral("image"), imageUrl(thumbnail, platform::WindowCatalog::PreviewBox.width(), platform::WindowCatalog::PreviewBox.height())},
        });
    }
    for (const platform::CatalogWindow& window : m_catalog->sources()) {
        // As text the handle keeps all 64 bits; a JavaScript number is exact only up to 2^53.
        const QString handle = QString::number(window.handle);
        sources.append(QJsonObject{
            {QStringLiteral("id"), QStringLiteral("window:") + handle},
            {QStringLiteral("kind"), QStringLiteral("window")},
            {QStringLiteral("window"), handle},
            {QStringLiteral("label"), window.title},
            {QStringLiteral("width"), window.rect.width()},
            {QStringLiteral("height"), window.rect.height()},
        });
    }
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("captureSources")}, {QStringLiteral("sources"), sources}};
}

void CaptureSources::listSources()
{
    // Building the message grabs every screen, so that work is skipped once the page is gone.
    if (m_page)
        m_post(sourcesMessage());
}

void CaptureSources::requestPreview(const QJsonObject& action)
{
    // Text of an unsigned 64-bit number; anything else (a JSON number, a sign, an overflow) is 0.
    const quint64 handle = jsonDecimalTextUnsigned(action, QLatin1String("window"));
    if (handle == 0) {
        answer(0, {}, 1);
        return;
    }
    // Joining a job, running or queued, adds no rendering but still takes one of the waiting
    // places.
    if (const auto job = m_jobs.find(handle); job != m_jobs.end()) {
        if (m_waiting >= MaxWaiting) {
            answer(handle, {}, 1);
            return;
        }
        ++job->requests;
        ++m_waiting;
        return;
    }
    const bool runsNow = m_running < MaxRunning;
    // Checked only when the request can be taken: a flood costs the display server nothing.
    if ((!runsNow && m_waiting >= MaxWaiting) || !m_catalog->valid(handle)) {
        answer(handle, {}, 1);
        return;
    }
    // Inserted before `start`, which marks this entry as started; the first request is already
    // counted in it.
    m_jobs.insert(handle, Job{1, false});
    if (runsNow) {
        start(handle);
    } else {
        m_queue.enqueue(handle);
        ++m_waiting;
    }
}

void CaptureSources::start(quint64 handle)
{
    m_jobs[handle].started = true;
    ++m_running;
    platform::WindowCatalog* catalog = m_catalog;
    m_pool.start([this, catalog, handle] {
        // The job owns its copies; the picture goes back by a queued call, dropped if this is gone.
        const QString image = imageUrl(catalog->preview(handle), platform::WindowCatalog::PreviewBox.width(),
                                       platform::WindowCatalog::PreviewBox.height());
        QMetaObject::invokeMethod(this, [this, handle, image] { finished(handle, image); }, Qt::QueuedConnection);
    });
}

void CaptureSources::finished(quint64 handle, const QString& image)
{
    // Removed before answering, so a new request for this window gets a fresh picture.
    const Job job = m_jobs.take(handle);
    --m_running;
    // The first request of a running job is not among the waiting ones: a job with 3 requests
    // gives back 2 places.
    m_waiting -= job.requests - 1;
    answer(handle, image, job.requests);
    while (m_running < MaxRunning && !m_queue.isEmpty()) {
        --m_waiting; // its first request is the running one now
        start(m_queue.dequeue());
    }
}

void CaptureSources::answer(quint64 handle, const QString& image, int times)
{
    const QJsonObject message{{QStringLiteral("type"), QStringLiteral("capturePreview")},
                              {QStringLiteral("window"), QString::number(handle)},
                              {QStringLiteral("image"), image}};
    // The page is checked before each post, so the loop ends if it disappears between two answers.
    for (int i = 0; i < times && m_page; ++i)
        m_post(message);
}
