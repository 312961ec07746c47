// The page's stream actions: watching, viewer windows, inline fullscreen, a stream's volume, the
// rate the page reports, the own stream and the media player's fullscreen and popout.
#include "ui/quorlane_shell.h"

#include "app/json_read.h"
#include "chat/chat_view.h"
#include "chat/media_proxy.h"
#include "platform/window_catalog.h"
#include "platform/window_drag.h"
#include "session/pellwick_controller.h"
#include "video/stream_window.h"
#include "ui/mainwindow.h"
#include "ui_mainwindow.h"
#include "webui/capture_sources.h"
#include "webui/page_action.h"
#include "webui/quorlane_web_view.h"
#include "webui/stream_viewer_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Carries out the stream and media actions a web page sends as JSON, turning them into changes of
// the main window, the controller and extra web windows. Numbers are brought into range by the
// small helpers first, then streamAction picks the work by action name. A viewer window sends its
// messages to viewerAction, which handles its own window and hands the rest to webAction. Open
// viewers and reported rates are both kept under the stream name, so opening and closing a viewer
// changes which page may report. Both ways of making the main window fullscreen share
// savedGeometry and savedMaximized, which must be filled before the window changes.
constexpr int MaxStreamFps = 144;
constexpr int DefaultStreamFps = 60;
constexpr double MaxBitrateMbps = 20;
constexpr double MaxPageFps = 240;
// The encoder names startStream accepts. The comparison is exact, so any other text, an empty one
// included, starts nothing.
const char* const Encoders[] = {"auto", "libx264", "h264_nvenc", "h264_qsv", "h264_amf"};

QString text(const char* source)
{
    return QCoreApplication::translate("QuorlaneShell", source);
}

// Message that tells a page to show the one named stream. The inline variant sent to the main page
// is built separately, because it carries an extra "inline" flag.
QJsonObject playerMode(const QString& name)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("playerMode")}, {QStringLiteral("name"), name}};
}

// A number as sent, else `fallback`.
double number(const QJsonObject& object, QLatin1String key, double fallback)
{
    // Text, null and a missing key all give the fallback, so callers can do arithmetic on the
    // result without meeting NaN or infinity.
    const QJsonValue value = object.value(key);
    return value.isDouble() && std::isfinite(value.toDouble()) ? value.toDouble() : fallback;
}

// Frames per second a page reports: 0..240, 0 for anything not above 0.
double pageFpsOf(const QJsonObject& action)
{
    const double fps = number(action, QLatin1String("fps"), 0);
    return fps > 0 ? std::min(fps, MaxPageFps) : 0;
}

// The full int range is let through first so that this function decides what the extremes mean:
// 200 becomes 144, while 0 and -5 become 60 rather than the nearest limit. The fallback passes
// through the same rule.
int streamFpsOf(const QJsonObject& options, int fallback)
{
    const int fps = jsonNumberClampedToInt(options, QLatin1String("fps"), fallback, std::numeric_limits<int>::min(),
                                           std::numeric_limits<int>::max());
    return fps > MaxStreamFps ? MaxStreamFps : fps <= 0 ? DefaultStreamFps : fps;
}

// Mbit/s as sent, stored as kbit/s (halves away from zero).
int streamKbpsOf(const QJsonObject& options, double fallbackMbps)
{
    // Clamping comes before the conversion, so the result stays within 0..20000: 2.5 gives 2500
    // and 35 gives 20000. The fallback is in Mbit/s too, so a stored kbit/s value must be divided
    // by 1000 before it is passed in.
    const double mbps = std::clamp(number(options, QLatin1String("bitrate"), fallbackMbps), 0.0, MaxBitrateMbps);
    return int(std::lround(mbps * 1000));
}

int streamQualityOf(const QJsonObject& options, int fallback)
{
    return jsonNumberClampedToInt(options, QLatin1String("quality"), fallback, 0, 4);
}

} // namespace

// Runs one action of the main page, or one a viewer window passed on. Most branches need the
// stream in "name"; those about the own stream read an "options" object instead. Requests that
// don't fit the current state, such as fullscreen for a stream that is not watched, are dropped
// without an answer.
void QuorlaneShell::streamAction(const QString& name, const QJsonObject& action)
{
    MainWindow* w = mainWindow;
    Pellwick_Controller* controller = w->controller;
    const QString stream = PageAction::text(action, QLatin1String("name"));
    // Looked up once, before any branch changes something. The volume branch relies on it, because
    // at() needs an existing entry.
    const bool watched = controller->streamWindows.contains(stream);

    if (name == QLatin1String("captureSources")) {
        if (captureSources)
            captureSources->listSources();
    } else if (name == QLatin1String("capturePreview")) {
        if (captureSources)
            captureSources->requestPreview(action);
    } else if (name == QLatin1String("watch") || name == QLatin1String("unwatch")) {
        const bool on = name == QLatin1String("watch");
        // A card is required for both directions here, so a name the shell doesn't show never
        // reaches watch().
        if (streamCards.contains(stream))
            watch(stream, on);
        // Also for a stream that just ended and has no card any more.
        if (!on)
            if (QuorlaneWebView* viewer = viewers.value(stream))
                viewer->close();
    } else if (name == QLatin1String("displayFps")) {
        // A viewer window reports its own rate.
        if (!viewers.value(stream))
            pageFps.insert(stream, pageFpsOf(action));
    } else if (name == QLatin1String("fullscreen")) {
        if (watched)
            enterInlineFullscreen(stream);
    } else if (name == QLatin1String("leaveFullscreen")) {
        leaveInlineFullscreen();
    } else if (name == QLatin1String("popout")) {
        if (watched)
            openViewer(stream, false);
    } else if (name == QLatin1String("volume")) {
        // Volume is a percentage up to 200, and it goes through the slider so that the control and
        // the audible gain stay together.
        if (!watched)
            return;
        // The slider's own change handling passes the gain on.
        if (auto* slider = controller->streamWindows.at(stream)->findChild<QSlider*>(QStringLiteral("streamAudioVolume")))
            slider->setValue(PageAction::integer(action, QLatin1String("value"), 0, 0, 200));
    } else if (name == QLatin1String("stopStream")) {
        w->ui->startStreamButton->setChecked(false);
        w->startStopStream(false);
    } else if (name == QLatin1String("updateStream")) {
        // Only a running own stream can be updated. Encoder and source are not touched here; they
        // are chosen in startStream.
        if (!w->connected || !controller->localStreaming)
            return;
        const QJsonObject options = PageAction::object(action, QLatin1String("options"));
        // The current settings serve as fallbacks, so an option the page leaves out keeps its
        // value. A sent rate of 0 still means 60, not the current rate.
        const int fps = streamFpsOf(options, w->streamFps);
        // This one has no fallback to the current value: anything except "system", a missing
        // audioMode included, passes false.
        controller->setStreamAudioMode(PageAction::text(options, QLatin1String("audioMode")) == QLatin1String("system"));
        w->streamFps = fps;
        // The stored kbit/s goes back to Mbit/s for the fallback: 3500 becomes 3.5, and
        // streamKbpsOf returns 3500 again.
        w->streamBitrate = streamKbpsOf(options, w->streamBitrate / 1000.0);
        w->streamQuality = streamQualityOf(options, w->streamQuality);
        w->streamAudio = PageAction::flag(options, QLatin1String("audio"), w->streamAudio);
        controller->setStreamOptions(w->streamFps, w->streamQuality);
        controller->setStreamBitrate(w->streamBitrate);
        controller->setStreamAudioEnabled(w->streamAudio);
        w->SaveSettings();
        publishWebState();
    } else if (name == QLatin1String("startStream")) {
        // A second start while the own stream runs is ignored; its settings change through
        // updateStream.
        if (!w->connected || controller->localStreaming)
            return;
        const QJsonObject options = PageAction::object(action, QLatin1String("options"));
        // Unlike an update, a start takes fixed defaults for missing options: 60 frames per
        // second, bitrate 0, quality 2 and no audio. Settings of an earlier stream don't carry
        // over.
        w->streamFps = streamFpsOf(options, DefaultStreamFps);
        w->streamBitrate = streamKbpsOf(options, 0);
        w->streamQuality = streamQualityOf(options, 2);
        w->streamAudio = PageAction::flag(options, QLatin1String("audio"), false);
        const QString encoder = PageAction::text(options, QLatin1String("encoder"));
        if (std::none_of(std::begin(Encoders), std::end(Encoders), [&](const char* known) { return encoder == QLatin1String(known); }))
            return;
        const QString source = PageAction::text(options, QLatin1String("screen"));
        // One text field names either kind of source. "window:1234" is a window with handle 1234,
        // and anything without the prefix must equal the name of a screen.
        const bool windowMode = source.startsWith(QLatin1String("window:"));
        quint64 handle = 0;
        bool valid = false;
        if (windowMode) {
            // Skips the seven characters of "window:". The handle comes from the page and the
            // window may have closed since the list was made, so the catalog is asked again.
            handle = jsonDecimalTextUnsigned(QJsonValue(source.mid(7)));
            valid = platform::WindowCatalog::system().valid(handle);
        } else {
            // Screens can be unplugged between listing and starting, so the name is compared with
            // those present now.
            const QList<QScreen*> screens = QGuiApplication::screens();
            valid = std::any_of(screens.begin(), screens.end(), [&](const QScreen* s) { return s->name() == source; });
        }
        if (!valid) {
            pushNotice(text("Источник закрыт или недоступен. Выберите его снова."));
            return;
        }
        w->streamEncoder = encoder;
        // A window leaves the stored screen name empty; its handle travels with the start signal
        // below and is not put in the settings here.
        w->streamScreen = windowMode ? QString() : source;
        controller->setStreamAudioMode(PageAction::text(options, QLatin1String("audioMode")) == QLatin1String("system"));
        controller->setStreamOptions(w->streamFps, w->streamQuality);
        controller->setStreamBitrate(w->streamBitrate);
        controller->setStreamAudioEnabled(w->streamAudio);
        // The controller receives mode, rate, bitrate, audio and source before the signal below
        // asks for capture.
        controller->setStreamSource(w->streamScreen, w->streamEncoder);
        w->SaveSettings();
        QPushButton* button = w->ui->startStreamButton;
        button->setChecked(true);
        button->setText(QCoreApplication::translate("MainWindow", "Остановить трансляцию"));
        // For a screen the handle is still 0, and the screen itself was given through
        // setStreamSource.
        emit w->startScreenCapture(windowMode ? Screen_Capturer::CaptureWindow : Screen_Capturer::CaptureScreen,
                                   WId(handle));
        // As the form's own button does: it never claims a stream that did not start.
        if (!controller->localStreaming) {
            button->setChecked(false);
            button->setText(QCoreApplication::translate("MainWindow", "Показать экран"));
        }
    } else if (name == QLatin1String("mediaFullscreen")) {
        const bool enabled = PageAction::flag(action, QLatin1String("enabled"), false);
        // The state check matters as much as the flag: a repeated request while already fullscreen
        // would otherwise save the fullscreen geometry as the one to return to.
        if (enabled && !w->isFullScreen()) {
            savedGeometry = w->geometry();
            savedMaximized = w->isMaximized();
            w->showFullScreen();
        } else if (!enabled && w->isFullScreen()) {
            w->showNormal();
            // The normal geometry is set before maximizing, so that un-maximizing later returns to
            // it.
            w->setGeometry(savedGeometry);
            if (savedMaximized)
                w->showMaximized();
        }
    } else if (name == QLatin1String("mediaPopout")) {
        mediaPopout(action);
    }
}

// Opens a separate window for a stream, or acts on the one already open, so a name has one viewer
// at a time. For an open viewer, a plain request closes it and a fullscreen request switches
// fullscreen on or off.
void QuorlaneShell::openViewer(const QString& name, bool fullscreen)
{
    if (QuorlaneWebView* open = viewers.value(name)) {
        if (!fullscreen)
            open->close();
        else if (open->isFullScreen())
            open->showNormal();
        else
            open->showFullScreen();
        return;
    }
    auto* viewer = new QuorlaneWebView(mainWindow);
    // With a parent but without Qt::Window the view would be embedded in the main window.
    // Frameless means the page draws its own title bar, which is why viewerAction handles drag,
    // resize and minimize.
    viewer->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setWindowTitle(QStringLiteral("Quorlane · ") + mainWindow->userLabel(name));
    viewer->setMinimumSize(StreamViewer::MinimumSize);
    const QScreen* screen = mainWindow->screen() ? mainWindow->screen() : QGuiApplication::primaryScreen();
    if (screen)
        viewer->setGeometry(StreamViewer::placement(screen->availableGeometry()));
    // Registered before it is shown, so the main page's rate reports for this stream are ignored
    // from here on.
    viewers.insert(name, viewer);
    viewer->message = [this, viewer, name](const QJsonObject& action) { viewerAction(viewer, name, action); };
    // The shell is held through a QPointer because the window may close after the shell is gone.
    viewer->closing = [shell = QPointer<QuorlaneShell>(this), name, viewer] {
        // A window opened since under the same name keeps its entries.
        if (!shell)
            return;
        if (const QPointer<QuorlaneWebView> current = shell->viewers.value(name); current && current.data() != viewer)
            return;
        shell->viewers.remove(name);
        // Dropping the viewer's last rate lets the main page's next report fill the entry again.
        shell->pageFps.remove(name);
    };
    if (fullscreen)
        viewer->showFullScreen();
    else
        viewer->show();
}

// Handles a message from a viewer's page. The stream name is the one the window was opened with,
// so window actions and rate reports don't depend on a name in the message.
void QuorlaneShell::viewerAction(QuorlaneWebView* viewer, const QString& name, const QJsonObject& action)
{
    const QString kind = PageAction::text(action, QLatin1String("action"));
    if (kind == QLatin1String("ready")) {
        // The mode goes first, so the page knows which stream it is for when the full state
        // arrives. lastState is used so that a new window need not wait for the next publish.
        viewer->send(playerMode(name));
        viewer->send(QJsonDocument::fromJson(lastState).object());
    } else if (kind == QLatin1String("displayFps")) {
        pageFps.insert(name, pageFpsOf(action));
    } else if (kind == QLatin1String("minimize")) {
        viewer->showMinimized();
    } else if (kind == QLatin1String("maximize")) {
        if (viewer->isMaximized())
            viewer->showNormal();
        else
            viewer->showMaximized();
    } else if (kind == QLatin1String("drag")) {
        startResponsiveWindowDrag(viewer);
    } else if (kind == QLatin1String("resize")) {
        // The unrestricted range keeps a bad value bad: 99 stays 99 and is refused below, where
        // clamping would have turned it into a valid edge. A missing edge is 0 and is refused too.
        const int edge = PageAction::integer(action, QLatin1String("edge"), 0, std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max());
        if (viewer->isFullScreen() || viewer->isMaximized() || edge < 1 || edge > 15)
            return;
        // The number is a Qt::Edges bit set: 1 top, 2 left, 4 right, 8 bottom, so 3 is the top
        // left corner. The native handle may not exist yet, hence the check.
        if (QWindow* handle = viewer->windowHandle())
            handle->startSystemResize(Qt::Edges(edge));
    } else if (kind == QLatin1String("fullscreen")) {
        if (viewer->isFullScreen())
            viewer->showNormal();
        else
            viewer->showFullScreen();
    } else if (kind == QLatin1String("leaveFullscreen")) {
        viewer->showNormal();
    } else {
        // As if the main page sent it: "popout" of its own name closes it, "unwatch" too.
        webAction(action);
    }
}

// Opens a media attachment of the displayed chat in its own window. These windows are not entered
// in viewers, so several can be open together, and their actions are handled by the lambda below,
// not by viewerAction.
void QuorlaneShell::mediaPopout(const QJsonObject& action)
{
    ChatView* chat = displayedChat();
    if (!chat || !mediaProxy)
        return;
    const qint64 id = PageAction::idText(action, QLatin1String("id"));
    // The page sends just an id; the attachment is taken from the chat's store, so the page can't
    // supply its own address.
    const QJsonObject attachment = chat->store.value(id).value(QLatin1String("attachment")).toObject();
    const QString url = mediaProxy->url(chat->chatClient, attachment);
    if (url.isEmpty())
        return;
    auto* popout = new QuorlaneWebView(mainWindow);
    popout->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    popout->setAttribute(Qt::WA_DeleteOnClose);
    popout->resize(960, 600);
    // Built completely now and copied into the handler, because the page asks for it later, when
    // another chat may be displayed.
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("mediaPopout")},
                        {QStringLiteral("title"), attachment.value(QLatin1String("name")).toString()},
                        {QStringLiteral("url"), url},
                        {QStringLiteral("picture"), mediaProxy->pictureUrl(chat->chatClient, attachment)},
                        {QStringLiteral("id"), action.value(QLatin1String("id"))}};
    // Left out when not sent, so the new page can tell "no position" from position 0.
    if (action.contains(QLatin1String("position")))
        message.insert(QStringLiteral("position"), action.value(QLatin1String("position")));
    popout->message = [popout, message](const QJsonObject& popoutAction) {
        const QString kind = PageAction::text(popoutAction, QLatin1String("action"));
        if (kind == QLatin1String("ready"))
            popout->send(message);
        else if (kind == QLatin1String("close"))
            popout->close();
        else if (kind == QLatin1String("drag"))
            startResponsiveWindowDrag(popout);
        else if (kind == QLatin1String("mediaFullscreen"))
            PageAction::flag(popoutAction, QLatin1String("enabled"), false) ? popout->showFullScreen() : popout->showNormal();
    };
    popout->show();
}

// Shows one watched stream fullscreen inside the main window. inlineStream doubles as the mark
// that this mode is on, and leaveInlineFullscreen undoes it.
void QuorlaneShell::enterInlineFullscreen(const QString& name)
{
    MainWindow* w = mainWindow;
    // Switching streams keeps the placement saved when inline fullscreen began.
    if (inlineStream.isEmpty()) {
        // While maximized, geometry() is the maximized area, so the normal geometry is taken
        // instead and the maximized state is kept separately.
        savedGeometry = w->isMaximized() ? w->normalGeometry() : w->geometry();
        savedMaximized = w->isMaximized();
        const QScreen* screen = w->windowHandle() ? w->windowHandle()->screen() : nullptr;
        // The screen is remembered by name rather than by pointer, since a QScreen is destroyed
        // when its monitor is disconnected.
        savedScreen = screen ? screen->name() : QString();
    }
    inlineStream = name;
    if (webView)
        webView->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("playerMode")},
                                  {QStringLiteral("name"), name},
                                  {QStringLiteral("inline"), true}});
    w->showFullScreen();
    w->raise();
    w->activateWindow();
}

// Returns the main window to the screen, geometry and maximized state saved on entry. Calling it
// when the mode is off does nothing, so a stray request can't move the window.
void QuorlaneShell::leaveInlineFullscreen()
{
    if (inlineStream.isEmpty())
        return;
    inlineStream.clear();
    MainWindow* w = mainWindow;
    // An empty name tells the page that no stream is shown alone any more.
    if (webView)
        webView->send(QJsonObject{{QStringLiteral("type"), QStringLiteral("playerMode")},
                                  {QStringLiteral("name"), QString()},
                                  {QStringLiteral("inline"), true}});
    QScreen* screen = nullptr;
    for (QScreen* candidate : QGuiApplication::screens()) {
        if (candidate->name() == savedScreen) {
            screen = candidate;
            break;
        }
    }
    // The moves and resizes below are not the user's placement.
    w->placementRestoring = true;
    w->showNormal();
    // If the saved screen is gone, the old coordinates could lie outside the desktop, so neither
    // screen nor geometry is applied.
    if (screen) {
        if (QWindow* handle = w->windowHandle())
            handle->setScreen(screen);
        // Skips an empty rectangle: a default QRect has left 0 and right -1. Moving to the screen
        // comes first, and maximizing last so it happens on that screen.
        if (savedGeometry.left() <= savedGeometry.right() && savedGeometry.top() <= savedGeometry.bottom())
            w->setGeometry(savedGeometry);
    }
    if (savedMaximized)
        w->showMaximized();
    // The recorded placement is set straight from the saved values, so it doesn't depend on what
    // the steps above reported, even when the screen was missing.
    w->placementGeometry = savedGeometry;
    w->placementScreen = savedScreen;
    w->placementRestoring = false;
    w->placementMaximized = savedMaximized;
}
