/*
 * Paints the shell's line icons with QPainter and assembles the card that shows one stream. The
 * constructor builds the widgets and ends in the unwatched state; after that setWatching decides
 * which buttons can be used, and frame hands each new picture to the card's view. Full screen is a
 * separate dialog with its own FrameView, which starts from the card's picture and is then fed by
 * the same frame calls. The card reaches that copy through a QPointer, which turns null when the
 * dialog is deleted, so frame and setWatching test it first.
 */
#include "ui/quorlane_shell_cards.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

QPixmap uiIconPixmap(UiIcon icon, bool active)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // One pen draws the whole icon, so a case that changes its colour or width changes what is
    // drawn after it too, including the strike of an inactive icon.
    QPen pen(QColor(active ? QStringLiteral("#b8bdc8") : QStringLiteral("#f37d87")), 2.2, Qt::SolidLine, Qt::RoundCap,
             Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    // Repeats a drawing around the centre (16, 16). Coordinates inside draw are relative to that
    // centre, and save/restore makes each turn count from the upright position instead of adding
    // to the one before.
    auto rotated = [&painter](int steps, int degrees, auto draw) {
        for (int i = 0; i < steps; ++i) {
            painter.save();
            painter.translate(16, 16);
            painter.rotate(i * degrees);
            draw();
            painter.restore();
        }
    };

    switch (icon) {
    case UiIcon::Screen:
        painter.drawRoundedRect(QRectF(3, 5, 26, 18), 2, 2);
        painter.drawLine(QPointF(16, 23), QPointF(16, 28));
        painter.drawLine(QPointF(10, 28), QPointF(22, 28));
        break;
    case UiIcon::Volume: {
        QPainterPath speaker;
        speaker.moveTo(4, 12);
        speaker.lineTo(10, 12);
        speaker.lineTo(17, 6);
        speaker.lineTo(17, 26);
        speaker.lineTo(10, 20);
        speaker.lineTo(4, 20);
        speaker.closeSubpath();
        painter.drawPath(speaker);
        // Qt takes arc angles in sixteenths of a degree, with zero at three o'clock. This arc runs
        // from -70 to +70 degrees, bulging away from the speaker.
        painter.drawArc(QRectF(13, 7, 14, 18), -70 * 16, 140 * 16);
        break;
    }
    case UiIcon::Popout: {
        painter.drawLine(QPointF(19, 5), QPointF(27, 5));
        painter.drawLine(QPointF(27, 5), QPointF(27, 13));
        painter.drawLine(QPointF(27, 5), QPointF(14, 18));
        QPainterPath frame;
        frame.moveTo(13, 7);
        frame.lineTo(5, 7);
        frame.lineTo(5, 27);
        frame.lineTo(25, 27);
        frame.lineTo(25, 19);
        painter.drawPath(frame);
        break;
    }
    case UiIcon::Fullscreen:
        // One corner bracket turned four times by 90 degrees. In the first pass (-10, -10) lands
        // on pixel (6, 6), the top left corner.
        rotated(4, 90, [&painter] {
            painter.drawLine(QPointF(-10, -4), QPointF(-10, -10));
            painter.drawLine(QPointF(-10, -10), QPointF(-4, -10));
        });
        break;
    case UiIcon::Disconnect:
        pen.setColor(QColor(QStringLiteral("#f18b96")));
        painter.setPen(pen);
        // The arc covers 15 to 165 degrees, the top of the ellipse. Its ends lie near y = 17,
        // where the two vertical strokes begin.
        painter.drawArc(QRectF(4, 11, 24, 16), 15 * 16, 150 * 16);
        painter.drawLine(QPointF(5, 17), QPointF(5, 23));
        painter.drawLine(QPointF(27, 17), QPointF(27, 23));
        break;
    case UiIcon::Info:
        // Drawn, not a character: "ⓘ" is in none of the fonts a plain system is sure to have.
        painter.drawEllipse(QRectF(4, 4, 24, 24));
        painter.drawLine(QPointF(16, 14.5), QPointF(16, 23));
        // A point is drawn as wide as the pen, so the wider round pen gives the dot of the "i" its
        // size.
        pen.setWidthF(3.2);
        painter.setPen(pen);
        painter.drawPoint(QPointF(16, 9.5));
        break;
    case UiIcon::Settings:
    default:
        painter.drawEllipse(QRectF(8, 8, 16, 16));
        painter.drawEllipse(QRectF(13, 13, 6, 6));
        // Eight teeth, 45 degrees apart, each from the outer circle's edge at radius 8 out to
        // radius 12.
        rotated(8, 45, [&painter] { painter.drawLine(QPointF(0, -8), QPointF(0, -12)); });
        break;
    }
    if (!active)
        painter.drawLine(QPointF(4, 3), QPointF(28, 29));
    painter.end();
    return pixmap;
}

QIcon uiIcon(UiIcon icon, bool active)
{
    // The icon holds just this one pixmap; Qt derives the greyed look of a disabled button from
    // it.
    return QIcon(uiIconPixmap(icon, active));
}

QuorlaneStreamCard::QuorlaneStreamCard(const QString& nameArg, QWidget* parent)
    : QWidget(parent)
    , name(nameArg)
{
    setObjectName(QStringLiteral("streamCard"));
    setFixedHeight(220);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(10, 4, 6, 0);
    QLabel* title = label(QStringLiteral("●  ") + name);
    title->setToolTip(name);
    header->addWidget(title, 1);
    QPushButton* infoButton = button(QString(), QStringLiteral("streamInfo"));
    infoButton->setToolTip(QStringLiteral("Информация о трансляции"));
    infoButton->setAccessibleName(QStringLiteral("Информация о трансляции"));
    infoButton->setIcon(uiIcon(UiIcon::Info, true));
    infoButton->setIconSize(QSize(20, 20));
    header->addWidget(infoButton);
    closeButton = button(QStringLiteral("×"), QStringLiteral("closeStream"));
    closeButton->setToolTip(QStringLiteral("Закрыть просмотр"));
    header->addWidget(closeButton);
    layout->addLayout(header);

    view = new FrameView(this);
    view->setMinimumHeight(130);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    view->setObjectName(QStringLiteral("orvFrame"));
    layout->addWidget(view, 1);
    // The grid is set on the picture widget itself, so the buttons are its children and float over
    // the stream.
    auto* overlay = new QGridLayout(view);
    overlay->setContentsMargins(6, 6, 6, 6);
    openButton = button(QStringLiteral("Открыть стрим"), QStringLiteral("openStream"));
    overlay->addWidget(openButton, 0, 0, Qt::AlignCenter);
    auto* controls = new QHBoxLayout;
    controls->addStretch();
    auto control = [&controls](const QString& objectName, const QString& tip, UiIcon icon) {
        QPushButton* result = button(QString(), objectName);
        result->setToolTip(tip);
        result->setIcon(uiIcon(icon, true));
        result->setFixedSize(30, 30);
        result->setStyleSheet(QStringLiteral("padding:2px;background:#232a35;"));
        controls->addWidget(result);
        return result;
    };
    volumeButton = control(QStringLiteral("streamVolume"), QStringLiteral("Громкость трансляции"), UiIcon::Volume);
    popoutButton = control(QStringLiteral("streamPopout"), QStringLiteral("В отдельном окне"), UiIcon::Popout);
    fullscreenButton = control(QStringLiteral("streamFullscreen"), QStringLiteral("Полный экран"), UiIcon::Fullscreen);
    overlay->addLayout(controls, 1, 0);
    // Row 0 takes the spare height: the open button stays centred in it and the controls are
    // pressed to the bottom edge.
    overlay->setRowStretch(0, 1);

    infoLabel = label(QStringLiteral("Ожидание данных"));
    infoLabel->hide();
    layout->addWidget(infoLabel);

    // isHidden reads the label's own flag, so the toggle does not depend on whether the card
    // around it is on screen.
    QObject::connect(infoButton, &QPushButton::clicked, infoLabel, [this] { infoLabel->setVisible(infoLabel->isHidden()); });
    QObject::connect(fullscreenButton, &QPushButton::clicked, this, [this] { openFullscreen(); });
    // Has to come after the buttons are made, because setWatching uses them without a null check.
    setWatching(false);
}

void QuorlaneStreamCard::setWatching(bool on)
{
    // Nothing here clears view->image, so the last picture is kept after watching stops.
    watching = on;
    openButton->setVisible(!on);
    closeButton->setVisible(on);
    volumeButton->setEnabled(on);
    popoutButton->setEnabled(on);
    fullscreenButton->setEnabled(on);
    // window() of the copy is its dialog, and closing that also deletes it, so no full-screen
    // window outlives the watching.
    if (!on && fullscreenView)
        fullscreenView->window()->close();
}

void QuorlaneStreamCard::frame(const QImage& image)
{
    view->image = image;
    // Counts the pictures received. The property does not exist at first and reads as 0, so the
    // first frame sets it to 1.
    view->setProperty("frameRevision", view->property("frameRevision").toInt() + 1);
    view->update();
    if (fullscreenView) {
        fullscreenView->image = image;
        fullscreenView->update();
    }
}

void QuorlaneStreamCard::openFullscreen()
{
    // Parented to the card, so it is deleted with the card at the latest, and on closing before
    // that.
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(name);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* copy = new FrameView(dialog);
    copy->setMinimumHeight(130);
    copy->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Starts with the current picture; otherwise the window would stay empty until the next frame
    // arrives.
    copy->image = view->image;
    layout->addWidget(copy, 1);
    fullscreenView = copy;
    QPushButton* exit = button(QStringLiteral("Выйти из полного экрана · Esc"), QStringLiteral("exitFullscreen"));
    layout->addWidget(exit);
    // close() triggers the deletion on close. Esc needs no connection, since QDialog handles it as
    // reject.
    QObject::connect(exit, &QPushButton::clicked, dialog, &QDialog::close);
    dialog->showFullScreen();
}
