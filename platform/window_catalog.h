#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

namespace platform {

// What the capture picker needs to know of one top-level window.
struct CatalogWindow
{
    quint64 handle = 0;
    // Its properties came back in time; a window that did not answer is never offered.
    bool answered = false;
    bool viewable = false;     // mapped, with every ancestor mapped
    bool minimised = false;    // iconified or hidden by the window manager
    bool tool = false;         // a utility, menu, dock, ... or override-redirect window
    bool otherDesktop = false; // on a virtual desktop other than the current one
    quint64 owner = 0;         // the window it is transient for, 0 for none
    qint64 pid = -1;           // owning process; -1 when the desktop does not tell
    QString title;
    QRect rect; // the window's own area in screen coordinates, without decorations
};

// The desktop's windows as capture sources: listing, the checks that decide whether a window may
// be captured, and a preview picture of one. Listing and checks run on the GUI thread, previews on
// worker threads; implementations keep no state shared between calls, so these may overlap.
class WindowCatalog
{
public:
    static constexpr int MaxSources = 64;
    static constexpr int MaxTitleLength = 511; // UTF-16 units
    static constexpr qint64 MaxPreviewPixels = 40000000;
    static constexpr QSize PreviewBox{640, 360};

    virtual ~WindowCatalog() = default;

    // Every top-level window, top of the stacking order first.
    virtual QList<CatalogWindow> windows() = 0;
    // One window now; answered false when it does not exist or did not answer in time.
    virtual CatalogWindow window(quint64 handle) = 0;
    // The window's whole content as the owner drew it; null when it cannot be read. Called on
    // worker threads.
    virtual QImage render(quint64 handle) = 0;
    // Pixel size of the named screen's current mode; invalid when the display cannot tell.
    virtual QSize screenPixels(const QString& screenName) = 0;
    // This process: its windows are never offered.
    virtual qint64 ownPid() const;

    // The windows worth capturing, top first, at most MaxSources, titles cut to MaxTitleLength.
    QList<CatalogWindow> sources();
    // Whether the window may be captured now: it exists, answers, is shown, not minimised, on
    // this desktop and belongs to another process.
    bool valid(quint64 handle);
    // The window scaled to fit PreviewBox; null when it is refused again, is under 2 pixels wide
    // or high, over MaxPreviewPixels, or cannot be read.
    QImage preview(quint64 handle);

    // The process-wide catalog; tests put a table of fake windows in place (null restores X11).
    static WindowCatalog& system();
    static void setForTesting(WindowCatalog* catalog);

private:
    bool capturable(const CatalogWindow& window) const;
};

} // namespace platform
