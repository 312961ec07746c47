// Uploads, downloads, the chat transfer state and the file viewer.

#include "chat/chat_view.h"

#include "app/app_folders.h"
#include "chat/attachment_path.h"
#include "chat/chat_client.h"
#include "chat/network_image.h"
#include "chat/video_frame_image.h"
#include "chat/youtube_hook.h"
#include "platform/file_reveal.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QDateTime>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMediaPlayer>
#include <QMetaMethod>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>

#include <limits>

namespace {

// Sends files and pasted images to the room, fetches attachments to disk and opens them. Uploads
// go one at a time through uploadQueue: sendFiles checks and appends, sendNextFile hands the head
// to chatClient, and onTransferFinished schedules the next. Uploads and downloads share one
// transferState object, which beginTransfer replaces and the later handlers edit before emitting
// transferStateChanged. lastUploadPath and lastDownloadId remember what retryFile repeats, and
// starting one kind clears the other.
const QString NotConnected = QStringLiteral("Для отправки файлов подключитесь к каналу");
const QString TooManyFiles = QStringLiteral("Можно добавить не больше 20 файлов за раз");
const QString TooLargeToView = QStringLiteral("Изображение слишком велико для предпросмотра");

bool oneOf(const QString& suffix, std::initializer_list<const char*> list)
{
    for (const char* item : list)
        if (suffix == QLatin1String(item))
            return true;
    return false;
}

bool pagePlayerMedia(const QString& suffix)
{
    return oneOf(suffix, {"mp4", "mkv", "webm", "mov", "avi", "mp3", "ogg", "wav", "flac", "m4a"});
}

bool viewerImage(const QString& suffix)
{
    return oneOf(suffix, {"png", "jpg", "jpeg", "webp", "gif", "bmp"});
}

bool viewerMedia(const QString& suffix)
{
    return oneOf(suffix, {"mp4", "mkv", "webm", "mov", "mp3", "ogg", "wav"});
}

} // namespace

// ---- The transfer state -------------------------------------------------------------------

bool ChatView::transferInProgress() const
{
    // An absent status reads as an empty string, so this is false before the first transfer. Other
    // words, such as "complete" or "failed", count as over and let requestFile, retryFile and
    // hideTransfer go ahead.
    const QString status = transferState.value(QLatin1String("status")).toString();
    return status == QLatin1String("preparing") || status == QLatin1String("transferring") ||
           status == QLatin1String("confirming");
}

void ChatView::setTransferStatus(const QString& status)
{
    transferState.insert(QStringLiteral("status"), status);
    emit transferStateChanged();
}

// Replaces the whole object rather than editing it, so an error text from the previous transfer
// does not carry over. Uploads start as "preparing" and downloads as "transferring"; both count as
// in progress, so the caller must move the status on when the start fails.
void ChatView::beginTransfer(const QString& name, const QString& direction, qint64 size)
{
    transferState = QJsonObject{{QStringLiteral("visible"), true},
                                {QStringLiteral("name"), name},
                                {QStringLiteral("direction"), direction},
                                {QStringLiteral("status"), direction == QLatin1String("upload") ? QStringLiteral("preparing")
                                                                                                : QStringLiteral("transferring")},
                                {QStringLiteral("done"), 0},
                                {QStringLiteral("total"), size}};
    emit transferStateChanged();
}

void ChatView::onTransferPhase(const QString& phase)
{
    setTransferStatus(phase);
}

void ChatView::onTransferProgress(qlonglong done, qlonglong total)
{
    cancelFileButton->show();
    // Done is rounded down and total up, so a 10-byte file shows a total of (10 + 1023) / 1024 = 1
    // KiB instead of 0.
    statusLine->setText(QStringLiteral("Файл: %1 / %2 КиБ").arg(done / 1024).arg((total + 1023) / 1024));
}

void ChatView::onTransferFinished(bool success)
{
    cancelFileButton->hide();
    statusLine->setText(success ? QStringLiteral("Файл передан") : QStringLiteral("Передача файла отменена"));
    if (uploading) {
        // Must be false before the queued sendNextFile runs, since that method returns while an
        // upload is marked as running.
        uploading = false;
        // A failed or cancelled upload takes the files waiting behind it along; the queued call
        // then finds an empty queue and returns.
        if (!success)
            uploadQueue.clear();
        QTimer::singleShot(0, this, &ChatView::sendNextFile);
    }
}

// Adds the reason to a transfer that has already ended badly, so the status must be "cancelled" or
// "failed" before the message arrives. An error during "transferring" or after "complete" leaves
// the state alone.
void ChatView::onTransferError(const QString& message)
{
    const QString status = transferState.value(QLatin1String("status")).toString();
    if (status != QLatin1String("cancelled") && status != QLatin1String("failed"))
        return;
    transferState.insert(QStringLiteral("status"), QStringLiteral("failed"));
    transferState.insert(QStringLiteral("error"), message);
    emit transferStateChanged();
}

// Only the path is given, so the attachment is found by computing the path for each stored message
// until one matches. If the message has left the store meanwhile, no location is recorded, but the
// file still opens when asked for.
void ChatView::onFileDownloaded(const QString& path)
{
    for (const QJsonObject& message : std::as_const(store)) {
        const QJsonObject attachment = message.value(QLatin1String("attachment")).toObject();
        if (attachment.isEmpty() || attachmentPath(attachment) != path)
            continue;
        downloadLocations.insert(attachment.value(QLatin1String("id")).toString(), path);
        emit downloadLocationsChanged();
        break;
    }
    if (openAfterDownload)
        openDownloaded(path);
}

// ---- Uploads ------------------------------------------------------------------------------

void ChatView::sendFiles(const QStringList& paths)
{
    if (!chatClient->ready || chatClient->observing) {
        emit chatClient->error(NotConnected);
        return;
    }
    if (paths.isEmpty())
        return;
    // The file now uploading has already left the queue and is not counted. With 15 waiting, 5
    // more fit (20), while 6 more make 21 and the whole list is refused.
    if (uploadQueue.size() + paths.size() > MaxQueuedUploads) {
        emit chatClient->error(TooManyFiles);
        return;
    }
    // Every path is checked before the queue is touched, so one folder, missing file or empty file
    // rejects the list as a whole.
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (!info.isFile() || info.size() < 1) {
            emit chatClient->error(QStringLiteral("Файлы должны быть доступны и не быть пустыми. Папки не поддерживаются."));
            return;
        }
    }
    uploadQueue.append(paths);
    sendNextFile();
}

void ChatView::sendNextFile()
{
    if (uploading || uploadQueue.isEmpty())
        return;
    const QString path = uploadQueue.takeFirst();
    uploading = true;
    // Remembered for retryFile, and also what keeps a pasted screenshot on disk in
    // cleanClipboardFiles while it is being sent.
    lastUploadPath = path;
    lastDownloadId = 0;
    const QFileInfo info(path);
    beginTransfer(info.fileName(), QStringLiteral("upload"), info.size());
    // On a refusal uploading is reset so that later files can start, and the rest of the queue is
    // dropped. retryFile can still repeat this one file.
    if (!chatClient->sendFile(path)) {
        uploading = false;
        uploadQueue.clear();
        setTransferStatus(QStringLiteral("failed"));
    }
}

// Returns true when the data held local files or an image, even if sending them was refused with
// an error, and false otherwise. Local file URLs win over image data; other URLs are ignored.
bool ChatView::pasteFiles(const QMimeData* data)
{
    if (!data)
        return false;
    QStringList paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    if (!paths.isEmpty()) {
        sendFiles(paths);
        return true;
    }
    if (!data->hasImage())
        return false;
    if (!chatClient->ready || chatClient->observing) {
        emit chatClient->error(NotConnected);
        return true;
    }
    if (uploadQueue.size() >= MaxQueuedUploads) {
        emit chatClient->error(TooManyFiles);
        return true;
    }
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull()) {
        emit chatClient->error(QStringLiteral("Не удалось прочитать изображение из буфера обмена"));
        return true;
    }
    cleanClipboardFiles();
    if (!clipboardDir)
        clipboardDir = std::make_unique<QTemporaryDir>(AppFolders::folder(AppFolders::Kind::Scratch) + QStringLiteral("/clipboard-XXXXXX"));
    // The eight random characters keep apart two images pasted within the same second.
    const QString name = QStringLiteral("Screenshot-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                         QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8) + QStringLiteral(".png");
    const QString path = clipboardDir->isValid() ? clipboardDir->filePath(name) : QString();
    if (path.isEmpty() || !image.save(path, "PNG")) {
        emit chatClient->error(QStringLiteral("Не удалось подготовить изображение для отправки"));
        return true;
    }
    clipboardFiles.insert(path);
    sendFiles({path});
    // The new image is now either lastUploadPath or waiting in the queue, and both keep it; if
    // sendFiles refused it, it is deleted here. An older screenshot that lastUploadPath has just
    // let go of is removed too.
    cleanClipboardFiles();
    return true;
}

void ChatView::cleanClipboardFiles()
{
    for (auto it = clipboardFiles.begin(); it != clipboardFiles.end();) {
        // The last uploaded file stays even after it is done, because retryFile may send it again.
        if (*it == lastUploadPath || uploadQueue.contains(*it)) {
            ++it;
            continue;
        }
        QFile::remove(*it);
        it = clipboardFiles.erase(it);
    }
}

// ---- Downloads ----------------------------------------------------------------------------

QString ChatView::attachmentPath(const QJsonObject& attachment) const
{
    return ::attachmentPath(attachment, downloadsDir);
}

// A recorded location wins over the one computed from the current downloadsDir. The result can be
// empty, which queuePreviews checks for.
QString ChatView::localPathOf(const QJsonObject& attachment) const
{
    const auto known = downloadLocations.constFind(attachment.value(QLatin1String("id")).toString());
    return known != downloadLocations.cend() ? known.value() : attachmentPath(attachment);
}

void ChatView::requestFile(qint64 messageId, bool open)
{
    const auto message = store.constFind(messageId);
    if (message == store.cend())
        return;
    const QJsonObject attachment = message->value(QLatin1String("attachment")).toObject();
    const QString id = attachment.value(QLatin1String("id")).toString();
    if (!isUuidText(id))
        return;
    // Has to come before beginTransfer, which would overwrite the state of the running transfer.
    if (transferInProgress()) {
        emit chatClient->error(QStringLiteral("Дождитесь завершения текущей передачи"));
        return;
    }
    QString path = downloadLocations.value(id);
    AttachmentPathProblem problem = AttachmentPathProblem::None;
    if (path.isEmpty())
        path = ::attachmentPath(attachment, downloadsDir, &problem);
    if (path.isEmpty() && problem != AttachmentPathProblem::FolderUnavailable)
        return; // a name no file may be saved under: nothing to do
    openAfterDownload = open;
    // Clearing the upload path makes retryFile choose this download, because it looks at
    // lastUploadPath first.
    lastUploadPath.clear();
    lastDownloadId = messageId;
    const qint64 size = attachment.value(QLatin1String("size")).toInteger(0);
    beginTransfer(attachment.value(QLatin1String("name")).toString(), QStringLiteral("download"), size);
    if (path.isEmpty()) {
        // The folder is the user's to fix; saying so beats a click that does nothing.
        const QString text = QStringLiteral("Не удалось создать папку загрузок: %1").arg(downloadsDir);
        transferState.insert(QStringLiteral("status"), QStringLiteral("failed"));
        transferState.insert(QStringLiteral("error"), text);
        emit transferStateChanged();
        statusLine->setText(text);
        return;
    }
    if (QFileInfo::exists(path)) {
        setTransferStatus(QStringLiteral("complete"));
        if (open)
            openDownloaded(path);
        return;
    }
    if (!chatClient->downloadFile(attachment, path)) {
        transferState.insert(QStringLiteral("status"), QStringLiteral("failed"));
        transferState.insert(QStringLiteral("error"), QStringLiteral("Файл недоступен. Проверьте подключение и срок хранения."));
        emit transferStateChanged();
    }
}

void ChatView::cancelFile()
{
    // Emptied before the cancel, so that the finish of the cancelled upload finds nothing more to
    // start.
    uploadQueue.clear();
    chatClient->cancelTransfer();
}

void ChatView::retryFile()
{
    if (transferInProgress())
        return;
    // At most one of the two is set, as each kind of start clears the other. An upload goes
    // through sendFiles again, so its connection, queue and file checks are repeated.
    if (!lastUploadPath.isEmpty())
        sendFiles({lastUploadPath});
    else if (lastDownloadId != 0)
        requestFile(lastDownloadId, openAfterDownload);
}

void ChatView::hideTransfer()
{
    if (transferInProgress())
        return;
    transferState.insert(QStringLiteral("visible"), false);
    emit transferStateChanged();
}

void ChatView::dropTransfer()
{
    // The session that carried the transfer is gone: a running one cannot go on, and the bar
    // of one from before would only stand over the next session's chat.
    if (!transferState.value(QLatin1String("visible")).toBool(false))
        return;
    // A running status is ended first, or transferInProgress would stay true and requestFile would
    // refuse later downloads.
    if (transferInProgress())
        transferState.insert(QStringLiteral("status"), QStringLiteral("failed"));
    transferState.insert(QStringLiteral("visible"), false);
    emit transferStateChanged();
}

void ChatView::setDownloadLocations(const QJsonObject& locations)
{
    for (auto it = locations.begin(); it != locations.end(); ++it)
        downloadLocations.insert(it.key(), it.value().toString());
}

void ChatView::revealFile(const QString& path)
{
    if (!QFileInfo(path).isFile() || !platform::fileRevealer().reveal(path))
        statusLine->setText(QStringLiteral("Не удалось открыть расположение файла"));
}

// ---- Opening and the viewer ---------------------------------------------------------------

void ChatView::openDownloaded(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    // Media goes out through mediaRequested only if something is connected to it; otherwise the Qt
    // viewer is tried. That one leaves out avi, flac and m4a, for which only the saved path is
    // then shown.
    if (pagePlayerMedia(suffix) && isSignalConnected(QMetaMethod::fromSignal(&ChatView::mediaRequested))) {
        emit mediaRequested(path);
        return;
    }
    if (viewerImage(suffix))
        showImageViewer(path);
    else if (viewerMedia(suffix))
        showMediaViewer(path);
    else
        statusLine->setText(QStringLiteral("Файл сохранён: %1").arg(path));
}

// Hands the picture label back through the reference and leaves the dialog unshown. Closing
// deletes it with its children, so a caller that gives up before showing it must delete it itself.
static QDialog* makeViewer(QWidget* parent, const QString& path, QLabel*& label)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("chatViewer"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QFileInfo(path).fileName());
    dialog->resize(800, 540);
    auto* layout = new QVBoxLayout(dialog);
    label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("chatViewerPicture"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label, 1);
    return dialog;
}

void ChatView::showImageViewer(const QString& path)
{
    QLabel* label = nullptr;
    QDialog* dialog = makeViewer(this, path, label);
    QFile file(path);
    QImageReader reader;
    QImage image;
    if (file.open(QIODevice::ReadOnly) && openNetworkImage(reader, &file)) {
        const QSize size = reader.size();
        // The size is checked before the pixels are decoded: 4000 x 3000 is 12,000,000 and passes,
        // 5000 x 4000 is 20,000,000 and does not. The product is taken in 64 bits because it could
        // overflow an int.
        if (size.width() > 0 && size.height() > 0 && qint64(size.width()) * size.height() <= MaxDecodedPixels) {
            // Keeps the proportions inside 1000 x 700, so 4000 x 3000 becomes 933 x 700.
            reader.setScaledSize(size.scaled(1000, 700, Qt::KeepAspectRatio));
            image = reader.read();
        }
    }
    if (image.isNull()) {
        delete dialog;
        statusLine->setText(TooLargeToView);
        return;
    }
    label->setPixmap(QPixmap::fromImage(image));
    dialog->show();
}

void ChatView::showMediaViewer(const QString& path)
{
    QLabel* label = nullptr;
    QDialog* dialog = makeViewer(this, path, label);
    // Player, output and sink belong to the dialog, so closing it ends playback. The same parent
    // chain lets setAudioMuted find the output with findChildren.
    auto* player = new QMediaPlayer(dialog);
    auto* audio = new QAudioOutput(dialog);
    auto* sink = new QVideoSink(dialog);
    audio->setMuted(audioMuted);
    player->setAudioOutput(audio);
    player->setVideoOutput(sink);

    auto* row = new QHBoxLayout;
    auto* playPause = new QPushButton(QStringLiteral("Пуск / пауза"), dialog);
    auto* position = new QSlider(Qt::Horizontal, dialog);
    auto* volume = new QSlider(Qt::Horizontal, dialog);
    volume->setRange(0, 100);
    volume->setValue(100);
    volume->setToolTip(QStringLiteral("Громкость видео"));
    row->addWidget(playPause, 0);
    row->addWidget(position, 1);
    row->addWidget(volume, 0);
    static_cast<QVBoxLayout*>(dialog->layout())->addLayout(row);

    connect(sink, &QVideoSink::videoFrameChanged, label, [label](const QVideoFrame& frame) {
        const QImage image = videoFrameImage(frame);
        if (image.isNull())
            return;
        label->setPixmap(QPixmap::fromImage(image.scaled(label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    });
    connect(playPause, &QPushButton::clicked, player, [player] {
        if (player->playbackState() == QMediaPlayer::PlayingState)
            player->pause();
        else
            player->play();
    });
    connect(player, &QMediaPlayer::durationChanged, position, [position](qint64 duration) {
        // QSlider counts in int, so the milliseconds are clamped to 0..INT_MAX, about 24.8 days.
        position->setRange(0, int(qBound(qint64(0), duration, qint64(std::numeric_limits<int>::max()))));
    });
    connect(player, &QMediaPlayer::positionChanged, position, [position](qint64 ms) {
        if (!position->isSliderDown())
            position->setValue(int(qBound(qint64(0), ms, qint64(std::numeric_limits<int>::max()))));
    });
    // sliderMoved comes only from dragging, so the setValue above does not make the player seek.
    connect(position, &QSlider::sliderMoved, player, [player](int ms) { player->setPosition(ms); });
    connect(volume, &QSlider::valueChanged, audio, [audio](int value) { audio->setVolume(float(value) / 100.0f); });
    connect(player, &QMediaPlayer::errorOccurred, label, [label, player] { label->setText(player->errorString()); });
    player->setSource(QUrl::fromLocalFile(path));
    dialog->show();
}

void ChatView::setAudioMuted(bool muted)
{
    // Kept for viewers opened later, which read it when they create their output.
    audioMuted = muted;
    for (QAudioOutput* output : findChildren<QAudioOutput*>())
        output->setMuted(muted);
    const YoutubeHook& hook = youtubeHook();
    if (!hook.setMuted)
        return;
    for (QWidget* widget : findChildren<QWidget*>()) {
        if (widget->property("quorlaneYoutubePlayer").toBool())
            hook.setMuted(widget, muted);
    }
}
