#pragma once

// The page host's state, shared with its tests that drive the real browser.
#include "app/monotonic_clock.h"
#include "platform/web_host.h"
#include "platform/web_pane.h"
#include "webui/frame_socket.h"
#include "webui/i420_worker.h"
#include "webui/quorlane_web_view.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QUrl>

#include <memory>

struct QuorlaneWebView::Impl
{
    // One of a name's two buffers on the page: the page keeps the bytes of the last frame sent
    // for it until it is told to draw them ("videoFrame").
    struct Slot
    {
        quint64 bufferNumber = 0;
        QString bufferId; // empty until the page was told of the buffer ("videoBuffer")
        quint64 sequenceNumber = 0;
        QString sequence;
        bool inFlight = false;
        // The frame in flight, kept until it is answered: its bytes go out once converted, and
        // again to a page that connects late.
        std::shared_ptr<const I420Job> job;
        bool delivered = false; // the bytes are asked of the current connection
    };

    struct Frames
    {
        int width = -1;
        int height = -1;
        Slot buffers[2];
        QImage pending;
        bool failed = false;
        QSize area; // the largest space the page shows the name in, device pixels; empty: unknown
    };

    bool ready = false;
    platform::WebPane* pane = nullptr; // the browser with the status line; a child of the view
    QUrl pageAddress;
    QString pageOrigin;
    FrameSocket* socket = nullptr; // the frame bytes' way to the page; a child of the view
    QHash<QString, std::shared_ptr<Frames>> frames;
    quint64 bufferCounter = 0;
    quint64 sequenceCounter = 0;
    QFile traceFile;
    MonotonicClock traceClock = monotonicNowMs;
    qint64 traceStartMs = -1; // before the first line
    int traceLines = 0;
    // Told of every answer that freed a buffer (name, sequence); for probes of the channel.
    std::function<void(const QString&, quint64)> answered;

    // Sends a slot's converted frame to the connected page, stamped with the slot's buffer and
    // sequence.
    void deliver(Slot& slot);
};
