// The own stream in the classic window: the settings dialog "Трансляция экрана" with its live
// screen preview, start and stop from the stream button, and the "Ваш экран" preview tab.
#include "ui/mainwindow.h"

#include "session/pellwick_controller.h"
#include "ui/quorlane_shell.h"
#include "ui/quorlane_shell_cards.h"
#include "ui/quorlane_shell_toolkit.h"
#include "ui/user_list_widget.h"
#include "ui_mainwindow.h"
#include "video/stream_display_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The largest preview size in pixels. The aspect ratio is kept inside it: 1920 × 1080 fills the
// box, while 1920 × 1200 becomes 432 × 270.
constexpr QSize PreviewBox(480, 270);

} // namespace

// A null picture gives a null result. Others are fitted to the box, small ones enlarged too, with
// the fast filter because previews are redone on a timer.
QPixmap MainWindow::fitStreamPreview(const QPixmap& picture)
{
    if (picture.isNull())
        return {};
    return picture.scaled(PreviewBox, Qt::KeepAspectRatio, Qt::FastTransformation);
}

// Starts from the primary screen and switches only on a name match. An empty name, or that of an
// unplugged screen, therefore shows the primary one.
QPixmap MainWindow::grabStreamPreview(const QString& screenName)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    for (QScreen* each : QGuiApplication::screens())
        if (each->name() == screenName)
            screen = each;
    // The primary screen is null when the system has no screen at all.
    if (!screen)
        return {};
    return fitStreamPreview(screen->grabWindow(0));
}

// Returns true once the choices are accepted and handed to the controller, false on cancel. If the
// shell exists, its own dialog answers instead. Both startStopStream and the settings button of
// the preview tab come here.
bool MainWindow::configureStream()
{
    if (shell)
        return shell->configureStream();
    // The checked button alone proves nothing: it may be checked while this dialog is still open
    // for a start that can be cancelled. The controller's flag must agree.
    const bool sharing = ui->startStreamButton->isChecked() && controller->localStreaming;

    // Lives on the stack and owns every widget and the timer below. They stay readable after
    // exec() returns and go away with the function.
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("streamSettingsDialog"));
    dialog.setWindowTitle(tr("Трансляция экрана"));
    auto* form = new QFormLayout(&dialog);

    auto* screen = new QComboBox(&dialog);
    screen->setObjectName(QStringLiteral("streamScreen"));
    // Empty data stands for the primary screen, which is also what grabStreamPreview makes of an
    // empty name.
    screen->addItem(tr("Основной экран"), QString());
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const QSize size = screens[i]->size();
        // The name is stored as data and not the position, because positions can shift when
        // screens are plugged in or out.
        screen->addItem(tr("Экран %1 · %2 × %3").arg(i + 1).arg(size.width()).arg(size.height()), screens[i]->name());
    }
    // An empty saved name matches the first entry, so it does not count as a lost screen.
    if (const int index = screen->findData(streamScreen, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
        index >= 0) {
        screen->setCurrentIndex(index);
    } else {
        // A screen that is gone stays the visible choice until the user picks another.
        screen->addItem(tr("Выбранный экран отключён — выберите другой"), streamScreen);
        screen->setCurrentIndex(screen->count() - 1);
    }
    form->addRow(tr("Экран"), screen);

    auto* quality = new QComboBox(&dialog);
    quality->setObjectName(QStringLiteral("streamQuality"));
    // The position in this list is the saved value, 0 for 480p up to 4 for the source size.
    // Reordering or inserting entries would change the meaning of stored settings.
    const QStringList qualities{QStringLiteral("480p"), QStringLiteral("720p"), QStringLiteral("1080p"),
                                QStringLiteral("1440p"), tr("Исходное (до 4K)")};
    for (qsizetype i = 0; i < qualities.size(); ++i)
        quality->addItem(qualities[i], int(i));
    quality->setCurrentIndex(streamQuality >= 0 && streamQuality < quality->count() ? streamQuality : -1);
    form->addRow(tr("Качество"), quality);

    auto* fps = new QComboBox(&dialog);
    fps->setObjectName(QStringLiteral("streamFps"));
    for (int rate : {15, 30, 60, 100})
        fps->addItem(QString::number(rate), rate);
    // A rate not offered gives -1, which max() lifts to the first entry: 25 shows as 15, while 60
    // selects the third entry.
    fps->setCurrentIndex(std::max(0, fps->findText(QString::number(streamFps))));
    form->addRow(tr("Кадров в секунду"), fps);

    auto* encoder = new QComboBox(&dialog);
    encoder->setObjectName(QStringLiteral("streamEncoder"));
    addEncoderChoices(encoder);
    selectByData(encoder, streamEncoder);
    form->addRow(tr("Кодирование"), encoder);

    auto* bitrate = new QSpinBox(&dialog);
    bitrate->setObjectName(QStringLiteral("streamBitrate"));
    // The minimum, 0, is displayed as the automatic choice. One step up from it gives 500, the
    // lowest real bitrate, but 1 to 499 can still be typed and are raised after the dialog closes.
    bitrate->setRange(0, 20000);
    bitrate->setSingleStep(500);
    bitrate->setSuffix(tr(" кбит/с"));
    bitrate->setSpecialValueText(tr("Авто"));
    bitrate->setValue(streamBitrate);
    // The editor is an internal child of the spin box, so it is looked up and styled only if
    // found.
    if (auto* edit = bitrate->findChild<QLineEdit*>())
        edit->setStyleSheet(QStringLiteral("QLineEdit { border: 0px; padding: 0px; background: transparent; }"));
    form->addRow(tr("Битрейт (500–20000)"), bitrate);

    auto* audio = new QCheckBox(tr("Передавать звук компьютера (кроме Quorlane)"), &dialog);
    audio->setObjectName(QStringLiteral("streamAudioEnabled"));
    audio->setChecked(streamAudio);
    form->addRow(audio);

    for (QComboBox* combo : {screen, quality, fps, encoder})
        borderlessPopup(combo);
    if (sharing) {
        // Screen and encoder are taken when a capture starts; frame rate and quality apply live.
        screen->setEnabled(false);
        encoder->setEnabled(false);
    } else {
        auto* preview = new QLabel(&dialog);
        preview->setObjectName(QStringLiteral("capturePreview"));
        preview->setAlignment(Qt::AlignCenter);
        preview->setMinimumHeight(160);
        form->addRow(preview);
        // In test mode the label stays empty and the screen is not captured.
        if (!testMode) {
            auto* refresh = new QTimer(&dialog);
            refresh->setInterval(StreamPreviewIntervalMs);
            // The selected screen is read at each tick, so a new choice appears with the next
            // refresh without further wiring.
            auto grab = [preview, screen] { preview->setPixmap(grabStreamPreview(screen->currentData().toString())); };
            connect(refresh, &QTimer::timeout, preview, grab);
            // The timer waits a full interval before its first tick, so one grab is made now to
            // avoid an empty preview.
            grab();
            refresh->start();
        }
    }

    auto* note = new QLabel(
        tr("FPS и разрешение применяются без остановки. Экран и кодек меняются перед запуском трансляции."), &dialog);
    note->setWordWrap(true);
    form->addRow(note);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);

    // No member is changed before this point, so cancelling leaves both the settings and a running
    // stream alone.
    if (dialog.exec() != QDialog::Accepted)
        return false;

    bool numeric = false;
    streamFps = fps->currentText().toInt(&numeric);
    if (!numeric)
        streamFps = 0;
    streamQuality = quality->currentIndex();
    const int kbps = bitrate->value();
    // Zero stays automatic, and other values are brought into range: 300 becomes 500, 6000 stays.
    // Clamping without the test would turn automatic into 500.
    streamBitrate = kbps == 0 ? 0 : std::clamp(kbps, 500, 20000);
    streamAudio = audio->isChecked();
    controller->setStreamAudioEnabled(streamAudio);
    controller->setStreamBitrate(streamBitrate);
    streamEncoder = encoder->currentData().toString();
    // A disabled box still reports its selection, so accepting the dialog during a stream reads
    // the locked screen and encoder as they were shown.
    streamScreen = screen->currentData().toString();
    controller->setStreamOptions(streamFps, streamQuality);
    controller->setStreamSource(streamScreen, streamEncoder);
    // The result is not checked: the choices already apply to this run, and SaveSettings shows its
    // own error in the status bar.
    SaveSettings();
    return true;
}

// Keeps the button's checked state and text in step with the stream. Each path that ends without
// one unchecks the button.
void MainWindow::startStopStream(bool start)
{
    QPushButton* button = ui->startStreamButton;
    if (start) {
        // The order matters: the dialog runs its own event loop, and the button may be disabled
        // while it is open. It is therefore tested after the dialog, not before.
        if (!configureStream() || !button->isEnabled()) {
            button->setChecked(false);
            return;
        }
        button->setText(tr("Остановить трансляцию"));
        // The next check reads localStreaming at once, so the signal must be handled before emit
        // returns. With a queued connection the flag would still be false and the button would be
        // reset.
        emit startScreenCapture(Screen_Capturer::CaptureScreen, 0);
        if (controller->localStreaming) {
            showOwnPreview();
            return;
        }
        // The controller starts nothing without a connection or while a stream runs: the button
        // must not claim a stream that does not exist.
        button->setChecked(false);
        button->setText(tr("Показать экран"));
        return;
    }
    // Stopping needs no dialog. The capture is told to end first, then the preview tab and the
    // streaming mark in the user list are cleared.
    emit stopScreenCapture();
    closeOwnPreview();
    if (userList)
        userList->Set_Streaming(controller->nickname, false);
    button->setChecked(false);
    statusBar()->showMessage(tr("Трансляция остановлена"));
    button->setText(tr("Показать экран"));
}

// Keeps a single preview tab: if one exists, it is brought to the front. ownPreview must be null
// once the tab is gone, or this would select a deleted page.
void MainWindow::showOwnPreview()
{
    if (ownPreview) {
        workspaceTabs->setCurrentWidget(ownPreview);
        return;
    }
    auto* page = new QWidget(workspaceTabs);
    page->setObjectName(QStringLiteral("ownStreamPreview"));
    ownPreview = page;
    auto* layout = new QVBoxLayout(page);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(tr("Ваш экран · локальный предпросмотр"), page);
    title->setTextFormat(Qt::PlainText);
    header->addWidget(title, 1);
    auto* settings = new QPushButton(page);
    settings->setObjectName(QStringLiteral("liveStreamSettings"));
    settings->setToolTip(tr("Настроить текущую трансляцию"));
    settings->setAccessibleName(tr("Настроить текущую трансляцию"));
    settings->setIcon(uiIcon(UiIcon::Settings, true));
    // Frame rate and quality reach the running stream; screen and encoder are locked meanwhile.
    connect(settings, &QPushButton::clicked, this, [this] { configureStream(); });
    header->addWidget(settings);
    layout->addLayout(header);

    layout->addWidget(new Stream_Display_Widget(page), 1);
    auto* statistics = new QLabel(tr("Статистика появится после начала передачи"), page);
    statistics->setObjectName(QStringLiteral("senderStreamStatistics"));
    statistics->setTextFormat(Qt::PlainText);
    statistics->setWordWrap(true);
    layout->addWidget(statistics);
    // The label is the receiver, so Qt drops the connection when the page is destroyed, and
    // reopening the tab does not pile up updates. Each report replaces the previous text and is
    // shown literally, without markup.
    connect(controller, &Pellwick_Controller::StreamStatistics, statistics, &QLabel::setText);

    // addTab returns the index of the new page, so the right tab is selected however many are
    // open.
    workspaceTabs->setCurrentIndex(workspaceTabs->addTab(page, tr("Ваш экран")));
}
