#pragma once

#include <QImage>

// A `size` x `size` premultiplied ARGB picture, transparent, with the image's centred square
// drawn into the circle inscribed in it (antialiased, smooth scaling). A null image gives the
// transparent picture alone.
QImage circularAvatar(const QImage& image, int size);
