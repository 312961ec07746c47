#pragma once

#include <QRect>
#include <QSize>

// Viewer windows: frameless top-level pages that show one stream.
namespace StreamViewer {

constexpr QSize MinimumSize{420, 260};
constexpr QSize PreferredSize{1100, 680};

// Where a new viewer window goes on a screen's available area: as large as preferred but no
// larger than the area (and never under the minimum), centred on the area's edge pixels.
QRect placement(const QRect& available);

} // namespace StreamViewer
