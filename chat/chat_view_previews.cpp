// Inline previews of the newest image attachments.

#include "chat/chat_view.h"

#include "chat/chat_client.h"
#include "chat/network_image.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMovie>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

namespace {

// Turns the newest image attachments in the store into small pictures for the message view,
// fetching at most one at a time over previewClient. queuePreviews drives it: a matching local
// copy goes straight to loadPreview, otherwise a download starts and previewId marks it as
// running. Both endings of a download clear previewId and queue another pass. loadPreview decodes
// and stores the picture, and animated ones keep updating through showPreviewFrame.
bool imageAttachment(const QJsonObject& attachment)
{
    static const QStringList suffixes{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                      QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("bmp")};
    const QString name = attachment.value(QLatin1String("name")).toString();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Takes the text after the last dot in lower case: "cat.old.PNG" gives "png", and a name
    // without a dot gives an empty suffix, which is not in the list.
    const QString suffix = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    const QJsonValue size = attachment.value(QLatin1String("size"));
    return suffixes.contains(suffix) && attachment.value(QLatin1String("expired")) != QJsonValue(true) &&
           size.isDouble() && size.toDouble() <= double(ChatView::MaxPreviewBytes);
}

// The local copy is the attachment itself: the right size and SHA-256.
bool matchingCopy(const QString& path, const QJsonObject& attachment)
{
    QFile file(path);
    // A missing file counts as no match, and the cheap size test spares hashing a file that cannot
    // be right.
    if (!file.open(QIODevice::ReadOnly) || file.size() != attachment.value(QLatin1String("size")).toDouble())
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return false;
    return QString::fromLatin1(hash.result().toHex()) == attachment.value(QLatin1String("sha256")).toString();
}

} // namespace

void ChatView::queuePreviews()
{
    if (!autoPreviews)
        return;

    QSet<QString> newest;
    // Walks back from the highest message id, collecting up to 24 attachment ids of any file type.
    for (auto it = store.cend(); it != store.cbegin() && newest.size() < PreviewWindow;) {
        --it;
        const QJsonObject attachment = it->value(QLatin1String("attachment")).toObject();
        if (!attachment.isEmpty())
            newest.insert(attachment.value(QLatin1String("id")).toString());
    }
    for (auto it = previews.begin(); it != previews.end();) {
        if (newest.contains(it.key())) {
            ++it;
            continue;
        }
        // The movie goes first: its next frame would put the dropped preview back through
        // showPreviewFrame.
        if (QPointer<QMovie> movie = previewMovies.take(it.key()))
            delete movie.data();
        it = previews.erase(it);
    }

    if (!previewClient->ready || previewClient->observing || !previewId.isEmpty())
        return;
    int considered = 0;
    for (auto it = store.cend(); it != store.cbegin() && considered < PreviewWindow;) {
        --it;
        const QJsonObject attachment = it->value(QLatin1String("attachment")).toObject();
        if (attachment.isEmpty() || !imageAttachment(attachment))
            continue;
        ++considered;
        const QString id = attachment.value(QLatin1String("id")).toString();
        if (previews.contains(id) || previewsTried.contains(id))
            continue;
        const QString path = localPathOf(attachment);
        if (path.isEmpty())
            continue;
        // Marked before the attempt, so an image that fails to download or decode is not picked
        // again by the next pass.
        previewsTried.insert(id);
        if (matchingCopy(path, attachment)) {
            loadPreview(id, path);
            continue;
        }
        previewId = id;
        if (!previewClient->downloadFile(attachment, path))
            previewId.clear();
        // A pass starts one download at most; onPreviewDownloaded or onPreviewFailed brings the
        // next pass.
        return;
    }
}

void ChatView::onPreviewDownloaded(const QString& path)
{
    // Frees the slot before the next pass, which starts no download while previewId is set.
    const QString id = std::exchange(previewId, QString());
    loadPreview(id, path);
    QTimer::singleShot(0, this, &ChatView::queuePreviews);
}

void ChatView::onPreviewFailed()
{
    previewId.clear();
    QTimer::singleShot(0, this, &ChatView::queuePreviews);
}

void ChatView::loadPreview(const QString& id, const QString& path)
{
    // Decoded from memory: what was checked is what gets decoded, even if the file changes.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxPreviewBytes)
        return;
    const QByteArray bytes = file.readAll();
    file.close();
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader;
    if (!openNetworkImage(reader, &buffer))
        return;
    const QSize size = reader.size();
    if (size.width() <= 0 || size.height() <= 0 || qint64(size.width()) * size.height() > MaxDecodedPixels)
        return;
    // A 1920 x 1080 image would be 391 pixels wide at height 220, so the width decides: 360 x 202.
    const QSize scaled = size.scaled(360, 220, Qt::KeepAspectRatio);
    reader.setScaledSize(scaled);
    const QImage image = reader.read();
    if (image.isNull())
        return;
    const QByteArray format = reader.format();
    const bool animated = reader.supportsAnimation();

    downloadLocations.insert(id, path);
    emit downloadLocationsChanged();
    previews.insert(id, image);
    if (animated) {
        // The movie reads its data for as long as it plays, so it gets a buffer of its own that it
        // owns; the local one ends with this method.
        auto* source = new QBuffer;
        source->setData(bytes);
        source->open(QIODevice::ReadOnly);
        auto* movie = new QMovie(source, format, this);
        source->setParent(movie);
        movie->setCacheMode(QMovie::CacheNone);
        movie->setScaledSize(scaled);
        if (QPointer<QMovie> old = previewMovies.take(id))
            delete old.data();
        previewMovies.insert(id, movie);
        connect(movie, &QMovie::frameChanged, this, [this, id, movie] { showPreviewFrame(id, movie); });
        movie->start();
    }
    renderSignature.clear();
    QTimer::singleShot(0, this, &ChatView::render);
}

void ChatView::showPreviewFrame(const QString& id, QMovie* movie)
{
    const QImage frame = movie->currentImage();
    if (frame.isNull())
        return;
    previews.insert(id, frame);
    QTextDocument* document = messageView->document();
    // Replaces the picture behind the same preview: address, so the document shows the new frame
    // without being rebuilt.
    document->addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("preview:") + id), frame);
    document->markContentsDirty(0, document->characterCount());
    messageView->viewport()->update();
}
