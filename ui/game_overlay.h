#pragma once

#include "app/monotonic_clock.h"
#include "platform/desktop_probe.h"
#include "platform/global_hotkey.h"

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>

// A small click-through list of the room's members, who speaks and who is muted, kept on top
// of the game in the foreground when that game's overlay profile is enabled. It follows the
// foreground window every 100 ms; a per-game global hotkey hides and shows it. GUI thread only.
class GameOverlay : public QWidget, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    // One game's settings, read from its overlay profile: a member that is absent or of another
    // type takes its default; integers must be whole numbers within the int range.
    struct Profile
    {
        bool enabled = false;
        QString hotkey;
        int position = 2;
        bool anchored = false; // "x" and "y" both numbers: they replace the position
        double x = 0.0;
        double y = 0.0;
        int scale = 100;
        int backgroundTransparency = 10;
        int participantsTransparency = 0;
        bool onlySpeaking = false;

        static Profile from(const QJsonObject& profile);
    };

    static constexpr int MaxRows = 16;
    static constexpr int Margin = 16;
    static constexpr int HotkeyId = 0x4D21;

    // Null probe and hotkey mean the desktop's own; an empty clock the steady one.
    explicit GameOverlay(QWidget* parent, std::unique_ptr<platform::DesktopProbe> probe = {},
                         std::unique_ptr<platform::GlobalHotkey> hotkey = {}, MonotonicClock clock = {});
    ~GameOverlay() override;

    void configure(const QJsonObject& profiles);
    void roster(const QJsonArray& users, const QString& roomId, const QString& roomName, bool connected);
    void speaking(const QString& nickname);
    QJsonArray games() const;
    void refresh();
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    // The game window's rectangle in a screen's logical coordinates: `window` and `monitor` in
    // device pixels, `screenGeometry` logical, `ratio` the screen's device pixel ratio.
    static QRect gameRect(const QRect& window, const QRect& monitor, const QRect& screenGeometry, qreal ratio);
    // Where the overlay goes inside `area` (the game's rectangle already shrunk by the margin)
    // with `rows` members listed.
    static QRect placement(const QRect& area, const Profile& profile, int rows);

    // The lower-case executable path of a process; empty for none, this program or unreadable.
    QString executableOf(quint32 pid) const;

    QJsonObject profiles;
    QJsonObject currentProfile;
    QJsonArray users;
    QJsonArray drawn;
    QString roomId;
    QString roomName;
    bool connected = false;
    bool hidden = false;
    QString appliedExecutable;
    QString appliedHotkey;
    QHash<QString, qint64> lastSpeech;
    QTimer refreshTimer;

signals:
    // Every refresh that showed the overlay (tests and the benchmark wait for it).
    void refreshed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyHotkey(const QString& executable, const QString& hotkey);

    std::unique_ptr<platform::DesktopProbe> probe;
    std::unique_ptr<platform::GlobalHotkey> hotkey;
    MonotonicClock clock;
    qint64 clockStart = 0;
};
