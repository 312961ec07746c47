#include "webui/quorlane_web_view.h"
#include "webui/quorlane_web_view_p.h"

#include "app/atomic_file.h"
#include "app/json_read.h"
#include "platform/web_host.h"
#include "platform/web_pane.h"
#include "webui/web_view_data.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

QString text(const char* source)
{
    return QCoreApplication::translate("QuorlaneWebView", source);
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

double numberOrZero(const QJsonValue& value)
{
    return value.isDouble() ? value.toDouble() : 0.0;
}

} // namespace

QuorlaneWebView::QuorlaneWebView(QWidget* parent) : QWidget(parent), d(std::make_unique<Impl>())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setStyleSheet(QStringLiteral("background: %1; color: #979ca6;").arg(pageBackground().name()));
    setAttribute(Qt::WA_StyledBackground, true);
    d->pane = new platform::WebPane(this);
    d->pane->showStatus(text("Загрузка Quorlane…"));
    layout->addWidget(d->pane);

    // Display statistics of this view's streams, when asked for; an existing file is never
    // written over, so of several views only the first one traces.
    const QString trace = qEnvironmentVariable("QUORLANE_VIDEO_TRACE");
    if (!trace.isEmpty() && QDir::isAbsolutePath(trace)) {
        d->traceFile.setFileName(trace);
        if (!d->traceFile.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            d->traceFile.setFileName(QString());
    }

    // Only the page, in the top document and in every frame; windows and permissions never.
    d->pane->setNavigationRule([this](const QUrl& address, bool) {
        return !d->pageAddress.isEmpty() && address == d->pageAddress;
    });
    d->pane->setMessageHandler([this](const platform::WebMessage& received) { receive(received); });
    d->socket = new FrameSocket(this);
    d->socket->pageConnected = [this] { deliverWaitingFrames(true); };
    connect(&I420Worker::shared(), &I420Worker::converted, this, [this] { deliverWaitingFrames(false); });

    const QString folder = WebViewData::directory(QStringLiteral("shell"));
    const platform::WebPane::Start started = d->pane->start(folder, [this](quint32 result) { browserStarted(result); });
    if (!started.folderUsable)
        d->pane->showStatus(text("Нет доступа к папке данных интерфейса: %1").arg(folder));
    else if (started.code != 0)
        showStartError(started.code);
}

QuorlaneWebView::~QuorlaneWebView()
{
    if (closing)
        std::exchange(closing, nullptr)();
    // Frames and their connection go before the browser; then no callback runs any more.
    d->frames.clear();
    d->socket->pageConnected = nullptr;
    delete d->socket;
    d->socket = nullptr;
    d->traceFile.close();
    d->pane->closeBrowser();
    message = nullptr;
    droppedFiles = nullptr;
}

void QuorlaneWebView::browserStarted(quint32 result)
{
    if (result != 0) {
        showStartError(result);
        return;
    }
    const QUrl root = d->pane->serveFolder(virtualHost(), platform::WebPane::webFolder());
    if (!root.isValid()) {
        showStartError(platform::WebResultFailed);
        return;
    }
    d->pageAddress = root.resolved(QUrl(pageName()));
    d->pageOrigin = d->pageAddress.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                        .toString(QUrl::StripTrailingSlash);
    d->socket->renew(d->pageOrigin);
    d->ready = true;
    d->pane->browser()->setBackgroundColor(pageBackground());
    d->pane->hideStatus();
    d->pane->navigate(d->pageAddress);
}

void QuorlaneWebView::showStartError(quint32 code)
{
    d->pane->showStatus(text("Не удалось открыть интерфейс Quorlane (0x%1). Требуется WebView2 Runtime.")
                            .arg(platform::webResultCode(code)));
}

void QuorlaneWebView::send(const QJsonObject& message)
{
    if (platform::WebBrowser* browser = d->pane->browser())
        browser->postJson(compact(message));
}

void QuorlaneWebView::sendText(const QByteArray& compactJson)
{
    if (platform::WebBrowser* browser = d->pane->browser())
        browser->postJson(compactJson);
}

bool QuorlaneWebView::ready() const
{
    return d->ready;
}

QString QuorlaneWebView::pageOrigin() const
{
    if (!d->pageAddress.isValid() || d->pageAddress.isEmpty())
        return {};
    return d->pageAddress.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded | QUrl::StripTrailingSlash);
}

void QuorlaneWebView::receive(const platform::WebMessage& received)
{
    // Only the page itself speaks, and only in one modest JSON object at a time.
    if (received.source != d->pageAddress || received.json.isNull() || received.json.size() > MaxMessageLength)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(received.json.toUtf8());
    const QJsonObject action = document.object();
    if (handleFrameMessage(action))
        return;
    if (action.value(QStringLiteral("action")).toString() == QLatin1String("dropFiles")) {
        receiveDrop(received);
        return;
    }
    if (document.isObject() && message)
        message(action);
}

void QuorlaneWebView::receiveDrop(const platform::WebMessage& received)
{
    if (!received.hasObjects || received.objects.isEmpty() || received.objects.size() > MaxDroppedFiles)
        return;
    for (const QString& path : received.objects)
        if (path.isEmpty())
            return; // one object that is no file spoils the whole drop
    if (droppedFiles)
        droppedFiles(received.objects);
}

void QuorlaneWebView::sendFrame(const QString& name, const QImage& image)
{
    if (!d->pane->browser() || !d->socket->listening() || image.isNull() || name.isEmpty() || image.width() > MaxFrameWidth
        || image.height() > MaxFrameHeight)
        return;
    std::shared_ptr<Impl::Frames>& record = d->frames[name];
    if (!record) {
        if (d->frames.size() > MaxFrameNames) {
            d->frames.remove(name);
            return;
        }
        record = std::make_shared<Impl::Frames>();
    }
    if (record->failed)
        return;
    record->pending = image;
    pumpFrame(name);
}

// A frame goes to the page no larger than the view can show it, nor than the space the page
// shows its name in (told with each answer): a small window, or a stream tile among others, gets
// it scaled down on the conversion thread, which spares the socket bytes nobody would see. The
// scale goes in eighths, so that resizing a window renews the page's buffers only now and then;
// the page scales the rest of the way as it draws.
QSize QuorlaneWebView::sentSize(QSize picture, QSize view)
{
    if (view.isEmpty() || picture.isEmpty())
        return picture;
    const double fit = std::min(double(view.width()) / picture.width(), double(view.height()) / picture.height());
    const double eighths = std::ceil(std::max(fit, 0.0) * 8);
    if (eighths >= 8)
        return picture;
    const double scale = std::max(eighths, 1.0) / 8;
    // Even sides, so that no chroma sample covers a lone edge pixel; never more than the picture.
    const auto side = [scale](int length) { return std::min(length, std::max(2, int(length * scale) & ~1)); };
    return {side(picture.width()), side(picture.height())};
}

void QuorlaneWebView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    for (const std::shared_ptr<Impl::Frames>& record : std::as_const(d->frames))
        record->area = QSize();
}

void QuorlaneWebView::pumpFrame(const QString& name)
{
    const std::shared_ptr<Impl::Frames> record = d->frames.value(name);
    if (!record || record->pending.isNull() || record->failed || !d->pane->browser())
        return;
    Impl::Frames& frames = *record;
    QSize view = (QSizeF(this->size()) * devicePixelRatioF()).toSize();
    if (!frames.area.isEmpty())
        view = view.boundedTo(frames.area);
    const QSize size = sentSize(frames.pending.size(), view);
    if (size.width() != frames.width || size.height() != frames.height) {
        // New buffers only once the page has let go of both old ones.
        if (frames.buffers[0].inFlight || frames.buffers[1].inFlight)
            return;
        send(QJsonObject{{QStringLiteral("type"), QStringLiteral("clearFrameBuffers")}, {QStringLiteral("name"), name}});
        for (Impl::Slot& slot : frames.buffers)
            slot = Impl::Slot();
        frames.width = size.width();
        frames.height = size.height();
    }
    Impl::Slot* slot = !frames.buffers[0].inFlight ? &frames.buffers[0]
                       : !frames.buffers[1].inFlight ? &frames.buffers[1]
                                                     : nullptr;
    if (!slot)
        return; // both out: the newest frame waits and newer ones replace it

    // Converted once for every view that shows this picture, off this thread; the bytes follow
    // the messages when they are ready, and the page waits for them.
    std::shared_ptr<const I420Job> job = I420Worker::shared().convert(std::exchange(frames.pending, QImage()), size);
    if (!job) {
        frames.failed = true;
        return;
    }
    if (slot->bufferId.isEmpty()) {
        slot->bufferNumber = ++d->bufferCounter;
        slot->bufferId = QString::number(slot->bufferNumber);
        send(QJsonObject{{QStringLiteral("type"), QStringLiteral("videoBuffer")},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("buffer"), slot->bufferId},
                         {QStringLiteral("width"), frames.width},
                         {QStringLiteral("height"), frames.height},
                         {QStringLiteral("url"), d->socket->address()}});
    }
    slot->job = std::move(job);
    slot->delivered = false;
    slot->inFlight = true;
    slot->sequenceNumber = ++d->sequenceCounter;
    slot->sequence = QString::number(slot->sequenceNumber);
    d->deliver(*slot);
    send(QJsonObject{{QStringLiteral("type"), QStringLiteral("videoFrame")},
                     {QStringLiteral("name"), name},
                     {QStringLiteral("buffer"), slot->bufferId},
                     {QStringLiteral("sequence"), slot->sequence}});
}

void QuorlaneWebView::Impl::deliver(Slot& slot)
{
    // Until the page is connected the frame waits in its slot; pageConnected asks for it then.
    // The socket thread sends it once converted, without waiting for this thread.
    slot.delivered = slot.job && socket->sendPicture(slot.job, slot.bufferNumber, slot.sequenceNumber);
}

void QuorlaneWebView::deliverWaitingFrames(bool newConnection)
{
    std::vector<Impl::Slot*> waiting;
    for (const std::shared_ptr<Impl::Frames>& record : std::as_const(d->frames)) {
        for (Impl::Slot& slot : record->buffers) {
            if (!slot.inFlight || !slot.job)
                continue;
            if (slot.job->done() && !slot.job->picture()) {
                // Memory ran short: the name fails silently, as when a buffer cannot be made.
                record->failed = true;
                record->pending = QImage();
                continue;
            }
            if (!slot.delivered || newConnection)
                waiting.push_back(&slot);
        }
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const Impl::Slot* a, const Impl::Slot* b) { return a->sequenceNumber < b->sequenceNumber; });
    for (Impl::Slot* slot : waiting)
        d->deliver(*slot);
}

bool QuorlaneWebView::handleFrameMessage(const QJsonObject& action)
{
    const QString name = action.value(QStringLiteral("action")).toString();
    if (name == QLatin1String("displayFps")) {
        writeTrace(action);
        return false;
    }
    if (name == QLatin1String("ready")) {
        // A (re)loaded page has no buffers any more; the next frame of each name starts afresh,
        // on a connection of its own.
        d->frames.clear();
        d->socket->renew(d->pageOrigin);
        return false;
    }
    if (name != QLatin1String("frameConsumed"))
        return false;

    const QString frameName = action.value(QStringLiteral("name")).toString();
    const QString bufferId = action.value(QStringLiteral("buffer")).toString();
    const QString sequence = action.value(QStringLiteral("sequence")).toString();
    const std::shared_ptr<Impl::Frames> record = d->frames.value(frameName);
    if (!record)
        return true;
    for (Impl::Slot& slot : record->buffers) {
        if (!slot.inFlight || slot.bufferId != bufferId || slot.sequence != sequence)
            continue;
        slot.inFlight = false;
        slot.job.reset();
        // The page's word on where it shows the name bounds the next frames' size; a word that is
        // no size leaves it unknown.
        const qint64 areaWidth = jsonWholeInteger(action, QLatin1String("areaWidth"), 0);
        const qint64 areaHeight = jsonWholeInteger(action, QLatin1String("areaHeight"), 0);
        constexpr qint64 MaxAreaSide = 16384;
        record->area = areaWidth > 0 && areaHeight > 0 && areaWidth <= MaxAreaSide && areaHeight <= MaxAreaSide
                           ? QSize(int(areaWidth), int(areaHeight))
                           : QSize();
        if (d->answered)
            d->answered(frameName, slot.sequenceNumber);
        if (action.value(QStringLiteral("failed")).toBool(false)) {
            // The other buffer's answer may fail too; the user hears of it once.
            const bool known = std::exchange(record->failed, true);
            record->pending = QImage();
            if (!known)
                    send(QJsonObject{{QStringLiteral("type"), QStringLiteral("notice")},
                                 {QStringLiteral("text"), text("Не удалось отобразить видео. Закройте и снова откройте трансляцию.")}});
        } else {
            pumpFrame(frameName);
        }
        break;
    }
    return true;
}

void QuorlaneWebView::forgetFrames(const QString& name)
{
    d->frames.remove(name);
    send(QJsonObject{{QStringLiteral("type"), QStringLiteral("clearFrameBuffers")}, {QStringLiteral("name"), name}});
}

void QuorlaneWebView::writeTrace(const QJsonObject& action)
{
    if (!d->traceFile.isOpen())
        return;
    const qint64 now = d->traceClock();
    if (d->traceStartMs < 0)
        d->traceStartMs = now;
    if (now - d->traceStartMs > TraceWindowMs || d->traceLines >= MaxTraceLines) {
        d->traceFile.close();
        return;
    }
    QJsonObject line{{QStringLiteral("utc"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                     {QStringLiteral("name"), action.value(QStringLiteral("name")).toString().left(64)}};
    for (const char* key : {"fps", "received", "replaced", "painted", "uploadMs", "maxUploadMs", "maxPaintGapMs", "decodedFps",
                            "decodeMs", "loss", "jitter", "pending", "buffer", "dropped"})
        line.insert(QLatin1String(key), numberOrZero(action.value(QLatin1String(key))));
    d->traceFile.write(compact(line) + '\n');
    d->traceFile.flush();
    ++d->traceLines;
}

void QuorlaneWebView::setTraceClock(std::function<qint64()> clock)
{
    d->traceClock = std::move(clock);
}

void QuorlaneWebView::capturePreview(const QString& path, const std::function<void(bool)>& done)
{
    const QImage picture = d->pane->browser() ? d->pane->browser()->grab() : QImage();
    QByteArray png;
    QBuffer sink(&png);
    const bool ok = !picture.isNull() && sink.open(QIODevice::WriteOnly) && picture.save(&sink, "PNG") &&
                    png.size() <= MaxPreviewBytes && saveFileAtomically(path, png);
    if (done)
        done(ok);
}
