#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

// The widget shell's building blocks. Object names carry the look: the shell's style sheet
// selects on them, so every widget gets its name when it is made.

// A vertical box layout installed on `parent`: all four margins `margin`, spacing 8.
QVBoxLayout* column(QWidget* parent, int margin);
// A plain-text label: names and messages show literally, never as markup.
QLabel* label(const QString& text, QWidget* parent = nullptr);
// A push button with that object name and the pointing-hand cursor.
QPushButton* button(const QString& text, const QString& objectName, QWidget* parent = nullptr);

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
