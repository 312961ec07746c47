/*
 * Builds the shell's common widgets, adjusts combo boxes and works out where a card's picture is
 * drawn. The helpers keep no state of their own and act on what the caller passes in. Encoder
 * choices are stored as item data, which selectByData can match without depending on the
 * translated names. FrameView paints through frameViewRect, so the fitting rule stands in one
 * place.
 */
#include "ui/quorlane_shell_toolkit.h"

#include "ui/encoder_choices.h"
#include "video/encoder_probe.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

QVBoxLayout* column(QWidget* parent, int margin)
{
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(8);
    return layout;
}

QLabel* label(const QString& text, QWidget* parent)
{
    auto* result = new QLabel(parent);
    result->setTextFormat(Qt::PlainText);
    result->setText(text);
    return result;
}

QPushButton* button(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* result = new QPushButton(text, parent);
    result->setObjectName(objectName);
    result->setCursor(Qt::PointingHandCursor);
    return result;
}

QString literalButtonText(QString text)
{
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString countText(qint64 count, const QString& one, const QString& few, const QString& many)
{
    // The last two digits decide the exceptions 11 to 14: 112 takes `many` although it ends in 2,
    // while 122 takes `few`.
    const qint64 tens = count % 100;
    const qint64 units = count % 10;
    const QString& noun = units == 1 && tens != 11                           ? one
                          : units >= 2 && units <= 4 && (tens < 12 || tens > 14) ? few
                                                                                 : many;
    return QString::number(count) + QLatin1Char(' ') + noun;
}

void borderlessPopup(QComboBox* combo)
{
    // The list view sits inside a separate top-level pop-up, and that window is what draws the
    // frame.
    QWidget* popup = combo->view()->window();
    popup->setStyleSheet(QStringLiteral("QFrame { border: 0px; }"));
    popup->ensurePolished();
}

void selectByData(QComboBox* combo, const QString& value)
{
    const int index = combo->findData(value, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // An empty combo box gets -1, meaning no selection.
    combo->setCurrentIndex(index >= 0 ? index : (combo->count() > 0 ? 0 : -1));
}

void addEncoderChoices(QComboBox* combo)
{
    combo->addItem(QObject::tr("Автоматически"), QStringLiteral("auto"));
    combo->addItem(QObject::tr("Программный H.264"), QStringLiteral("libx264"));
    combo->addItem(QObject::tr("NVIDIA NVENC"), QStringLiteral("h264_nvenc"));
    combo->addItem(QObject::tr("Intel Quick Sync"), QStringLiteral("h264_qsv"));
    combo->addItem(QObject::tr("AMD AMF"), QStringLiteral("h264_amf"));
    dropUnusableEncoders(combo, EncoderProbe::shared());
}

void withoutEarlyLayout(QWidget* widget, const std::function<void()>& work)
{
    QLayout* layout = widget->window()->isVisible() ? nullptr : widget->layout();
    // A layout already disabled, as in a nested call, is left alone; enabling it here would end
    // the outer caller's hold too early.
    if (!layout || !layout->isEnabled()) {
        work();
        return;
    }
    layout->setEnabled(false);
    work();
    layout->setEnabled(true);
}

QRect frameViewRect(QSize image, QSize view)
{
    if (image.isEmpty() || view.isEmpty())
        return {};
    // A 1920x1080 picture in a 400x300 view becomes 400x225 and starts at (0, 37), half of the
    // spare 75 rounded down.
    const QSize fitted = image.scaled(view, Qt::KeepAspectRatio);
    return QRect(QPoint((view.width() - fitted.width()) / 2, (view.height() - fitted.height()) / 2), fitted);
}

void FrameView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Fills the whole view first, so the strips beside a fitted picture, or a view with no image,
    // show the background.
    painter.fillRect(rect(), QColor(QStringLiteral("#15191f")));
    if (!image.isNull())
        painter.drawImage(frameViewRect(image.size(), size()), image);
}
