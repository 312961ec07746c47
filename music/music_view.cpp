#include "music/music_view.h"

#include "app/logger.h"
#include "music/music_service.h"
#include "platform/web_host.h"
#include "platform/web_pane.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QFile>
#include <QJsonDocument>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace {

// The UUID when `text` is one and nothing else (with or without braces); null otherwise.
QUuid strictUuid(const QString& text)
{
    const QUuid uuid = QUuid::fromString(text);
    if (uuid.isNull())
        return {};
    if (text.compare(uuid.toString(QUuid::WithoutBraces), Qt::CaseInsensitive) != 0 &&
        text.compare(uuid.toString(QUuid::WithBraces), Qt::CaseInsensitive) != 0)
        return {};
    return uuid;
}

QString webFile(const QString& name)
{
    return QDir(platform::WebPane::webFolder()).filePath(name);
}

// A window of its own for a sign-in page that the service's page opens, in the view's profile so
// that the sign-in lands in the player's cookies.
class MusicAuthPopup : public QDialog
{
public:
    MusicAuthPopup(QWidget* parent, std::function<void()> onClosed) : QDialog(parent), onClosed(std::move(onClosed))
    {
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(QCoreApplication::translate("MusicView", "Вход в") + QLatin1Char(' ') + MusicService::current().ownerName);
        const QScreen* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
        if (screen)
            resize(musicSignInPopupSize(screen->availableGeometry().size()));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        pane = new platform::WebPane(this);
        layout->addWidget(pane, 1);

        // The sign-in pages and a blank page at top level; frames are the sign-in page's own
        // business. No window opens from here, no permission is granted.
        pane->setNavigationRule([](const QUrl& url, bool mainFrame) {
            return !mainFrame || MusicView::allowed(url) || url.toString(QUrl::FullyEncoded) == QLatin1String("about:blank");
        });
        pane->setWindowCloseHandler([this] { QTimer::singleShot(0, this, [this] { close(); }); });
    }

    ~MusicAuthPopup() override
    {
        pane->closeBrowser();
        onClosed = nullptr;
    }

    // Gives the page's request this window; the document starts loading once the request's
    // handler returns, with the pane already configured.
    void initialize(platform::WebNewWindowRequest& request)
    {
        show();
        if (!pane->open(request))
            close();
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        QDialog::closeEvent(event);
        if (event->isAccepted() && onClosed) {
            const std::function<void()> callback = std::exchange(onClosed, nullptr);
            callback();
        }
    }

private:
    platform::WebPane* pane = nullptr;
    std::function<void()> onClosed;
};

} // namespace

QSize musicSignInPopupSize(const QSize& available)
{
    return QSize(qMin(560, available.width() - 60), qMin(720, available.height() - 60));
}

struct MusicView::Impl
{
    QString profileId;
    bool started = false;
    bool loadFailed = false; // the last load of the top document failed; its notice is shown
    QUrl target;
    bool ready = false;
    bool capture = false;
    bool muted = false;
    platform::WebPane* pane = nullptr; // the browser with the status line; a child of the view
    QString nonce;
    MonotonicClock clock;
    qint64 clockStart = 0;
    qint64 bucketSecond = -1;
    int bucketCount = 0;
    int lastWidth = -1;
    int lastHeight = -1;
    double lastZoom = 0;
    QTimer* tickTimer = nullptr;
};

MusicView::MusicView(const QString& profileId, QWidget* parent, MonotonicClock clock)
    : MusicPage(parent), d(std::make_unique<Impl>())
{
    d->clock = clock ? std::move(clock) : MonotonicClock(monotonicNowMs);
    d->clockStart = d->clock();
    QUrl root;
    root.setScheme(QStringLiteral("https"));
    root.setHost(MusicService::current().host);
    root.setPath(QStringLiteral("/"));
    d->target = root;
    d->nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);

    d->tickTimer = new QTimer(this);
    d->tickTimer->setInterval(1000);
    connect(d->tickTimer, &QTimer::timeout, this, &MusicView::tick);
    d->tickTimer->start();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    d->pane = new platform::WebPane(this);
    d->pane->showStatus(tr("Загрузка") + QLatin1Char(' ') + MusicService::current().displayNameGenitive + QStringLiteral("…"));
    layout->addWidget(d->pane);
    d->profileId = profileId;
}

MusicView::~MusicView()
{
    d->pane->closeBrowser();
}

QString MusicView::profileFolder(const QString& profileId)
{
    const QUuid uuid = strictUuid(profileId);
    const QString location = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (uuid.isNull() || location.isEmpty())
        return {};
    return QDir(location).filePath(QStringLiteral("Quorlane/music-web-profile/") + uuid.toString(QUuid::WithoutBraces));
}

bool MusicView::allowed(const QUrl& url)
{
    if (url.scheme() != QLatin1String("https"))
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    const MusicService& service = MusicService::current();
    return !host.isEmpty() && (host == service.host || service.signInHosts.contains(host));
}

QUrl MusicView::workletUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(MusicService::current().host);
    url.setPath(QStringLiteral("/__quorlane_music__/") + d->nonce + QStringLiteral("/pcm.js"));
    return url;
}

bool MusicView::isCapturing() const
{
    return d->capture;
}

bool MusicView::isReady() const
{
    return d->ready;
}

QUrl MusicView::target() const
{
    return d->target;
}

QString MusicView::statusText() const
{
    return d->pane->statusText();
}

void MusicView::report(quint32 code)
{
    const QString text = MusicService::current().displayName + tr(" недоступна (0x%1)").arg(platform::webResultCode(code));
    d->pane->showStatus(text);
    emit failed(text);
}

void MusicView::start()
{
    if (std::exchange(d->started, true))
        return;
    const QString& profileId = d->profileId;
    if (strictUuid(profileId).isNull()) {
        d->pane->showStatus(tr("Сначала создайте профиль Quorlane"));
        return;
    }
    // Refused for root without a sandbox choice: the service's remote page would run as root with
    // nothing to contain it. Said in the view's place, to the owner and in the log.
    const QString refusal = platform::webHost().unavailableNotice();
    if (!refusal.isEmpty()) {
        const QString text = MusicService::current().displayName + tr(" не открывается. ") + refusal;
        Logger::Log(QStringLiteral("The music service's page does not open: ") + platform::webHost().unavailableReason(), LogInfo);
        d->pane->showStatus(text);
        emit failed(text);
        return;
    }
    platform::WebPane& pane = *d->pane;
    pane.setNavigationRule([this](const QUrl& url, bool mainFrame) {
        // Frames inside the service's page are its own business; only the top document is kept home.
        if (!mainFrame)
            return true;
        if (!MusicView::allowed(url))
            return false;
        d->capture = false;
        updateAudio();
        emit trackChanged(QJsonObject{{QStringLiteral("available"), false}});
        return true;
    });
    // No window of the engine's own ever opens: a sign-in page gets a popup of ours, anything else
    // nothing at all. Closing the popup reloads the page, so that it sees the new sign-in.
    pane.setNewWindowHandler([this](platform::WebNewWindowRequest& request) {
        if (!MusicView::allowed(request.address()))
            return;
        QPointer<MusicView> self(this);
        auto* popup = new MusicAuthPopup(window(), [self] {
            if (!self)
                return;
            QTimer::singleShot(300, self, [self] {
                if (self && self->d->pane->browser() && !self->d->capture)
                    self->d->pane->navigate(self->d->target);
            });
        });
        popup->initialize(request);
    });
    pane.setMessageHandler([this](const platform::WebMessage& message) { receive(message.source, message.json); });
    // A navigation the view refused fails too; only a page it let load counts.
    pane.setLoadHandler([this](const QUrl& address, bool failed) {
        if (!failed || MusicView::allowed(address))
            loaded(failed);
    });

    // A profile folder that cannot hold the sign-in would lose it without a word: that is a
    // failure like any other of the start.
    const platform::WebPane::Start started = pane.start(profileFolder(profileId), [this](quint32 result) { browserStarted(result); });
    if (!started.folderUsable)
        report(platform::WebResultFailed);
    else if (started.code != 0)
        report(started.code);
}

void MusicView::browserStarted(quint32 result)
{
    if (result != 0) {
        report(result);
        return;
    }
    platform::WebBrowser& browser = *d->pane->browser();

    QFile worklet(webFile(QStringLiteral("music-worklet.js")));
    if (!worklet.open(QIODevice::ReadOnly)) {
        report(platform::WebResultFailed);
        return;
    }
    const QByteArray workletBytes = worklet.readAll();
    const QString workletText = workletUrl().toString(QUrl::FullyEncoded);
    const bool answered = browser.addResourceResponder(
        workletUrl(), [workletBytes, workletText](const QUrl& request) -> std::optional<platform::WebResponse> {
            if (request.toString(QUrl::FullyEncoded) != workletText)
                return std::nullopt;
            return platform::WebResponse{QByteArrayLiteral("application/javascript; charset=utf-8"), workletBytes};
        });
    if (!answered) {
        report(platform::WebResultFailed);
        return;
    }

    QFile capture(webFile(QStringLiteral("music-capture.js")));
    if (!capture.open(QIODevice::ReadOnly)) {
        report(platform::WebResultFailed);
        return;
    }
    QString source = QString::fromUtf8(capture.readAll());
    source.replace(QStringLiteral("__ORV_NONCE__"), d->nonce);
    if (!browser.addScriptOnDocumentCreated(source)) {
        report(platform::WebResultFailed);
        return;
    }
    d->pane->hideStatus();
    updateBounds();
    updateAudio();
    d->ready = true;
    d->pane->navigate(d->target);
}

// A page that cannot be loaded (no network, the service down) gets a notice in the view's own
// words in its place; the next page that loads takes the notice away.
void MusicView::loaded(bool loadFailed)
{
    QWidget* page = d->pane->browser() ? d->pane->browser()->widget() : nullptr;
    if (!loadFailed) {
        if (std::exchange(d->loadFailed, false)) {
            d->pane->hideStatus();
            if (page)
                page->show();
        }
        return;
    }
    d->loadFailed = true;
    const QString text = MusicService::current().displayName +
                         tr(" недоступна: нет связи с сервисом. Проверьте подключение к интернету и откройте плеер снова.");
    if (page)
        page->hide();
    d->pane->showStatus(text);
    emit failed(text);
}

void MusicView::navigate(const QUrl& url)
{
    if (url.scheme() != QLatin1String("https") || url.host(QUrl::FullyDecoded).isEmpty() ||
        url.host(QUrl::FullyDecoded) != MusicService::current().host || !url.userInfo().isEmpty() ||
        (url.port() != -1 && url.port() != 443))
        return;
    d->target = url;
    if (d->ready)
        d->pane->navigate(d->target);
}

void MusicView::control(const QJsonObject& command)
{
    static const QStringList accepted = {QStringLiteral("play"), QStringLiteral("pause"), QStringLiteral("next"),
                                         QStringLiteral("previous"), QStringLiteral("seek")};
    const QString name = command.value(QLatin1String("command")).toString();
    if (!accepted.contains(name))
        return;
    const QJsonValue value = command.value(QLatin1String("position"));
    double position = value.isDouble() ? value.toDouble() : 0;
    if (position > MaxPosition)
        position = MaxPosition;
    else if (!(position > 0))
        position = 0;
    const QJsonObject call{{QStringLiteral("command"), name}, {QStringLiteral("position"), position}};
    script(QStringLiteral("window.orvMusicControl?.(") +
           QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)) + QLatin1Char(')'));
}

void MusicView::setCapture(bool on)
{
    d->capture = on;
    updateAudio();
}

void MusicView::setMuted(bool muted)
{
    d->muted = muted;
    updateAudio();
}

void MusicView::updateAudio()
{
    if (platform::WebBrowser* browser = d->pane->browser())
        browser->setMuted(d->muted || d->capture);
    script(QStringLiteral("window.orvMusicCapture?.(%1)").arg(d->capture ? QStringLiteral("true") : QStringLiteral("false")));
}

void MusicView::script(const QString& text)
{
    if (platform::WebBrowser* browser = d->pane->browser())
        browser->runScript(text);
}

void MusicView::receive(const QUrl& source, const QString& json)
{
    if (source.scheme() != QLatin1String("https") || source.host(QUrl::FullyDecoded).isEmpty() ||
        source.host(QUrl::FullyDecoded) != MusicService::current().host)
        return;

    // Size and rate first: an oversized text is never counted, the 81st and later of one second
    // are dropped and still counted.
    const qint64 second = (d->clock() - d->clockStart) / 1000;
    if (second != d->bucketSecond) {
        d->bucketSecond = second;
        d->bucketCount = 0;
        if (json.size() > MaxMessageChars)
            return;
        d->bucketCount = 1;
    } else {
        if (json.size() > MaxMessageChars)
            return;
        if (++d->bucketCount > MaxMessagesPerSecond)
            return;
    }

    const QJsonObject message = QJsonDocument::fromJson(json.toUtf8()).object();
    const QJsonValue nonce = message.value(QLatin1String("nonce"));
    if (!nonce.isString() || nonce.toString() != d->nonce)
        return;
    const QString kind = message.value(QLatin1String("kind")).toString();
    if (kind == QLatin1String("pcm") && d->capture) {
        const auto decoded = QByteArray::fromBase64Encoding(message.value(QLatin1String("pcm")).toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.size() == PcmFrameBytes)
            emit pcmReady(decoded.decoded);
        script(QStringLiteral("window.orvMusicAck?.()"));
    } else if (kind == QLatin1String("track")) {
        emit trackChanged(message.value(QLatin1String("track")).toObject());
    } else if (kind == QLatin1String("error")) {
        d->capture = false;
        updateAudio();
        emit failed(tr("Не удалось захватить звук этого трека: %1")
                        .arg(message.value(QLatin1String("reason")).toString().left(ReasonChars)));
    } else if (kind == QLatin1String("ready")) {
        updateAudio();
    }
}

void MusicView::updateBounds()
{
    platform::WebBrowser* browser = d->pane->browser();
    if (!browser)
        return;
    const double scale = qMax(0.1, devicePixelRatioF());
    const int width = int(this->width() * scale);
    const int height = int(this->height() * scale);
    if (width <= 0 || height <= 0)
        return;
    // The page is laid out as if on at least 1280 x 760 logical pixels, shrunk to a quarter at most.
    const double zoom = qBound(0.25, qMin(width / scale / 1280.0, height / scale / 760.0), 1.0);
    if (width == d->lastWidth && height == d->lastHeight &&
        std::abs(zoom - d->lastZoom) * 1e12 <= qMin(std::abs(zoom), std::abs(d->lastZoom)))
        return;
    browser->setZoomFactor(zoom);
    d->lastWidth = width;
    d->lastHeight = height;
    d->lastZoom = zoom;
}

void MusicView::tick()
{
    if (isVisible())
        updateBounds();
    script(QStringLiteral("window.orvMusicTick?.()"));
}

void MusicView::resizeEvent(QResizeEvent* event)
{
    MusicPage::resizeEvent(event);
    updateBounds();
}

void MusicView::showEvent(QShowEvent* event)
{
    MusicPage::showEvent(event);
    platform::WebBrowser* browser = d->pane->browser();
    if (!browser)
        return;
    // A page that failed stays behind its notice; opening the player again tries it once more.
    if (QWidget* view = browser->widget())
        view->setVisible(!d->loadFailed);
    if (d->loadFailed && d->ready)
        d->pane->navigate(d->target);
    updateBounds();
}

void MusicView::hideEvent(QHideEvent* event)
{
    MusicPage::hideEvent(event);
    if (platform::WebBrowser* browser = d->pane->browser())
        if (QWidget* view = browser->widget())
            view->setVisible(false);
}
