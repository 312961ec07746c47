#include "ui/quorlane_shell_toolkit.h"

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

QRect frameViewRect(QSize image, QSize view)
{
    if (image.isEmpty() || view.isEmpty())
        return {};
    const QSize fitted = image.scaled(view, Qt::KeepAspectRatio);
    return QRect(QPoint((view.width() - fitted.width()) / 2, (view.height() - fitted.height()) / 2), fitted);
}

void FrameView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(QStringLiteral("#15191f")));
    if (!image.isNull())
        painter.drawImage(frameViewRect(image.size(), size()), image);
}
