#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The building blocks of the widget shell and of the classic window's dialogs. Object names
// carry the look: the style sheets select on them, so every widget gets its name when it is made.

// A vertical box layout installed on `parent`: all four margins `margin`, spacing 8.
QVBoxLayout* column(QWidget* parent, int margin);
// A plain-text label: names and messages show literally, never as markup.
QLabel* label(const QString& text, QWidget* parent = nullptr);
// A push button with that object name and the pointing-hand cursor.
QPushButton* button(const QString& text, const QString& objectName, QWidget* parent = nullptr);
// `text` (a room's name, a nickname) as a button shows it literally: each "&" doubled, so none
// becomes a keyboard shortcut.
QString literalButtonText(QString text);

// A count with its noun in the Russian form the number takes: 1 участник, 2 участника,
// 5 участников, 11 участников, 21 участник.
QString countText(qint64 count, const QString& one, const QString& few, const QString& many);

// Takes the frame border off a combo box's pop-up list (the window style sheet would draw one).
void borderlessPopup(QComboBox* combo);
// Selects the item whose user-role data is `value` (exact, case-sensitive), else the first item.
void selectByData(QComboBox* combo, const QString& value);
// The H.264 encoder choices: shown name, with the encoder preference as user-role data; the
// hardware encoders that do not open on this machine leave once the process's probe knows.
void addEncoderChoices(QComboBox* combo);

// Runs `work` (which shows `widget` or a parent of it) without laying `widget` out: while its
// window is off screen the pass would be thrown away, since the window's show lays out every
// visible widget at its real size.
void withoutEarlyLayout(QWidget* widget, const std::function<void()>& work);

// Where a picture of `image` size is drawn in a view of `view` size: the largest rectangle with
// the picture's proportions that fits, centred (offsets rounded toward zero). Empty when either
// size is empty.
QRect frameViewRect(QSize image, QSize view);

// The picture of a stream card: a dark background and the image fitted into it. The owner
// writes `image` and calls update().
class FrameView : public QWidget
{
public:
    using QWidget::QWidget;

    QImage image;

protected:
    void paintEvent(QPaintEvent* event) override;
};
