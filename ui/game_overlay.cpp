/*
 * Draws a click-through member list over the foreground window when that window's executable has
 * an enabled profile. A 100 ms timer runs refresh, which looks up the profile, settles the hotkey,
 * drops old speech marks, picks the rows, finds the screen and places the widget. paintEvent then
 * draws from the currentProfile, drawn and lastSpeech that refresh left behind. roster and
 * speaking only store state, so their effect waits for the next tick, while configure and a hotkey
 * press call refresh themselves.
 */
#include "ui/game_overlay.h"

#include "app/json_read.h"
#include "app/logger.h"
#include "platform/desktop_probe.h"
#include "platform/global_hotkey.h"
#include "platform/process_snapshot.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace {

constexpr quint32 KeysymO = 0x006f;
constexpr quint32 KeysymF9 = 0xffc6;

// Halves away from zero, as every rounding of the overlay's geometry.
int roundAway(double value)
{
    return int(std::round(value));
}

} // namespace

GameOverlay::Profile GameOverlay::Profile::from(const QJsonObject& profile)
{
    Profile p;
    p.enabled = jsonBool(profile, QLatin1String("enabled"));
    p.hotkey = jsonText(profile, QLatin1String("hotkey"));
    p.position = jsonWholeIntClamped(profile, QLatin1String("position"), 2, 0, 8);
    const QJsonValue x = profile.value(QLatin1String("x"));
    const QJsonValue y = profile.value(QLatin1String("y"));
    p.anchored = x.isDouble() && y.isDouble();
    if (p.anchored) {
        // NaN cannot come from JSON; clamping keeps the fraction within the free room.
        p.x = std::clamp(x.toDouble(), 0.0, 1.0);
        p.y = std::clamp(y.toDouble(), 0.0, 1.0);
    }
    p.scale = jsonWholeIntClamped(profile, QLatin1String("scale"), 100, 70, 130);
    p.backgroundTransparency = jsonWholeIntClamped(profile, QLatin1String("backgroundTransparency"), 10, 0, 100);
    p.participantsTransparency = jsonWholeIntClamped(profile, QLatin1String("participantsTransparency"), 0, 0, 100);
    p.onlySpeaking = jsonBool(profile, QLatin1String("onlySpeaking"));
    return p;
}

GameOverlay::GameOverlay(QWidget* parent, std::unique_ptr<platform::DesktopProbe> probeArg,
                         std::unique_ptr<platform::GlobalHotkey> hotkeyArg, MonotonicClock clockArg)
    // Outside the window manager's care: a managed window sits inside a frame of the window
    // manager's, and that frame would catch the clicks the overlay lets through.
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput
                          | Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint)
    , probe(probeArg ? std::move(probeArg) : platform::createDesktopProbe())
    , hotkey(hotkeyArg ? std::move(hotkeyArg) : platform::createGlobalHotkey())
    , clock(clockArg ? std::move(clockArg) : MonotonicClock(monotonicNowMs))
{
    setObjectName(QStringLiteral("gameOverlay"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // Speech times are kept relative to this start, so it must be set before the first call of
    // speaking or refresh.
    clockStart = clock();
    QCoreApplication::instance()->installNativeEventFilter(this);
    connect(&refreshTimer, &QTimer::timeout, this, &GameOverlay::refresh);
    refreshTimer.start(100);
    hide();
}

GameOverlay::~GameOverlay()
{
    // The application holds a plain pointer to this filter, so it is taken out before the members
    // that nativeEventFilter uses are destroyed.
    QCoreApplication::instance()->removeNativeEventFilter(this);
    hotkey->release();
}

void GameOverlay::configure(const QJsonObject& profilesArg)
{
    profiles = profilesArg;
    // New settings bring back an overlay that the hotkey had hidden.
    hidden = false;
    refresh();
}

void GameOverlay::roster(const QJsonArray& usersArg, const QString& roomIdArg, const QString& roomNameArg, bool connectedArg)
{
    users = usersArg;
    roomId = roomIdArg;
    roomName = roomNameArg;
    connected = connectedArg;
}

void GameOverlay::speaking(const QString& nickname)
{
    // A nickname has one entry: speaking again overwrites the time and so prolongs the mark that
    // refresh removes.
    lastSpeech.insert(nickname, clock() - clockStart);
}

QString GameOverlay::executableOf(quint32 pid) const
{
    // Counting this program's own windows as no game means that bringing one forward hides the
    // overlay.
    if (pid == 0 || pid == probe->currentProcessId())
        return {};
    // Profiles are looked up by this exact text, so their keys must be lower-case paths too.
    return probe->executablePath(pid).toLower();
}

void GameOverlay::applyHotkey(const QString& executable, const QString& text)
{
    // refresh comes here on every tick; an unchanged pair stops here, so the key is not let go and
    // taken again ten times a second. A failed grab is likewise neither retried nor logged again
    // until the executable or the text changes.
    if (executable == appliedExecutable && text == appliedHotkey)
        return;
    appliedExecutable = executable;
    appliedHotkey = text;
    // The old key is released before the new text is judged, so a text that names neither
    // combination leaves no key held.
    hotkey->release();
    const bool f9 = text == QLatin1String("Ctrl + Shift + F9");
    if (!f9 && text != QLatin1String("Ctrl + Shift + O"))
        return;
    const platform::GlobalHotkey::Grab result = hotkey->grab(f9 ? KeysymF9 : KeysymO);
    // The user is not told (the key simply does nothing); the log says why.
    if (result == platform::GlobalHotkey::Grab::Taken)
        logMethodLine(QStringLiteral("void GameOverlay::refresh()"),
                      QStringLiteral("Overlay hotkey \"%1\" not registered: another program holds it").arg(text), LogError);
    else if (result == platform::GlobalHotkey::Grab::Unsupported)
        logMethodLine(QStringLiteral("void GameOverlay::refresh()"),
                      QStringLiteral("Overlay hotkey \"%1\" not registered: no global keys on this desktop").arg(text),
                      LogError);
}

void GameOverlay::refresh()
{
    const std::optional<platform::DesktopWindow> window = probe->foregroundWindow();
    const QString exe = window ? executableOf(window->pid) : QString();
    currentProfile = exe.isEmpty() ? QJsonObject() : profiles.value(exe).toObject();
    // Done before the checks that may hide the overlay: the key has to stay held while it is
    // hidden, or a second press could not bring it back.
    applyHotkey(exe, currentProfile.value(QLatin1String("hotkey")).toString());

    const Profile profile = Profile::from(currentProfile);
    if (!connected || !profile.enabled || hidden || !window || window->minimised) {
        hide();
        return;
    }
    const qint64 now = clock() - clockStart;
    for (auto it = lastSpeech.begin(); it != lastSpeech.end();) {
        // A mark exactly 1000 ms old still counts and one of 1001 ms goes. erase returns the next
        // entry, so only the other branch steps forward.
        if (now - it.value() > 1000)
            it = lastSpeech.erase(it);
        else
            ++it;
    }
    drawn = QJsonArray();
    for (const QJsonValue& entry : users) {
        const QJsonObject user = entry.toObject();
        // Compared as JSON values, so a user whose "room" is absent or not a string never matches.
        if (user.value(QLatin1String("room")) != QJsonValue(roomId))
            continue;
        if (profile.onlySpeaking && !lastSpeech.contains(user.value(QLatin1String("name")).toString()))
            continue;
        drawn.append(user);
        if (drawn.size() >= MaxRows)
            break;
    }
    if (drawn.isEmpty()) {
        hide();
        return;
    }
    if (!window->geometry.isValid())
        return;

    // The screen the game is on: the one it overlaps most, else the nearest.
    QScreen* target = nullptr;
    // Starting below zero lets a screen without any overlap be chosen. When no screen overlaps the
    // window, all areas are 0 and the distance between centres decides; on a full tie the earlier
    // screen stays.
    qint64 bestOverlap = -1;
    qint64 bestDistance = LLONG_MAX;
    for (QScreen* screen : QGuiApplication::screens()) {
        // Only the size is scaled, the origin is used as it is: 1920 x 1080 at ratio 1.5 becomes
        // 2880 x 1620 device pixels from the same corner.
        const QRect native(screen->geometry().topLeft(), screen->geometry().size() * screen->devicePixelRatio());
        const QRect overlap = native.intersected(window->geometry);
        const qint64 area = overlap.isValid() ? qint64(overlap.width()) * overlap.height() : 0;
        const QPoint d = native.center() - window->geometry.center();
        const qint64 distance = qint64(d.x()) * d.x() + qint64(d.y()) * d.y();
        if (area > bestOverlap || (area == bestOverlap && distance < bestDistance)) {
            bestOverlap = area;
            bestDistance = distance;
            target = screen;
        }
    }
    if (!target)
        target = QGuiApplication::primaryScreen();
    if (!target)
        return;
    const qreal ratio = target->devicePixelRatio();
    const QRect monitor(target->geometry().topLeft(), target->geometry().size() * ratio);
    const QRect game = gameRect(window->geometry, monitor, target->geometry(), ratio);
    // The cut with the screen keeps the list in the visible part of a game window that reaches
    // past the screen's edge.
    const QRect area = game.intersected(target->geometry()).adjusted(Margin, Margin, -Margin, -Margin);
    if (const QRect place = placement(area, profile, int(drawn.size())); place != geometry())
        setGeometry(place);
    show();
    // A game brought forward covers everything; every tick puts the overlay back on top.
    raise();
    // Speakers and mute states can change while the geometry stays the same, so a repaint is asked
    // for on every shown tick.
    update();
    emit refreshed();
}

QRect GameOverlay::gameRect(const QRect& window, const QRect& monitor, const QRect& screenGeometry, qreal ratio)
{
    // The offset is taken from the screen's corner before dividing. At ratio 1.5, a window 300
    // pixels right of the corner and 1200 wide comes out 200 from it and 800 wide.
    return QRect(screenGeometry.x() + roundAway((window.left() - monitor.left()) / ratio),
                 screenGeometry.y() + roundAway((window.top() - monitor.top()) / ratio),
                 roundAway(window.width() / ratio), roundAway(window.height() / ratio));
}

QRect GameOverlay::placement(const QRect& area, const Profile& profile, int rows)
{
    // Each row takes 36 units under a header of 32, the same figures paintEvent draws with. Two
    // rows at scale 130 give 230 * 1.3 = 299 wide and 104 * 1.3 = 135.2, so 135 high.
    const double scale = profile.scale / 100.0;
    const int width = roundAway(230 * scale);
    const int height = roundAway((36 * rows + 32) * scale);
    double fx = 0.0;
    double fy = 0.0;
    if (profile.anchored) {
        fx = profile.x;
        fy = profile.y;
    } else {
        // The position counts a 3 x 3 grid row by row from the top left. Position 5 is column 2
        // and row 1, so fx is 1.0 and fy 0.5: the right edge, halfway down. The default 2 is the
        // top right.
        fx = (profile.position % 3) * 0.5;
        fy = (profile.position / 3) * 0.5;
    }
    // When the area is smaller than the overlay the free room is 0, not negative, so the overlay
    // starts at the area's top left and runs over its far edge.
    const int freeWidth = std::max(0, area.width() - width);
    const int freeHeight = std::max(0, area.height() - height);
    return QRect(area.left() + roundAway(fx * freeWidth), area.top() + roundAway(fy * freeHeight), width, height);
}

bool GameOverlay::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    // Any other event goes on to Qt; the hotkey press is consumed by returning true.
    if (!hotkey->isPress(eventType, message))
        return false;
    hidden = !hidden;
    refresh();
    return true;
}

QJsonArray GameOverlay::games() const
{
    QJsonArray list;
    QSet<QString> listed;
    for (const platform::DesktopWindow& window : probe->topLevelWindows()) {
        if (list.size() >= 100)
            break;
        if (!window.visible || window.owner != 0)
            continue;
        const QString exe = executableOf(window.pid);
        const QString title = window.title.left(255);
        // An executable is marked as listed only once it has given a titled window, so an untitled
        // first window does not shut out a later one. Of several titled windows the first gives
        // the name.
        if (exe.isEmpty() || listed.contains(exe) || title.isEmpty())
            continue;
        listed.insert(exe);
        list.append(QJsonObject{{QStringLiteral("id"), exe},
                                {QStringLiteral("name"), title},
                                {QStringLiteral("window"), QString::number(window.handle)}});
    }
    // Profiles of games that are not running are added without a "window" member, named after the
    // file. The limit of 100 above does not apply to them.
    for (const QString& key : profiles.keys()) {
        if (listed.contains(key))
            continue;
        list.append(QJsonObject{{QStringLiteral("id"), key}, {QStringLiteral("name"), QFileInfo(key).completeBaseName()}});
    }
    return list;
}

void GameOverlay::paintEvent(QPaintEvent*)
{
    const Profile profile = Profile::from(currentProfile);
    const double scale = profile.scale / 100.0;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Everything below is drawn in unscaled units, 230 across; the widget's height is therefore
    // divided by the scale again for the background.
    p.scale(scale, scale);

    p.setPen(Qt::NoPen);
    QColor background(QStringLiteral("#191d24"));
    background.setAlphaF(std::clamp(1.0 - profile.backgroundTransparency / 100.0, 0.0, 1.0));
    p.setBrush(background);
    p.drawRoundedRect(QRectF(0, 0, 230, height() / scale), 8, 8);

    // Set after the background is drawn, so this transparency touches only the names, avatars and
    // mute notes.
    p.setOpacity(1.0 - profile.participantsTransparency / 100.0);
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSize(9);
    p.setFont(font);
    const QFontMetrics metrics(font);
    p.setPen(QColor(QStringLiteral("#c9cbd3")));
    // A QRect made of two points includes both corners: 10 to 219 is 210 units, the width the text
    // is cut to.
    p.drawText(QRect(QPoint(10, 6), QPoint(219, 25)), Qt::AlignLeft | Qt::AlignVCenter,
               metrics.elidedText(roomName, Qt::ElideRight, 210));

    for (int i = 0; i < drawn.size(); ++i) {
        const QJsonObject user = drawn.at(i).toObject();
        const int y = 36 * i + 32;
        const QString name = user.value(QLatin1String("name")).toString();
        const QString label = user.value(QLatin1String("label")).isString() ? user.value(QLatin1String("label")).toString()
                                                                             : name;
        const bool micMuted = user.value(QLatin1String("micMuted")).toBool();
        const bool deafened = user.value(QLatin1String("deafened")).toBool();
        // Speech is looked up by name, not by the label shown, and a muted microphone suppresses
        // the mark even when the last speech is recent.
        const bool speakingNow = lastSpeech.contains(name) && !micMuted;

        p.setBrush(QColor(QStringLiteral("#535c8e")));
        p.setPen(speakingNow ? QPen(QColor(QStringLiteral("#4fdaab")), 2) : QPen(Qt::NoPen));
        const QRect avatar(QPoint(10, y), QPoint(35, y + 25));
        p.drawEllipse(avatar);
        p.setPen(Qt::white);
        p.drawText(avatar, Qt::AlignCenter, label.left(2).toUpper());

        const bool muted = micMuted || deafened;
        p.setPen(QColor(speakingNow ? QStringLiteral("#4fdaab") : QStringLiteral("#e3e4e8")));
        // The mute note needs the right side, so the label ends at 150 instead of 219: 108 units
        // instead of 177.
        p.drawText(QRect(QPoint(43, y), QPoint(muted ? 150 : 219, y + 25)), Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(label, Qt::ElideRight, muted ? 108 : 177));
        if (muted) {
            p.setPen(QColor(QStringLiteral("#e47788")));
            // One note fits, and being deafened takes precedence over a muted microphone.
            p.drawText(QRect(QPoint(155, y), QPoint(221, y + 25)), Qt::AlignRight | Qt::AlignVCenter,
                       deafened ? QStringLiteral("Звук выкл.") : QStringLiteral("Микр. выкл."));
        }
    }
}
