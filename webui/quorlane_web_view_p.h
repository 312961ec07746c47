#pragma once

// The page host's state, shared with its tests that drive the real browser.
#include "app/monotonic_clock.h"
#include "platform/web_host.h"
#include "platform/web_pane.h"
#include "webui/quorlane_web_view.h"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QUrl>

#include <memory>

struct QuorlaneWebView::Impl
{
    struct Slot
    {
        std::unique_ptr<platform::WebSharedBuffer> buffer;
        uchar* mapped = nullptr;
        QString bufferId;
        QString sequence;
        bool inFlight = false;
    };

    struct Frames
    {
        int width = -1;
        int height = -1;
        Slot buffers[2];
        QImage pending;
        bool failed = false;
    };

    bool ready = false;
    platform::WebPane* pane = nullptr; // the browser with the status line; a child of the view
    QUrl pageAddress;
    QHash<QString, std::shared_ptr<Frames>> frames;
    quint64 bufferCounter = 0;
    quint64 sequenceCounter = 0;
    QFile traceFile;
    MonotonicClock traceClock = monotonicNowMs;
    qint64 traceStartMs = -1; // before the first line
    int traceLines = 0;
};
