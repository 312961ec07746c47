#pragma once

#include <QImage>
#include <QSize>

#include <optional>

namespace testsupport {

// Frame n of a synthetic screen that is hard on a video codec yet exactly reproducible: flat
// panels, smooth gradients, saturated colour stripes that move down 8 px per frame, and along
// the top 16-px black and white blocks carrying n (24 bits, with their complement below as a
// check). Every edge lies on an even pixel, so 4:2:0 chroma does not blur it by itself, and the
// stripes run across the picture, where a fast conversion's horizontal chroma sampling cannot
// shift their colours.
QImage renderPattern(QSize size, quint32 n);

// The frame number the blocks of a picture of the pattern carry (at the pattern's own size);
// nothing when the blocks do not read back consistently.
std::optional<quint32> readPatternNumber(const QImage& picture);

} // namespace testsupport
