/*
 * Checks a video link, starts a browser and, once that reports success, serves the local page
 * folder and navigates to player.html with the id as "v". The constructor stops early at a link
 * without an id, a refusal by the web host or an unusable data folder; each leaves the same text
 * in error() and on the status line. A failure code, whether start() returns it or
 * browserStarted() receives it, goes through report().
 */
#include "webui/youtube_player.h"

#include "app/logger.h"
#include "platform/web_host.h"
#include "platform/web_pane.h"
#include "webui/web_view_data.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

// Under the reserved .invalid domain: never a real site.
const QString VirtualHost = QStringLiteral("player.quorlane.invalid");

// The source text doubles as the lookup key and is what shows when no translation is installed.
QString text(const char* source)
{
    return QCoreApplication::translate("YoutubePlayer", source);
}

} // namespace

struct YoutubePlayer::Impl
{
    // Set once the page folder is served, just before navigating, so it does not mean the page has
    // finished loading.
    bool ready = false;
    bool muted = false;
    QString error;
    platform::WebPane* pane = nullptr; // the browser with the status line; a child of the player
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
        // "/abc" becomes "abc"; a further segment would keep its slash, which the id pattern below
        // refuses.
        candidate = path.mid(1);
    } else if (host == QLatin1String("youtube.com") || host == QLatin1String("www.youtube.com") ||
               host == QLatin1String("m.youtube.com")) {
        if (path == QLatin1String("/watch")) {
            candidate = QUrlQuery(url).queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded);
        } else {
            // "/shorts/ID" gives two parts and "/embed/ID/more" three, which leaves the candidate
            // empty.
            const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
            if (parts.size() == 2 && (parts[0] == QLatin1String("shorts") || parts[0] == QLatin1String("embed") ||
                                      parts[0] == QLatin1String("live")))
                candidate = parts[1];
        }
    }
    static const QRegularExpression id(QStringLiteral("^[A-Za-z0-9_-]{11}$"));
    // An unknown host or path arrives here with an empty candidate and fails the match as well.
    return id.match(candidate).hasMatch() ? candidate : QString();
}

YoutubePlayer::YoutubePlayer(const QUrl& url, QWidget* parent) : QWidget(parent), d(std::make_unique<Impl>())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    d->pane = new platform::WebPane(this);
    d->pane->showStatus(text("Загрузка плеера YouTube…"));
    layout->addWidget(d->pane);

    const QString id = videoId(url);
    if (id.isEmpty()) {
        d->error = text("Некорректная ссылка YouTube");
        d->pane->showStatus(d->error);
        return;
    }
    // Stored before start(), because browserStarted() builds the page address from it.
    d->videoId = id;
    // Refused for root without a sandbox choice: the remote player would run as root with nothing
    // to contain it.
    const QString refusal = platform::webHost().unavailableNotice();
    if (!refusal.isEmpty()) {
        Logger::Log(QStringLiteral("The video player does not open: ") + platform::webHost().unavailableReason(), LogInfo);
        d->error = text("Видео не открывается во встроенном плеере. ") + refusal;
        d->pane->showStatus(d->error);
        return;
    }
    const QString folder = WebViewData::directory(QStringLiteral("youtube"));
    const platform::WebPane::Start started = d->pane->start(folder, [this](quint32 result) { browserStarted(result); });
    if (!started.folderUsable) {
        d->error = text("Нет доступа к папке данных YouTube: %1").arg(folder);
        // This case has its own text naming the folder, so it is told apart before the code is
        // looked at. With a usable folder and code 0 the loading status stays up until
        // browserStarted() runs.
        d->pane->showStatus(d->error);
    } else if (started.code != 0) {
        report(started.code);
    }
}

YoutubePlayer::~YoutubePlayer()
{
    // Runs while d still exists; the pane is a child widget, deleted later by QWidget's
    // destructor.
    d->pane->closeBrowser();
}

void YoutubePlayer::browserStarted(quint32 result)
{
    if (result != 0) {
        report(result);
        return;
    }
    const QUrl root = d->pane->serveFolder(VirtualHost, platform::WebPane::webFolder());
    if (!root.isValid()) {
        // An invalid address brings no code of its own, so the general failure code fills the
        // message.
        report(platform::WebResultFailed);
        return;
    }
    // Only the player's own origin at top level; what the page loads in frames is its business.
    // Permissions and windows stay refused.
    d->pane->setNavigationRule([root](const QUrl& address, bool mainFrame) {
        return !mainFrame || (address.scheme() == root.scheme() && address.host() == root.host());
    });
    d->ready = true;
    d->pane->hideStatus();
    // Passes on a flag that setMuted() could only store while there was no browser, ahead of
    // navigate() so the page starts with it.
    setMuted(d->muted);
    // A relative address keeps root's scheme and host, so the page satisfies the navigation rule
    // set above.
    QUrl page = root.resolved(QUrl(QStringLiteral("player.html")));
    page.setQuery(QUrlQuery{{QStringLiteral("v"), d->videoId}});
    d->pane->navigate(page);
}

void YoutubePlayer::report(quint32 code)
{
    d->error = text("YouTube недоступен: проверьте WebView2 Runtime и интернет (0x%1). Ссылку можно открыть в браузере.")
                   .arg(platform::webResultCode(code));
    d->pane->showStatus(d->error);
}

void YoutubePlayer::setMuted(bool muted)
{
    d->muted = muted;
    if (platform::WebBrowser* browser = d->pane->browser())
        browser->setMuted(muted);
}

bool YoutubePlayer::ready() const
{
    return d->ready;
}

QString YoutubePlayer::error() const
{
    return d->error;
}
