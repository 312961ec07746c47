#include "webui/stream_viewer_window.h"

#include <algorithm>

namespace StreamViewer {

QRect placement(const QRect& available)
{
    const int width = std::max(std::min(available.width(), PreferredSize.width()), MinimumSize.width());
    const int height = std::max(std::min(available.height(), PreferredSize.height()), MinimumSize.height());
    // QRect's right and bottom are the last pixels inside.
    const int x = (available.left() + available.right()) / 2 - width / 2;
    const int y = (available.top() + available.bottom()) / 2 - height / 2;
    return QRect(x, y, width, height);
}

} // namespace StreamViewer
