#pragma once

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>

#include <algorithm>

namespace testsupport {

// Whether a screenshot shows drawing (text, frames, controls): more than a handful of distinct
// colours among every third pixel of every third row. A blank or one-colour grab has one or two.
inline bool notBlank(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    return colours.size() > 8;
}

// A window's part of a picture of the display is drawn: not blank and not mostly black (a window
// mapped back without painting shows black).
inline bool windowPainted(const QImage& display, const QRect& window)
{
    const QImage part = display.copy(window & display.rect());
    if (part.isNull() || !notBlank(part))
        return false;
    int dark = 0;
    int all = 0;
    for (int y = 0; y < part.height(); y += 4)
        for (int x = 0; x < part.width(); x += 4, ++all)
            dark += qGray(part.pixel(x, y)) < 6 ? 1 : 0;
    return dark * 2 < all;
}

// A picture of the whole display, saved as `name`.png under the test program's
// screenshots/`folder`.
inline QImage displayShot(const QString& folder, const QString& name)
{
    const QImage picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/") + folder;
    QDir().mkpath(path);
    picture.save(path + QLatin1Char('/') + name + QStringLiteral(".png"));
    return picture;
}

// How many points of `area` are clearly coloured (far from any grey).
inline int colouredPixels(const QImage& display, const QRect& area)
{
    int count = 0;
    const QRect inside = area.intersected(display.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = display.pixelColor(x, y);
            count += std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 80;
        }
    return count;
}

} // namespace testsupport
