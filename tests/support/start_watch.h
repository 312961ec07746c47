#pragma once

// What a user sees of a client's window while it starts, taken from the screen itself: the area
// of the window is grabbed over and over from its first map until the page shows in it. The
// client runs as its own process; nothing in it is asked.
#include "platform/window_list.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>

namespace testsupport {

struct StartWatch
{
    qint64 mappedMs = -1;  // first grab of the mapped window, from the clock's start
    qint64 paintedMs = -1; // first grab that shows the page
    int grabs = 0;
    double mostWhite = 0; // the largest share of near-white pixels in one grab
    QImage whitest;       // that grab
    QImage first;         // the first grab
    QImage painted;       // the grab that shows the page
    QImage last;          // the last grab
};

// The share of the picture's pixels that are near white (every channel at least 0xe0).
inline double whiteShare(const QImage& picture)
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    qint64 white = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            white += qRed(line[x]) >= 0xe0 && qGreen(line[x]) >= 0xe0 && qBlue(line[x]) >= 0xe0;
    }
    return rgb.isNull() ? 0 : double(white) / (qint64(rgb.width()) * rgb.height());
}

// Whether the picture shows the page drawn: the green "connect" button of its profile bar in the
// bottom left corner (a client that is not connected, with or without the welcome dialog over
// the page). A window of one colour, or the loading line on it, is not the page yet.
inline bool showsPage(const QImage& picture)
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    if (rgb.width() < 400 || rgb.height() < 300)
        return false;
    int green = 0;
    for (int y = rgb.height() - 120; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < 250; ++x)
            green += qGreen(line[x]) > qRed(line[x]) + 40 && qGreen(line[x]) > qBlue(line[x]) + 20;
    }
    return green >= 300;
}

namespace detail {

// The window's area on the screen, empty unless it is viewable.
inline QRect viewableArea(xcb_connection_t* connection, quint64 window)
{
    const auto id = xcb_window_t(window);
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, id), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (!viewable)
        return {};
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
    if (!geometry)
        return {};
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, id, geometry->root, 0, 0), nullptr);
    QRect area;
    if (origin)
        area = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    std::free(origin);
    std::free(geometry);
    return area;
}

// The screen's pixels in `area` (a 24- or 32-bit display), null when they cannot be read.
inline QImage grabRoot(xcb_connection_t* connection, const QRect& area)
{
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return {};
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, int16_t(area.x()), int16_t(area.y()),
                      uint16_t(area.width()), uint16_t(area.height()), ~0u),
        nullptr);
    QImage picture;
    if (reply && xcb_get_image_data_length(reply) >= area.width() * area.height() * 4)
        picture = QImage(xcb_get_image_data(reply), area.width(), area.height(), area.width() * 4, QImage::Format_RGB32).copy();
    std::free(reply);
    return picture;
}

} // namespace detail

// Grabs the area of the window titled `title` from its first map until it shows the page, the
// process ends or `timeoutMs` of `clock` pass. Times are `clock`'s.
inline StartWatch watchStart(const QString& title, const QElapsedTimer& clock, QProcess& process, int timeoutMs)
{
    StartWatch watch;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return watch;
    }
    quint64 window = 0;
    while (clock.elapsed() < timeoutMs && process.state() != QProcess::NotRunning) {
        QCoreApplication::processEvents();
        if (!window) {
            for (const platform::TopLevelWindow& each : platform::topLevelWindows())
                if (each.title == title)
                    window = each.handle;
            if (!window)
                continue;
        }
        const QRect area = detail::viewableArea(connection, window);
        if (area.isEmpty()) {
            window = 0; // a window shown again with other flags is a new one
            continue;
        }
        const qint64 at = clock.elapsed();
        const QImage grab = detail::grabRoot(connection, area);
        if (grab.isNull())
            continue;
        ++watch.grabs;
        watch.last = grab;
        if (watch.mappedMs < 0) {
            watch.mappedMs = at;
            watch.first = grab;
        }
        const double white = whiteShare(grab);
        if (white > watch.mostWhite || watch.whitest.isNull()) {
            watch.mostWhite = white;
            watch.whitest = grab;
        }
        if (showsPage(grab)) {
            watch.paintedMs = at;
            watch.painted = grab;
            break;
        }
    }
    xcb_disconnect(connection);
    return watch;
}

} // namespace testsupport
