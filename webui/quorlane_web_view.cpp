#include "webui/quorlane_web_view.h"
#include "webui/quorlane_web_view_p.h"

#include "platform/web_host.h"
#include "webui/web_view_data.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QLabel>
#include <QSaveFile>
#include <QVBoxLayout>

#include <cstring>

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
    d->status = new QLabel(text("Загрузка Quorlane…"), this);
    d->status->setWordWrap(true);
    layout->addWidget(d->status);

    // Display statistics of this view's streams, when asked for; an existing file is never
    // written over, so of several views only the first one traces.
    const QString trace = qEnvironmentVariable("QUORLANE_VIDEO_TRACE");
    if (!trace.isEmpty() && QDir::isAbsolutePath(trace)) {
        d->traceFile.setFileName(trace);
        if (!d->traceFile.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            d->traceFile.setFileName(QString());
    }

    const QString folder = WebViewData::directory(QStringLiteral("shell"));
    if (!prepareBrowserDataFolder(folder)) {
        d->status->setText(text("Нет доступа к папке данных интерфейса: %1").arg(folder));
        return;
    }

    // A browser that arrives for a view that is gone is dropped by the handler, which closes it.
    const quint32 started = platform::webHost().createBrowser(
        this, QDir::toNativeSeparators(folder),
        platform::Handler(this, d->alive, [](QuorlaneWebView& view, quint32 result, std::unique_ptr<platform::WebBrowser> browser) {
            view.d->browser = std::move(browser);
            view.browserStarted(result, view.d->browser != nullptr);
        }));
    if (started != 0)
        showStartError(started);
}

QuorlaneWebView::~QuorlaneWebView()
{
    *d->alive = false;
    // Buffers go before the browser that made them.
    d->frames.clear();
    d->traceFile.close();
    d->browser.reset();
    message = nullptr;
    droppedFiles = nullptr;
}

void QuorlaneWebView::browserStarted(quint32 result, bool hasBrowser)
{
    if (result != 0 || !hasBrowser) {
        d->browser.reset();
        showStartError(result != 0 ? result : platform::WebResultFailed);
        return;
    }
    platform::WebBrowser& browser = *d->browser;
    if (QWidget* view = browser.widget())
        static_cast<QVBoxLayout*>(layout())->addWidget(view, 1);

    // Only the page, in the top document and in every frame; no permission and no window ever.
    browser.permissionRequested = [](const QUrl&, const QString&) { return false; };
    browser.newWindowRequested = [](platform::WebNewWindowRequest&) {};
    browser.navigationStarting = platform::Handler(this, d->alive, [](QuorlaneWebView& view, const QUrl& address, bool) {
        return address == view.d->pageAddress;
    });
    browser.messageReceived = platform::Handler(this, d->alive, [](QuorlaneWebView& view, const platform::WebMessage& received) {
        view.receive(received);
    });

    const QUrl root = browser.mapFolder(virtualHost(), QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/web")));
    if (!root.isValid()) {
        showStartError(platform::WebResultFailed);
        return;
    }
    d->pageAddress = root.resolved(QUrl(pageName()));
    d->ready = true;
    d->status->hide();
    browser.navigate(d->pageAddress);
}

void QuorlaneWebView::showStartError(quint32 code)
{
    d->status->setText(text("Не удалось открыть интерфейс Quorlane (0x%1). Требуется WebView2 Runtime.")
                           .arg(platform::webResultCode(code)));
    d->status->show();
}

void QuorlaneWebView::send(const QJsonObject& message)
{
    if (d->browser)
        d->browser->postJson(compact(message));
}

bool QuorlaneWebView::ready() const
{
    return d->ready;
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
    if (!d->browser || image.isNull() || name.isEmpty() || image.width() > MaxFrameWidth || image.height() > MaxFrameHeight)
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

void QuorlaneWebView::pumpFrame(const QString& name)
{
    const std::shared_ptr<Impl::Frames> record = d->frames.value(name);
    if (!record || record->pending.isNull() || record->failed || !d->browser)
        return;
    Impl::Frames& frames = *record;
    const QSize size = frames.pending.size();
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
    const qsizetype bytesPerRow = qsizetype(frames.width) * 4;
    if (!slot->buffer) {
        slot->bufferId = QString::number(++d->bufferCounter);
        slot->buffer = d->browser->createSharedBuffer(bytesPerRow * frames.height);
        slot->mapped = slot->buffer ? slot->buffer->data() : nullptr;
        const QJsonObject note{{QStringLiteral("type"), QStringLiteral("videoBuffer")},
                               {QStringLiteral("name"), name},
                               {QStringLiteral("buffer"), slot->bufferId},
                               {QStringLiteral("width"), frames.width},
                               {QStringLiteral("height"), frames.height}};
        if (!slot->mapped || !d->browser->postSharedBuffer(*slot->buffer, compact(note))) {
            frames.failed = true;
            frames.pending = QImage();
            return;
        }
    }
    QImage image = std::exchange(frames.pending, QImage());
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(QImage::Format_RGB32);
    for (int row = 0; row < frames.height; ++row)
        std::memcpy(slot->mapped + row * bytesPerRow, image.constScanLine(row), size_t(bytesPerRow));
    slot->inFlight = true;
    slot->sequence = QString::number(++d->sequenceCounter);
    send(QJsonObject{{QStringLiteral("type"), QStringLiteral("videoFrame")},
                     {QStringLiteral("name"), name},
                     {QStringLiteral("buffer"), slot->bufferId},
                     {QStringLiteral("sequence"), slot->sequence}});
}

bool QuorlaneWebView::handleFrameMessage(const QJsonObject& action)
{
    const QString name = action.value(QStringLiteral("action")).toString();
    if (name == QLatin1String("displayFps")) {
        writeTrace(action);
        return false;
    }
    if (name == QLatin1String("ready")) {
        // A (re)loaded page has no buffers any more; the next frame of each name starts afresh.
        d->frames.clear();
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
    const QImage picture = d->browser ? d->browser->grab() : QImage();
    QByteArray png;
    QBuffer sink(&png);
    bool ok = !picture.isNull() && sink.open(QIODevice::WriteOnly) && picture.save(&sink, "PNG") && png.size() <= MaxPreviewBytes;
    if (ok) {
        QSaveFile file(path);
        ok = file.open(QIODevice::WriteOnly) && file.write(png) == png.size() && file.commit();
    }
    if (done)
        done(ok);
}
