#include "webui/youtube_player.h"

#include "platform/web_host.h"
#include "webui/web_view_data.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

// Under the reserved .invalid domain: never a real site.
const QString VirtualHost = QStringLiteral("player.quorlane.invalid");

QString text(const char* source)
{
    return QCoreApplication::translate("YoutubePlayer", source);
}

} // namespace

struct YoutubePlayer::Impl
{
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    bool ready = false;
    bool muted = false;
    QString error;
    QLabel* status = nullptr;
    std::unique_ptr<platform::WebBrowser> browser;
    QString videoId;
};

QString YoutubePlayer::videoId(const QUrl& url)
{
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return {};
    const QString host = url.host(QUrl::FullyDecoded).toLower();
    const QString path = url.path(QUrl::FullyDecoded);
    QString candidate;
    if (host == QLatin1String("youtu.be")) {
        candidate = path.mid(1);
    } else if (host == QLatin1String("youtube.com") || host == QLatin1String("www.youtube.com") ||
               host == QLatin1String("m.youtube.com")) {
        if (path == QLatin1String("/watch")) {
            candidate = QUrlQuery(url).queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded);
        } else {
            const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            if (parts.size() == 2 && (parts[0] == QLatin1String("shorts") || parts[0] == QLatin1String("embed") ||
                                      parts[0] == QLatin1String("live")))
                candidate = parts[1];
        }
    }
    static const QRegularExpression id(QStringLiteral("^[A-Za-z0-9_-]{11}$"));
    return id.match(candidate).hasMatch() ? candidate : QString();
}

YoutubePlayer::YoutubePlayer(const QUrl& url, QWidget* parent) : QWidget(parent), d(std::make_unique<Impl>())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    d->status = new QLabel(text("Загрузка плеера YouTube…"), this);
    d->status->setWordWrap(true);
    layout->addWidget(d->status);

    const QString id = videoId(url);
    if (id.isEmpty()) {
        d->error = text("Некорректная ссылка YouTube");
        d->status->setText(d->error);
        return;
    }
    d->videoId = id;
    const QString folder = WebViewData::directory(QStringLiteral("youtube"));
    if (!prepareBrowserDataFolder(folder)) {
        d->error = text("Нет доступа к папке данных YouTube: %1").arg(folder);
        d->status->setText(d->error);
        return;
    }
    const quint32 started = platform::webHost().createBrowser(
        this, QDir::toNativeSeparators(folder),
        platform::Handler(this, d->alive, [](YoutubePlayer& player, quint32 result, std::unique_ptr<platform::WebBrowser> browser) {
            player.d->browser = std::move(browser);
            player.browserStarted(result);
        }));
    if (started != 0)
        report(started);
}

YoutubePlayer::~YoutubePlayer()
{
    *d->alive = false;
    d->browser.reset();
}

void YoutubePlayer::browserStarted(quint32 result)
{
    if (result != 0 || !d->browser) {
        d->browser.reset();
        report(result != 0 ? result : platform::WebResultFailed);
        return;
    }
    platform::WebBrowser& browser = *d->browser;
    if (QWidget* view = browser.widget())
        static_cast<QVBoxLayout*>(layout())->addWidget(view, 1);

    browser.permissionRequested = [](const QUrl&, const QString&) { return false; };
    browser.newWindowRequested = [](platform::WebNewWindowRequest&) {};
    const QUrl root = browser.mapFolder(VirtualHost, QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/web")));
    if (!root.isValid()) {
        report(platform::WebResultFailed);
        return;
    }
    // Only the player's own origin at top level; what the page loads in frames is its business.
    browser.navigationStarting = [root](const QUrl& address, bool mainFrame) {
        return !mainFrame || (address.scheme() == root.scheme() && address.host() == root.host());
    };
    d->ready = true;
    d->status->hide();
    setMuted(d->muted);
    QUrl page = root.resolved(QUrl(QStringLiteral("player.html")));
    page.setQuery(QUrlQuery{{QStringLiteral("v"), d->videoId}});
    browser.navigate(page);
}

void YoutubePlayer::report(quint32 code)
{
    d->error = text("YouTube недоступен: проверьте WebView2 Runtime и интернет (0x%1). Ссылку можно открыть в браузере.")
                   .arg(platform::webResultCode(code));
    d->status->setText(d->error);
    d->status->show();
}

void YoutubePlayer::setMuted(bool muted)
{
    d->muted = muted;
    if (d->browser)
        d->browser->setMuted(muted);
}

bool YoutubePlayer::ready() const
{
    return d->ready;
}

QString YoutubePlayer::error() const
{
    return d->error;
}
