/*
 * Drives a Qt media player from the page's commands and reports back through two signals: `frame`
 * carries pictures, `state` a full snapshot. `open` sets the source, starts playback and the
 * timer, and the "close" command undoes this. A non-empty `path` is the mark of an open file, both
 * for letting frames through and for the snapshot. `action` publishes after every command, even an
 * unknown one; the timer and player errors publish in between.
 */
#include "webui/file_player.h"

#include "app/json_read.h"
#include "webui/reveal_file.h"

#include <QAudioDevice>
#include <QFileInfo>
#include <QMediaDevices>
#include <QUrl>
#include <QVideoFrame>
#include <QWidget>

#include <algorithm>
#include <cmath>

FilePlayer::FilePlayer(QWidget* window) : QObject(window), window(window)
{
    player.setAudioOutput(&output);
    player.setVideoSink(&sink);
    output.setVolume(0.7f);
    // A frame that still arrives after closing finds `path` empty and is dropped.
    connect(&sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& videoFrame) {
        if (!path.isEmpty() && videoFrame.isValid())
            emit frame(videoFrame.toImage());
    });
    connect(&player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
        errorText = text;
        publish();
    });
    timer.setInterval(StateIntervalMs);
    connect(&timer, &QTimer::timeout, this, [this] { publish(); });
}

FilePlayer::~FilePlayer()
{
    timer.stop();
    // Nothing the player still reports may reach a half-destroyed object.
    disconnect(&sink, nullptr, this, nullptr);
    disconnect(&player, nullptr, this, nullptr);
    player.stop();
}

void FilePlayer::open(const QString& file, const QString& name)
{
    // A missing file changes nothing: whatever was open goes on playing and no state is sent.
    if (file.isEmpty() || !QFileInfo::exists(file))
        return;
    player.stop();
    path = file;
    title = name.isEmpty() ? QFileInfo(file).fileName() : name;
    errorText.clear();
    player.setSource(QUrl::fromLocalFile(path));
    publish();
    player.play();
    timer.start();
}

void FilePlayer::applyMute()
{
    // The two reasons for silence are kept apart, so the end of deafening leaves the page's own
    // mute in force.
    output.setMuted(muted || deafened);
}

void FilePlayer::leaveFullscreen()
{
    // Cleared before the window check, so the flag is right even without a window.
    fullscreenOn = false;
    if (!window)
        return;
    window->showNormal();
    window->setGeometry(savedGeometry);
    // Comes last, because `showNormal` would undo it.
    if (savedMaximized)
        window->showMaximized();
}

void FilePlayer::fullscreen(bool on)
{
    // Without this, a repeated "on" would save the full screen geometry as the one to return to.
    if (on == fullscreenOn)
        return;
    if (!on) {
        leaveFullscreen();
        return;
    }
    fullscreenOn = true;
    if (!window)
        return;
    savedGeometry = window->geometry();
    savedMaximized = window->isMaximized();
    window->showFullScreen();
}

void FilePlayer::action(const QJsonObject& message)
{
    const QString command = jsonText(message, QLatin1String("command"));
    if (command == QLatin1String("close")) {
        player.stop();
        player.setSource(QUrl());
        path.clear();
        title.clear();
        // With the timer off, the publish at the end of this method is what tells the page that
        // the file is closed.
        timer.stop();
        if (fullscreenOn)
            leaveFullscreen();
    } else if (command == QLatin1String("play")) {
        player.play();
    } else if (command == QLatin1String("pause")) {
        player.pause();
    } else if (command == QLatin1String("seek")) {
        const qint64 wanted = jsonWholeInteger(message, QLatin1String("value"), 0);
        // With a duration of 60000, a wanted 75000 becomes 60000 and -5 becomes 0. While the
        // duration is still unknown, the outer bound keeps the position from going negative.
        player.setPosition(std::max<qint64>(0, std::min(wanted, player.duration())));
    } else if (command == QLatin1String("volume")) {
        // The page counts in percent and the output from 0 to 1, so 70 becomes 0.7.
        output.setVolume(float(jsonWholeIntClamped(message, QLatin1String("value"), 0, 0, 100)) / 100.0f);
    } else if (command == QLatin1String("mute")) {
        muted = jsonBool(message, QLatin1String("value"), false);
        applyMute();
    } else if (command == QLatin1String("fullscreen")) {
        fullscreen(jsonBool(message, QLatin1String("value"), false));
    } else if (command == QLatin1String("download")) {
        revealDownloadedFile(path);
    }
    publish();
}

void FilePlayer::setOutput(bool deafenedNow, const QByteArray& id)
{
    deafened = deafenedNow;
    applyMute();
    // Mute is applied above this return, since the deafen state can change while the device stays
    // the same.
    if (id == outputDeviceId)
        return;
    outputDeviceId = id;
    const QList<QAudioDevice> devices = QMediaDevices::audioOutputs();
    for (const QAudioDevice& device : devices) {
        if (!id.isEmpty() && device.id() == id) {
            output.setDevice(device);
            break;
        }
    }
}

void FilePlayer::publish()
{
    // The volume is rounded because 0.7f times 100 falls just short of 70 and would be cut to 69.
    // "muted" is the page's own setting, so deafening does not show in it.
    emit state(QJsonObject{{QStringLiteral("type"), QStringLiteral("filePlayer")},
                           {QStringLiteral("open"), !path.isEmpty()},
                           {QStringLiteral("title"), path.isEmpty() ? QString() : title},
                           {QStringLiteral("duration"), std::max<qint64>(0, player.duration())},
                           {QStringLiteral("position"), std::max<qint64>(0, player.position())},
                           {QStringLiteral("playing"), player.playbackState() == QMediaPlayer::PlayingState},
                           {QStringLiteral("volume"), int(std::lround(double(output.volume()) * 100.0))},
                           {QStringLiteral("muted"), muted},
                           {QStringLiteral("fullscreen"), fullscreenOn},
                           {QStringLiteral("error"), errorText}});
}
