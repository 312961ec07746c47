#pragma once

#include <QImage>
#include <QSet>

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

} // namespace testsupport
