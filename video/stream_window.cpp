/*
 * Connects a stream's receive handler, which runs on its own thread, with the widget that paints
 * its pictures and with the window's outward signals. Packets are counted and handed straight to
 * the handler, decoded pictures pass from it directly into the display, and results and errors
 * come back to the window's thread, where the streamer's name is added. The arrival and paint
 * counters filled on the way are turned into the status text and metrics by a timer tick, which
 * then clears the per-interval ones. The destructor stops the handler on its own thread before
 * that thread ends.
 */
#include "video/stream_window.h"

#include "app/logger.h"
#include "video/stream_display_widget.h"
#include "video/video_handler.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSlider>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// The limit is inclusive: a packet or picture 5000 ms old still counts as arriving, one 5001 ms
// old does not.
constexpr qint64 ArrivalWindowMs = 5000;

} // namespace

Stream_Window::Stream_Window(const QString& streamer_, QWidget* parent)
    : QMainWindow(parent)
{
    // As a child of the window the thread object is deleted by the base destructor, after the
    // destructor body has stopped it; Qt aborts when a running QThread is destroyed.
    thread = new QThread(this);
    streamer = streamer_;

    setWindowTitle(streamer + QStringLiteral(" - Video Stream"));
    setMinimumSize(640, 480);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    statusLabel = new QLabel(central);
    statusLabel->setWordWrap(true);
    layout->addWidget(statusLabel);
    setCentralWidget(central);

    QToolBar* toolbar = addToolBar(tr("Просмотр"));
    toolbar->setMovable(false);
    toolbar->addWidget(new QLabel(tr("Звук стрима"), toolbar));
    auto* volume = new QSlider(Qt::Horizontal, toolbar);
    volume->setObjectName(QStringLiteral("streamAudioVolume"));
    // The slider holds percent and the signal carries a factor: 0 gives 0.0, 100 gives 1.0 and 200
    // gives 2.0. The starting value is set before the connection exists, so it emits no
    // audioGainChanged.
    volume->setRange(0, 200);
    volume->setValue(100);
    volume->setMaximumWidth(140);
    volume->setToolTip(tr("Громкость трансляции · 0 — без звука"));
    toolbar->addWidget(volume);
    detachAction = toolbar->addAction(tr("Открыть отдельно"));
    detachAction->setObjectName(QStringLiteral("toggleStreamDock"));
    detachAction->setVisible(false);
    connect(volume, &QSlider::valueChanged, this,
            [this](int value) { emit audioGainChanged(streamer, float(value) / 100.0f); });
    connect(detachAction, &QAction::triggered, this, [this] { emit dockToggleRequested(streamer); });

    display = new Stream_Display_Widget(central);
    display->SetDisplayMode(Stream_Display_Widget::Fit);
    display->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(display);

    // Created without a parent because Qt refuses to move an object that has one to another
    // thread. Its deletion is therefore tied to the end of the thread.
    handler = new Video_Handler();
    handler->moveToThread(thread);
    connect(thread, &QThread::finished, handler, &QObject::deleteLater);

    // The automatic connection runs this on the window's thread whichever thread emits. Keys are
    // merged one by one, so entries from other sources survive unless they share a name.
    connect(handler, &Video_Handler::metricsUpdated, this, [this](const QJsonObject& handlerMetrics) {
        for (auto it = handlerMetrics.begin(); it != handlerMetrics.end(); ++it)
            metrics.insert(it.key(), it.value());
    });
    connect(handler, &Video_Handler::fragmentsRequested, this,
            [this](uint frame, const QList<int>& indices) { emit fragmentsRequested(streamer, frame, indices); });
    connect(handler, &Video_Handler::keyframeRequested, this, [this] { emit keyframeRequested(streamer); });
    // Queued, so start and stop run on the handler's thread in the order they were requested.
    connect(this, &Stream_Window::startDisplayRequested, handler, &Video_Handler::startProcessing,
            Qt::QueuedConnection);
    connect(this, &Stream_Window::stopDisplayRequested, handler, &Video_Handler::stopProcessing,
            Qt::QueuedConnection);
    // Direct on purpose: the picture enters the widget's one-slot mailbox on the emitting thread.
    // A queued connection would let pictures pile up in the GUI event queue and defeat that
    // mailbox.
    connect(handler, &Video_Handler::frameReady, display, &Stream_Display_Widget::enqueueFrame, Qt::DirectConnection);
    connect(
        handler, &Video_Handler::frameDropped, this,
        [this](qlonglong timestamp, const QString& reason) { emit frameDropped(streamer, timestamp, reason); },
        Qt::QueuedConnection);
    connect(
        handler, &Video_Handler::decoderError, this, [this](const QString& error) { emit decoderError(streamer, error); },
        Qt::QueuedConnection);
    connect(
        handler, &Video_Handler::statisticsUpdated, this,
        [this](int buffer, int assemblies, int dropped, float fps) {
            emit statisticsUpdated(streamer, buffer, assemblies, dropped, fps);
            bufferSize = buffer;
            assemblyCount = assemblies;
            droppedFrames = dropped;
            display->onStatisticsUpdated(buffer, assemblies, dropped, fps);
        },
        Qt::QueuedConnection);
    // Paints feed the FPS figure. The first one also fixes the time to first picture, with -1
    // meaning that none has been painted yet.
    connect(display, &Stream_Display_Widget::framePainted, this, [this](qlonglong) {
        ++framesPaintedSinceTick;
        if (firstFrameMs < 0)
            firstFrameMs = nowMs();
    });
    connect(
        display, &Stream_Display_Widget::frameDisplayed, this,
        [this](qlonglong timestamp) {
            ++framesDisplayed;
            lastFrameMs = nowMs();
            emit frameDisplayed(streamer, timestamp);
        },
        Qt::QueuedConnection);
    connect(
        display, &Stream_Display_Widget::frameDropped, this,
        [this](qlonglong timestamp, const QString& reason) { emit frameDropped(streamer, timestamp, reason); },
        Qt::QueuedConnection);
    connect(
        display, &Stream_Display_Widget::decoderError, this,
        [this](const QString& error) { emit decoderError(streamer, error); }, Qt::QueuedConnection);

    // Started here while lastTickMs is still 0, so the first tick measures its span from
    // construction.
    clock.start();
    auto* statusTimer = new QTimer(this);
    statusTimer->setObjectName(QStringLiteral("statusTimer"));
    statusTimer->setInterval(1000);
    connect(statusTimer, &QTimer::timeout, this, &Stream_Window::statusTick);
    statusTimer->start();
    // Started last, when all connections are in place.
    thread->start(QThread::InheritPriority);
}

Stream_Window::~Stream_Window()
{
    // The blocking call below needs a running event loop on the other side; without one it would
    // not return.
    if (thread->isRunning()) {
        Video_Handler* receiver = handler;
        // Waits until processing has stopped on the handler's own thread, so this destructor must
        // not run on that thread. The display is still alive meanwhile, because child widgets are
        // deleted later by the base class, and a picture delivered directly during the stop still
        // finds it.
        QMetaObject::invokeMethod(handler, [receiver] { receiver->stopProcessing(); }, Qt::BlockingQueuedConnection);
        thread->quit();
        thread->wait();
    }
}

void Stream_Window::setClock(MonotonicClock clock_)
{
    clockOverride = std::move(clock_);
    // Rebased so that the next span is not the difference of two unrelated clocks. Packet and
    // picture times stored earlier remain readings of the old one.
    lastTickMs = nowMs();
}

qint64 Stream_Window::nowMs() const
{
    return clockOverride ? clockOverride() : clock.elapsed();
}

QString Stream_Window::statusLine() const
{
    return statusLabel->text();
}

QString Stream_Window::connectionState() const
{
    return statusBar()->currentMessage();
}

void Stream_Window::onVideoMessageReceived(QByteArray in_packet, uint32_t in_frameId, uint16_t in_fragmentIndex,
                                           uint16_t in_totalFragments, uint8_t in_isKeyFragment,
                                           qlonglong in_timestamp)
{
    ++packetsReceived;
    // The size is read before the packet is moved away below.
    bytesSinceTick += in_packet.size();
    lastPacketMs = nowMs();
    // A plain call, not a queued one: it runs on the caller's thread although the handler lives on
    // another.
    handler->enqueueVideoPacket(std::move(in_packet), in_frameId, in_fragmentIndex, in_totalFragments,
                                in_isKeyFragment, in_timestamp);
}

void Stream_Window::onStartDisplay()
{
    if (handler)
        emit startDisplayRequested();
}

void Stream_Window::onStopDisplay()
{
    if (handler)
        emit stopDisplayRequested();
}

void Stream_Window::showStream()
{
    // A window that is already visible is left as it is, neither raised nor activated.
    if (isVisible())
        return;
    show();
    raise();
    activateWindow();
}

void Stream_Window::hideStream()
{
    if (isVisible())
        hide();
}

bool Stream_Window::isStreamVisible() const
{
    return isVisible();
}

// The two flags are independent: visible decides whether the action is offered at all, detached
// only which text it carries.
void Stream_Window::setDockState(bool detached, bool visible)
{
    detachAction->setVisible(visible);
    detachAction->setText(detached ? tr("Вернуть в приложение") : tr("Открыть отдельно"));
}

void Stream_Window::SetTargetFps(int fps)
{
    // The public field changes at once for the status metrics, while the handler takes the value
    // later on its own thread.
    targetFps = fps;
    QMetaObject::invokeMethod(handler, [receiver = handler, fps] { receiver->SetTargetFps(fps); }, Qt::QueuedConnection);
}

void Stream_Window::SetMaxJitterBufferSize(int frames)
{
    QMetaObject::invokeMethod(
        handler, [receiver = handler, frames] { receiver->SetMaxJitterBufferSize(frames); }, Qt::QueuedConnection);
}

void Stream_Window::SetMaxAssemblyTime(int ms)
{
    QMetaObject::invokeMethod(handler, [receiver = handler, ms] { receiver->SetMaxAssemblyTime(ms); },
                              Qt::QueuedConnection);
}

void Stream_Window::SetMaxFrameDelay(int ms)
{
    QMetaObject::invokeMethod(handler, [receiver = handler, ms] { receiver->SetMaxFrameDelay(ms); },
                              Qt::QueuedConnection);
}

void Stream_Window::statusTick()
{
    const qint64 now = nowMs();

    QString state;
    // The packet count is tested first because lastPacketMs starts at 0 and would look recent
    // during the first five seconds. With now at 12000, a packet at 7000 still counts as arriving,
    // but a picture at 6000 is too old, so the state is waiting for a keyframe.
    if (packetsReceived > 0 && now - lastPacketMs <= ArrivalWindowMs) {
        state = framesDisplayed > 0 && now - lastFrameMs <= ArrivalWindowMs
                    ? tr("Трансляция подключена")
                    : tr("Видеопакеты приходят. Ожидание полного ключевого кадра H.264…");
    } else {
        state = tr("Ожидание видео от сервера. Проверьте соединение и версию сервера.");
    }
    statusBar()->showMessage(state);

    // At least 1, so two ticks within the same millisecond do not divide by zero.
    const qint64 span = qMax<qint64>(1, now - lastTickMs);
    const double fps = double(framesPaintedSinceTick) * 1000.0 / double(span);
    // Bytes times 0.008 over milliseconds gives megabits per second: 250000 bytes in 1000 ms are
    // 2.0.
    const double megabits = double(bytesSinceTick) * 0.008 / double(span);
    const QSize frame = display->shownFrameSize();

    metrics.insert(QStringLiteral("fps"), fps);
    metrics.insert(QStringLiteral("bitrate"), megabits);
    metrics.insert(QStringLiteral("width"), frame.width());
    metrics.insert(QStringLiteral("height"), frame.height());
    metrics.insert(QStringLiteral("target"), targetFps);
    metrics.insert(QStringLiteral("buffer"), bufferSize);
    metrics.insert(QStringLiteral("assembly"), assemblyCount);
    metrics.insert(QStringLiteral("dropped"), droppedFrames);

    statusLabel->setText(tr("%1×%2 · показ %3 FPS · H.264 %4 Мбит/с · очередь %5 · сборка %6 · сбросы %7 · первый кадр %8 мс")
                             .arg(frame.width())
                             .arg(frame.height())
                             .arg(fps, 0, 'f', 1)
                             .arg(megabits, 0, 'f', 2)
                             .arg(bufferSize)
                             .arg(assemblyCount)
                             .arg(droppedFrames)
                             .arg(firstFrameMs < 0 ? QStringLiteral("—") : QString::number(firstFrameMs)));

    // The next interval starts at the time read at the top of this tick, so the time spent in
    // between is not lost from the rates.
    lastTickMs = now;
    bytesSinceTick = 0;
    framesPaintedSinceTick = 0;

    // Only a change of state is logged, not each tick.
    if (state != lastLoggedState) {
        Logger::Log(QStringLiteral("Stream receive: packets=%1 frames=%2; %3")
                        .arg(QString::number(packetsReceived), QString::number(framesDisplayed), state),
                    LogInfo);
        lastLoggedState = state;
    }
}

// Closing only hides: the event is ignored, so the window and its thread live on and it can be
// shown again. Unlike hideStream, this also asks the handler to stop and reports windowClosed.
void Stream_Window::closeEvent(QCloseEvent* event)
{
    if (handler)
        emit stopDisplayRequested();
    hide();
    event->ignore();
    emit windowClosed(streamer);
}

// Reports each show event and does not restart processing; after a close, that takes
// onStartDisplay.
void Stream_Window::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    emit windowShown(streamer);
}

void Stream_Window::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
}
