// The shell's stream column: one card per live streamer, watched cards wired to their stream
// windows, the volume popup, the own thumbnail and the thumbnails of the others.
#include "ui/quorlane_shell.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell_cards.h"
#include "ui/quorlane_shell_toolkit.h"
#include "video/stream_display_widget.h"
#include "video/stream_window.h"
#include "webui/quorlane_web_view.h"

#include <QBuffer>
#include <QDialog>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int maxThumbnailWidth = 320;
constexpr int maxThumbnailHeight = 180;
// Least gap between two encoded thumbnails of the own stream, counted from the last one. The
// preview interval below instead cuts the clock into fixed slots.
constexpr qint64 ownThumbnailIntervalMs = 1500;
// The page's preview of the user's own stream is there to show that the share runs and what it
// shows: four pictures a second do that. Each one costs the page about as much to convert, carry
// and paint as a watched stream's frame, which at the capturer's preview rate (up to ten a second)
// took a quarter of what sharing costs the whole client.
constexpr qint64 ownPagePreviewIntervalMs = 250;

// The volume lives as a dynamic property on the card, so it outlasts the stream window. A card
// never adjusted has no such property and counts as 100, while a stored 0 is valid and stays 0.
int cardVolume(const QuorlaneStreamCard* card)
{
    const QVariant volume = card->property("volume");
    return volume.isValid() ? volume.toInt() : 100;
}

// Touch a widget only when its own state changes: the pass runs every 300 ms.
void showIf(QWidget* widget, bool shown)
{
    if (widget->isHidden() == shown)
        widget->setVisible(shown);
}

void enableIf(QWidget* widget, bool enabled)
{
    // WA_Disabled is the reverse of enabled, so equal values mean the state has to change: a
    // disabled widget (true) that should be enabled (true) is switched.
    if (widget->testAttribute(Qt::WA_Disabled) == enabled)
        widget->setEnabled(enabled);
}

// A thumbnail is decoded only when it is a whole JPEG (start and end markers) whose header gives
// a size within 320x180; anything else is dropped unread.
QImage decodeThumbnail(const QByteArray& jpeg)
{
    if (jpeg.size() < 4 || !jpeg.startsWith("\xff\xd8") || !jpeg.endsWith("\xff\xd9"))
        return {};
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    // The size comes from the header without decoding the picture. A header that can't be read
    // gives an invalid size of -1 by -1, which the lower bounds reject; 320x180 passes and 321x180
    // does not.
    const QSize size = reader.size();
    if (size.width() < 1 || size.width() > maxThumbnailWidth || size.height() < 1 || size.height() > maxThumbnailHeight)
        return {};
    // A picture that fails to decode comes back null, so the caller has to test for that as well.
    return reader.read();
}

} // namespace

void QuorlaneShell::updateStreamColumn(const QSet<QString>& live, const QString& own)
{
    // A copy of the keys, because removeCard takes entries out of streamCards during the loop.
    const QStringList shown = streamCards.keys();
    for (const QString& nickname : shown)
        if (!live.contains(nickname))
            removeCard(nickname);

    // Sorting settles the order only among cards made in the same pass. Existing cards keep their
    // place: if B is live first and A starts later, the column shows B, then A.
    QStringList streamers(live.begin(), live.end());
    std::sort(streamers.begin(), streamers.end());
    Pellwick_Controller* controller = mainWindow->controller;
    for (const QString& nickname : streamers) {
        QuorlaneStreamCard* card = streamCards.value(nickname);
        if (!card) {
            card = new QuorlaneStreamCard(nickname, streamsWidget);
            streamCards.insert(nickname, card);
            streamsLayout->insertWidget(streamsLayout->count() - 1, card);
            // The card is the connection's context, so the handler goes when the card does. The
            // nickname is captured by value because the loop's reference ends with the pass.
            connect(card->openButton, &QPushButton::clicked, card, [this, nickname] { watch(nickname, true); });
            connect(card->closeButton, &QPushButton::clicked, card, [this, nickname] { watch(nickname, false); });
            connect(card->popoutButton, &QPushButton::clicked, card,
                    [this, nickname] { mainWindow->controller->setStreamDetached(nickname, true); });
            connect(card->volumeButton, &QPushButton::clicked, card,
                    [this, nickname, card] { openVolumePopup(nickname, card); });
        }

        const auto found = controller->streamWindows.find(nickname);
        Stream_Window* window = found != controller->streamWindows.end() ? found->second : nullptr;
        // The own stream has no entry to wait for in streamWindows: it counts as watched while the
        // controller is streaming. Its card then shows neither the open nor the close button and
        // has volume and pop-out disabled, but full screen stays available.
        const bool ownStream = nickname == own && controller->localStreaming;
        const bool watched = window || ownStream;
        // thumbnailSweep and onThumbnailReceived read this flag to keep thumbnails off a card that
        // gets live frames.
        card->watching = watched;
        showIf(card->openButton, !watched);
        showIf(card->closeButton, watched && !ownStream);
        enableIf(card->volumeButton, watched && !ownStream);
        enableIf(card->popoutButton, watched && !ownStream);
        enableIf(card->fullscreenButton, watched);
        if (!watched && card->fullscreenView)
            card->fullscreenView->window()->close();
        if (ownStream) {
            const QString target = QStringLiteral("Ваш экран · цель %1 FPS").arg(mainWindow->streamFps);
            if (card->infoLabel->text() != target)
                card->infoLabel->setText(target);
        }
        // Wired once per window: this line runs on each pass, and connecting the same window again
        // would hand every frame to the card twice.
        if (window && wiredWindows.value(nickname) != window)
            wireWindow(nickname, card, window);
    }
}

// Links a stream window to its card; windowObject must really be a Stream_Window, since the cast
// is unchecked. The card is the context of the connections, so they end when either the card or
// the sender is destroyed.
void QuorlaneShell::wireWindow(const QString& nickname, QuorlaneStreamCard* card, QObject* windowObject)
{
    wiredWindows.insert(nickname, windowObject);
    auto* window = static_cast<Stream_Window*>(windowObject);
    if (auto* volume = window->findChild<QSlider*>(QStringLiteral("streamAudioVolume"))) {
        // Gives a newly opened window the volume remembered on the card. Connecting afterwards
        // keeps this first setting from being written back.
        volume->setValue(cardVolume(card));
        connect(volume, &QSlider::valueChanged, card, [card](int value) { card->setProperty("volume", value); });
    }
    if (auto* display = window->findChild<Stream_Display_Widget*>()) {
        connect(display, &Stream_Display_Widget::imageReady, card, [this, card, nickname](const QImage& image) {
            card->frame(image);
            publishFrame(nickname, image);
        });
    }
    // The handler reads targetFps from the window itself, so it holds a guarded pointer and shows
    // a target of 0 once the window is gone.
    QPointer<Stream_Window> guarded(window);
    connect(window, &Stream_Window::statisticsUpdated, card,
            [card, guarded](const QString&, int bufferSize, int assemblyCount, int droppedFrames, float fps) {
                // The buffer figure adds waiting frames and those still being assembled: a
                // bufferSize of 3 and an assemblyCount of 2 show as 5.
                card->infoLabel->setText(QStringLiteral("%1 FPS · цель %2 FPS\nБуфер %3 · потери %4")
                                             .arg(double(fps), 0, 'f', 1)
                                             .arg(guarded ? guarded->targetFps : 0)
                                             .arg(bufferSize + assemblyCount)
                                             .arg(droppedFrames));
            });
}

void QuorlaneShell::openVolumePopup(const QString& nickname, QuorlaneStreamCard* card)
{
    auto* popup = new QDialog(card, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    QVBoxLayout* layout = column(popup, 12);
    layout->addWidget(label(QStringLiteral("Громкость %1").arg(nickname)));
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName(QStringLiteral("orvStreamVolume"));
    // The range has to come before the value: a new slider ends at 99 and would cut the default
    // volume of 100 to 99.
    slider->setRange(0, 200);
    slider->setValue(cardVolume(card));
    layout->addWidget(slider);
    // The card's property is written first, so a volume chosen with no stream window open is kept
    // until wireWindow applies it. With a window open, its slider follows and writes the same
    // number back to the card; this slider is not touched again, so no loop arises.
    connect(slider, &QSlider::valueChanged, card, [this, nickname, card](int value) {
        card->setProperty("volume", value);
        const auto found = mainWindow->controller->streamWindows.find(nickname);
        if (found == mainWindow->controller->streamWindows.end())
            return;
        if (auto* volume = found->second->findChild<QSlider*>(QStringLiteral("streamAudioVolume")))
            volume->setValue(value);
    });
    popup->move(card->volumeButton->mapToGlobal(QPoint(0, 0)) - QPoint(0, 75));
    popup->show();
}

// Drops what the shell keeps under this nickname: the viewer, the page's frame data, the card and
// the wiring record. Parts that don't exist are skipped, so a nickname without a card is fine.
void QuorlaneShell::removeCard(const QString& nickname)
{
    if (QPointer<QuorlaneWebView> viewer = viewers.take(nickname))
        viewer->close();
    pageFps.remove(nickname);
    forgetPageFrames(nickname);
    if (QuorlaneStreamCard* card = streamCards.take(nickname)) {
        streamsLayout->removeWidget(card);
        // Deferred: the card's own button may be what led here.
        if (card->fullscreenView)
            card->fullscreenView->window()->close();
        card->hide();
        card->deleteLater();
    }
    // Without this, a stream that returns while its old window is still open would look already
    // wired, and its new card would get no frames.
    wiredWindows.remove(nickname);
}

// Feeds one captured frame to three places at three rates: the card takes each frame, the page one
// per 250 ms slot, and the chat a small JPEG at most every 1500 ms. The chat part does not depend
// on a card being there.
void QuorlaneShell::onPreviewFrame(const QImage& frame)
{
    const QString nickname = mainWindow->controller->nickname;
    const qint64 now = wallClock();
    if (QuorlaneStreamCard* card = streamCards.value(nickname)) {
        card->frame(frame);
        // At most one picture in each interval of the wall clock, whatever rate the capture runs at.
        if (const qint64 slot = now / ownPagePreviewIntervalMs; slot != ownPagePreviewSlot) {
            // Times 1000 and 1249 both fall in slot 4, so the second is skipped; 1250 opens slot
            // 5. Two frames close together can therefore both pass when a slot boundary lies
            // between them.
            ownPagePreviewSlot = slot;
            publishFrame(nickname, frame);
        }
    }
    if (now - lastOwnThumbnailMs < ownThumbnailIntervalMs || frame.isNull())
        return;
    // Stamped only after the null test, so an empty frame does not use up the interval.
    lastOwnThumbnailMs = now;
    // Fits within 240x135 with the proportions kept, which stays below the 320x180 limit that
    // decodeThumbnail applies: 1920x1200 becomes 216x135.
    const QImage small = frame.scaled(240, 135, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "JPEG", 55);
    if (mainWindow->chatView && mainWindow->chatView->chatClient)
        mainWindow->chatView->chatClient->publishThumbnail(jpeg);
}

// Asks for thumbnails in turn, at most eight names a call. With ten cards and position 0, the
// first call covers names 0 to 7 and the next covers 8, 9 and 0 to 5, leaving the position at 6.
void QuorlaneShell::thumbnailSweep()
{
    if (streamCards.isEmpty() || !mainWindow->chatClient)
        return;
    // Sorted so that a position means the same name from call to call while the set of cards is
    // unchanged.
    QStringList names = streamCards.keys();
    std::sort(names.begin(), names.end());
    const int count = int(names.size());
    for (int i = 0; i < std::min(8, count); ++i) {
        const QString& nickname = names.at(thumbnailPosition++ % count);
        // A watched card uses up its turn without a request.
        if (!streamCards.value(nickname)->watching)
            mainWindow->chatClient->requestThumbnail(nickname);
    }
    // count is above zero here because an empty column returned early.
    thumbnailPosition %= count;
}

void QuorlaneShell::onThumbnailReceived(const QString& nickname, const QByteArray& jpeg)
{
    QuorlaneStreamCard* card = streamCards.value(nickname);
    // The reply comes some time after the request: the card may be gone, or watched by now, and a
    // late thumbnail would then cover a live frame.
    if (!card || card->watching || jpeg.isEmpty())
        return;
    const QImage image = decodeThumbnail(jpeg);
    if (image.isNull())
        return;
    card->frame(image);
    publishFrame(nickname, image);
}
