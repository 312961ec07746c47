#pragma once

#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QColor>
#include <QWidget>

#include <functional>
#include <memory>

namespace platform {
struct WebMessage;
}

// Hosts the client's local page ("quorlane.html" from the "web" folder next to the executable)
// in an embedded browser and exchanges JSON messages with it. The browser may show that page and
// nothing else: navigation elsewhere, new windows and permissions are refused, and messages
// count only when they come from that page, are at most MaxMessageLength UTF-16 units long and
// hold one JSON object. Video frames reach the page as I420 over a loopback WebSocket of the view's
// own, into two buffers per frame name on the page, each answered by the page ("frameConsumed").
// GUI thread only.
class QuorlaneWebView : public QWidget
{
public:
    explicit QuorlaneWebView(QWidget* parent = nullptr);

    // The page's own background ("--bg" of quorlane.css): the view and its browser show it until
    // the page paints, so the window never flashes another colour.
    static QColor pageBackground() { return QColor(0x17, 0x18, 0x1c); }
    ~QuorlaneWebView() override;

    // Posts one page message; lost while the browser does not exist yet.
    void send(const QJsonObject& message);
    // The same for a message already written as compact JSON text of one object.
    void sendText(const QByteArray& compactJson);
    // The page folder is served and the page is being loaded.
    bool ready() const;
    // "scheme://host[:port]" of the page once it is served; empty before.
    QString pageOrigin() const;

    // Offers the newest frame of a stream to the page; older frames that did not go out yet are
    // replaced. Frames larger than MaxFrameWidth x MaxFrameHeight, of a 17th name or of a name
    // whose page failed are dropped. A frame larger than the view, or than the space the page
    // last said it shows the name in, goes at sentSize.
    void sendFrame(const QString& name, const QImage& image);
    // Drops the name's buffers and tells the page ("clearFrameBuffers").
    void forgetFrames(const QString& name);

    // A PNG of what the page shows (at most MaxPreviewBytes) written to `path`; `done` tells
    // whether it was written.
    void capturePreview(const QString& path, const std::function<void(bool)>& done);

    // Set by the owner right after construction; called on the GUI thread.
    std::function<void(const QJsonObject&)> message;  // every page action not taken here
    std::function<void(const QStringList&)> droppedFiles; // local paths of files dropped on the page
    // Called first in the destructor, while the view is still whole (QObject::destroyed comes
    // when it is only a QWidget, too late to compare against typed pointers to it).
    std::function<void()> closing;

    static constexpr qsizetype MaxMessageLength = 65536;
    static constexpr int MaxDroppedFiles = 20;
    static constexpr int MaxFrameWidth = 3840;
    static constexpr int MaxFrameHeight = 2160;
    static constexpr int MaxFrameNames = 16;
    static constexpr qint64 MaxPreviewBytes = 16LL * 1024 * 1024;
    static constexpr int MaxTraceLines = 180;
    static constexpr qint64 TraceWindowMs = 90000;

    // The size a picture goes to the page at in a view of `view` device pixels: its own when it
    // fits, else scaled down by whole eighths (at least one) to the smallest that still covers
    // the view's fit of it, with even sides of at least 2 (but never more than the picture's).
    static QSize sentSize(QSize picture, QSize view);

    // The fixed origin of the page: a host under the reserved .invalid domain.
    static QString virtualHost() { return QStringLiteral("quorlane.invalid"); }
    static QString pageName() { return QStringLiteral("quorlane.html"); }

protected:
    // The page's spaces change with the view: frames go at the view's bound until it tells them.
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Impl;

    void browserStarted(quint32 result);
    void showStartError(quint32 code);
    void receive(const platform::WebMessage& received);
    void receiveDrop(const platform::WebMessage& received);
    bool handleFrameMessage(const QJsonObject& action);
    void pumpFrame(const QString& name);
    // Asks the socket for the bytes of frames in flight: those not asked for yet, or all of them
    // for a page that has just connected; a name whose conversion failed fails.
    void deliverWaitingFrames(bool newConnection);
    void writeTrace(const QJsonObject& action);
    void setTraceClock(std::function<qint64()> clock);

    std::unique_ptr<Impl> d;

    friend class TestQuorlaneWebViewPage; // plays a misbehaving page through the real browser
    friend class TestQuorlaneWebView; // drives the trace clock
    friend class FrameChannelProbe;   // tests and benchmarks of the frame channel
};
