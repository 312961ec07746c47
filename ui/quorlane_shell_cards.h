#pragma once

#include "ui/quorlane_shell_toolkit.h"

#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

// Small vector icons of the shell's buttons and of the stream cards.
enum class UiIcon
{
    Screen = 3,
    Settings = 4,
    Volume = 5,
    Popout = 6,
    Fullscreen = 7,
    Disconnect = 8,
    Info = 9,
};

// A 32x32 drawing; an inactive icon is struck through. Values without a drawing get the gear.
QIcon uiIcon(UiIcon icon, bool active);
// The pixmap behind uiIcon, for tests and for callers that need the picture itself.
QPixmap uiIconPixmap(UiIcon icon, bool active);

// One stream in the shell's column: the streamer's name, the latest picture and the buttons to
// watch, stop watching, set the volume, pop the stream out and show it full screen. The shell
// switches its state and connects the watch, close, volume and pop-out buttons.
class QuorlaneStreamCard : public QWidget
{
public:
    QuorlaneStreamCard(const QString& name, QWidget* parent);

    // Shows a picture here and in an open full-screen copy.
    void frame(const QImage& image);
    // The rule the card starts with and the shell applies on every refresh.
    void setWatching(bool watching);

    FrameView* view = nullptr;
    QPushButton* openButton = nullptr;
    QPushButton* closeButton = nullptr;
    QPushButton* volumeButton = nullptr;
    QPushButton* popoutButton = nullptr;
    QPushButton* fullscreenButton = nullptr;
    QLabel* infoLabel = nullptr;
    QPointer<FrameView> fullscreenView;
    bool watching = false;

private:
    void openFullscreen();

    QString name;
};
