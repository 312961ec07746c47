// Drawing of the message store, links, the context menu and avatars.

#include "chat/chat_view.h"

#include "app/json_read.h"
#include "chat/chat_client.h"
#include "chat/circular_avatar.h"
#include "chat/network_image.h"
#include "chat/youtube_hook.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QMovie>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <limits>

namespace {

// Draws the message store as one rich-text document and answers clicks and context menus on it.
// render() drops old messages, compares a text signature of the content with the last one and
// calls rebuildDocument() when they differ. The rebuild writes message ids into anchors such as
// copy:7 or filechat:7; the click and menu handlers read the id back and look the message up in
// the store again. Avatars lie outside the signature, so setAvatar() clears it to force a rebuild,
// while frames of an animated avatar are swapped into the finished document.
const QString CopyIconName = QStringLiteral("copy-icon");

// Characters drawn from the colour emoji font. The text fonts cover many emoji too (DejaVu has
// 😀 ☺ ✔ ❤ ⚠) and, chosen first, would draw them grey; what the colour font lacks falls back to
// them anyway. The same ranges as the page's emoji face.
const QRegularExpression& emojiRuns()
{
    // U+200D and U+FE0F belong to the class, so a joined emoji sequence stays one run and is not
    // split between fonts.
    static const QRegularExpression pattern(QStringLiteral(
        "[\\x{200D}\\x{203C}\\x{2049}\\x{20E3}\\x{2139}\\x{231A}-\\x{231B}\\x{2328}\\x{23CF}\\x{23E9}-\\x{23F3}"
        "\\x{23F8}-\\x{23FA}\\x{24C2}\\x{25FB}-\\x{25FE}\\x{2600}-\\x{27BF}\\x{2934}-\\x{2935}\\x{2B05}-\\x{2B07}"
        "\\x{2B1B}-\\x{2B1C}\\x{2B50}\\x{2B55}\\x{3030}\\x{303D}\\x{3297}\\x{3299}\\x{FE0F}\\x{1F000}-\\x{1FAFF}"
        "\\x{E0020}-\\x{E007F}]+"));
    return pattern;
}

// Gives every emoji run of the document the colour font.
void colourEmoji(QTextDocument* document)
{
    // Merging sets the font families alone, so colours and anchors already on the text survive.
    // Each search goes on from the end of the previous match.
    QTextCharFormat emoji;
    emoji.setFontFamilies(QStringList{QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji")});
    for (QTextCursor run = document->find(emojiRuns(), 0); !run.isNull(); run = document->find(emojiRuns(), run))
        run.mergeCharFormat(emoji);
}
// Marks the YouTube players among the view's descendants, for the audio mute.
const char* const YoutubePlayerProperty = "quorlaneYoutubePlayer";

// A sum can overflow only when both operands have the same sign, so the sign of b names the end to
// stop at: the largest value plus 1 stays the largest value.
qint64 saturatedAdd(qint64 a, qint64 b)
{
    qint64 out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return out;
}

// Here the direction is reversed: subtracting a negative b overflows upwards, a positive one
// downwards.
qint64 saturatedSubtract(qint64 a, qint64 b)
{
    qint64 out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return out;
}

QString localTime(qint64 utcMs, const QString& format)
{
    return QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC).toLocalTime().toString(format);
}

// Unpaired surrogates become U+FFFD: a regular expression reports "no match" on such text.
QString wellFormed(const QString& text)
{
    if (text.isValidUtf16())
        return text;
    QString out = text;
    // A high surrogate followed by a low one is stepped over as a pair; any other surrogate is
    // replaced in place, so the length does not change.
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            out[i] = QChar::ReplacementCharacter;
    }
    return out;
}

// Length-prefixed, so no text can run into the next field.
void appendField(QString& out, const QString& text)
{
    // The pair "ab", "" gives 2:ab0: and the pair "a", "b" gives 1:a1:b, though both join to the
    // same text.
    out += QString::number(text.size());
    out += QLatin1Char(':');
    out += text;
}

const QRegularExpression& webLinkPattern()
{
    static const QRegularExpression pattern(QStringLiteral("https?://[^\\s<>\"]+"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

QString avatarResourceName(const QString& nickname)
{
    // Hex keeps characters such as # or ? in a nickname from being read as URL syntax: "Al"
    // becomes avatar:416c. The rebuild and the animation frames must form the same name to reach
    // the same resource.
    return QStringLiteral("avatar:") + QString::fromLatin1(nickname.toUtf8().toHex());
}

} // namespace

// ---- Redraw -------------------------------------------------------------------------------

void ChatView::registerCopyIcon()
{
    // The icon is drawn once at double size, halved with smoothing and kept. Adding it to the
    // document has to be repeated, because clearing the document drops its resources.
    if (copyIcon.isNull()) {
        QPixmap pixmap(32, 32);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(QStringLiteral("#b8bdc8")), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(11, 10, 15, 18), 2, 2);
        QPainterPath back;
        back.moveTo(8, 23);
        back.lineTo(5, 23);
        back.lineTo(5, 4);
        back.lineTo(21, 4);
        back.lineTo(21, 7);
        painter.drawPath(back);
        painter.end();
        copyIcon = pixmap.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage();
    }
    messageView->document()->addResource(QTextDocument::ImageResource, QUrl(CopyIconName), copyIcon);
}

void ChatView::purgeAndExpire()
{
    // Until a server time is known nothing is purged or expired; the computer's own clock is not
    // used as a substitute.
    if (serverTime == 0 || !serverClock.isValid())
        return;
    // The stored server time is carried forward by what serverClock has counted. Both results
    // saturate, since a wrapped value would put the purge limit at the wrong end of the range.
    const qint64 now = saturatedAdd(serverTime, serverClock.elapsed());
    const qint64 oldest = saturatedSubtract(now, PurgeAgeMs);
    // Read without touching the store, which stays shared with the last redraw's copy while
    // nothing is to change.
    QList<qint64> purged;
    QList<qint64> expired;
    for (auto it = store.cbegin(); it != store.cend(); ++it) {
        // A message exactly PurgeAgeMs old stays. One that is to be purged must not reach the
        // expired list as well: store[id] below would bring it back as an empty entry.
        if (jsonIntegerOrDecimalText(it->value(QLatin1String("created_at"))) < oldest) {
            purged.append(it.key());
            continue;
        }
        const QJsonValue attachment = it->value(QLatin1String("attachment"));
        if (!attachment.isObject())
            continue;
        const QJsonObject file = attachment.toObject();
        const qint64 expiresAt = jsonIntegerOrDecimalText(file.value(QLatin1String("expires_at")));
        // An expires_at of 0 or less means no expiry. Files already marked are left out, so the
        // store is not written to again for them.
        if (expiresAt > 0 && now >= expiresAt && file.value(QLatin1String("expired")) != QJsonValue(true))
            expired.append(it.key());
    }
    for (const qint64 id : std::as_const(purged))
        store.remove(id);
    for (const qint64 id : std::as_const(expired)) {
        // QJsonObject::value() returns a copy, so the attachment is taken out, changed and put
        // back; changing the copy alone would leave the store as it was.
        QJsonObject& message = store[id];
        QJsonObject attachment = message.value(QLatin1String("attachment")).toObject();
        attachment.insert(QStringLiteral("expired"), true);
        message.insert(QStringLiteral("attachment"), attachment);
    }
}

QString ChatView::buildSignature() const
{
    // Each message becomes one line: id 7, created_at 1000, nickname bob without an alias and body
    // hi give "7 1000 3:bob3:bob2:hi". Whatever rebuildDocument() draws from the store has to be
    // represented here, or a change to it would not reach the screen.
    QString out;
    out.reserve(store.size() * 96);
    for (auto it = store.cbegin(); it != store.cend(); ++it) {
        const QJsonObject& message = it.value();
        const QString nickname = message.value(QLatin1String("nickname")).toString();
        const QJsonObject attachment = message.value(QLatin1String("attachment")).toObject();
        const QString attachmentId = attachment.value(QLatin1String("id")).toString();
        out += QString::number(it.key());
        out += QLatin1Char(' ');
        out += QString::number(jsonIntegerOrDecimalText(message.value(QLatin1String("created_at"))));
        out += QLatin1Char(' ');
        appendField(out, nickname);
        appendField(out, displayName(nickname));
        appendField(out, message.value(QLatin1String("body")).toString());
        if (!attachment.isEmpty()) {
            out += QLatin1Char('A');
            appendField(out, attachmentId);
            appendField(out, attachment.value(QLatin1String("name")).toString());
            out += QString::number(jsonIntegerOrDecimalText(attachment.value(QLatin1String("expires_at"))));
            out += attachment.value(QLatin1String("expired")).toBool() ? QLatin1Char('1') : QLatin1Char('0');
            // Only the presence of a preview counts, not its pixels: when one arrives, the digit
            // turns from 0 to 1 and the document is rebuilt with the picture.
            out += previews.contains(attachmentId) ? QLatin1Char('1') : QLatin1Char('0');
        }
        out += QLatin1Char('\n');
    }
    return out;
}

void ChatView::render()
{
    purgeAndExpire();
    emptyLabel->setVisible(store.isEmpty());
    messageView->setVisible(!store.isEmpty());

    const bool toBottom = scrollToBottom;
    rendering = true;
    // The signature is a function of the store, the aliases and which previews exist: while all
    // three are the very data it was built from, it cannot have changed.
    QStringList previewIds = previews.keys();
    std::sort(previewIds.begin(), previewIds.end());
    // An empty signature forces the check even when the data is unchanged. With an empty store the
    // new signature is empty too and nothing is rebuilt, which does not show because the view is
    // hidden.
    if (renderSignature.isEmpty() || store != signedStore || aliases != signedAliases || previewIds != signedPreviews) {
        QString signature = buildSignature();
        signedStore = store;
        signedAliases = aliases;
        signedPreviews = previewIds;
        if (signature != renderSignature) {
            renderSignature = std::move(signature);
            rebuildDocument();
        }
    }
    QScrollBar* bar = messageView->verticalScrollBar();
    if (toBottom && latest) {
        messageView->moveCursor(QTextCursor::End);
        bar->setValue(bar->maximum());
    }
    // scrollToBottom and historyPrepended are requests for one render. rebuildDocument() reads
    // them, so they may be reset only after it has run.
    scrollToBottom = false;
    rendering = false;
    historyPrepended = false;
    queuePreviews();
}

QImage ChatView::avatarPicture(const QString& nickname)
{
    // A received picture wins over a placeholder. Placeholders are kept apart from avatars, so a
    // picture set later is not hidden by one.
    const QImage picture = avatars.value(nickname);
    if (!picture.isNull())
        return picture;
    auto cached = placeholders.constFind(nickname);
    if (cached != placeholders.cend())
        return cached.value();
    QImage placeholder(32, 32, QImage::Format_ARGB32_Premultiplied);
    placeholder.fill(Qt::transparent);
    QPainter painter(&placeholder);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#565d89")));
    painter.drawEllipse(QRectF(0, 0, 32, 32));
    QFont font = painter.font();
    font.setPixelSize(11);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, nickname.left(2).toUpper());
    painter.end();
    // The cache is emptied whole when a 1025th nickname comes; dropped placeholders are drawn
    // again when asked for.
    if (placeholders.size() >= 1024)
        placeholders.clear();
    placeholders.insert(nickname, placeholder);
    return placeholder;
}

void ChatView::rebuildDocument()
{
    // Scroll position and selection are read before clear(), which resets them.
    QScrollBar* bar = messageView->verticalScrollBar();
    const int oldValue = bar->value();
    const int oldMaximum = bar->maximum();
    const QTextCursor oldCursor = messageView->textCursor();
    const bool hadSelection = oldCursor.hasSelection();
    const int oldAnchor = oldCursor.anchor();
    const int oldPosition = oldCursor.position();
    const QString oldText = hadSelection ? messageView->document()->toPlainText() : QString();
    const bool toBottom = scrollToBottom;

    QTextDocument* document = messageView->document();
    messageView->clear();
    registerCopyIcon();
    metaFormat = QTextCharFormat();
    metaFormat.setForeground(QColor(QStringLiteral("#949ba4")));
    metaFormat.setFontPointSize(9);
    nameFormat = QTextCharFormat();
    nameFormat.setForeground(QColor(QStringLiteral("#c9ceff")));
    nameFormat.setFontWeight(600);
    bodyFormat = QTextCharFormat();
    bodyFormat.setForeground(QColor(QStringLiteral("#dbdee1")));
    linkFormat = bodyFormat;
    linkFormat.setForeground(QColor(QStringLiteral("#80baff")));
    linkFormat.setUnderlineStyle(QTextCharFormat::SingleUnderline);

    QTextCursor cursor(document);
    // One edit block holds the inserts together, so the layout is brought up to date once at its
    // end and not after each piece.
    cursor.beginEditBlock();
    const QString lineBreak(QLatin1Char('\n'));
    const QString twoSpaces = QStringLiteral("  ");
    QSet<QString> registeredAvatars;
    for (auto it = store.cbegin(); it != store.cend(); ++it) {
        const QJsonObject& message = it.value();
        const QString id = QString::number(it.key());
        const QString nickname = message.value(QLatin1String("nickname")).toString();
        const QString body = wellFormed(message.value(QLatin1String("body")).toString());
        // The anchor carries the message id and not the nickname, so nothing needs escaping and
        // the handlers find the current data in the store.
        const QString user = QStringLiteral("userchat:") + id;

        const QString avatarName = avatarResourceName(nickname);
        if (!registeredAvatars.contains(avatarName)) {
            registeredAvatars.insert(avatarName);
            document->addResource(QTextDocument::ImageResource, QUrl(avatarName), avatarPicture(nickname));
        }
        QTextImageFormat avatar;
        avatar.setName(avatarName);
        avatar.setWidth(32);
        avatar.setHeight(32);
        avatar.setVerticalAlignment(QTextCharFormat::AlignMiddle);
        avatar.setAnchor(true);
        avatar.setAnchorHref(user);
        avatar.setAnchorNames({id});
        cursor.insertImage(avatar);
        cursor.insertText(twoSpaces, bodyFormat);

        QTextCharFormat name = nameFormat;
        name.setAnchor(true);
        name.setAnchorHref(user);
        cursor.insertText(wellFormed(displayName(nickname)) + twoSpaces, name);
        cursor.insertText(localTime(jsonIntegerOrDecimalText(message.value(QLatin1String("created_at"))), QStringLiteral("dd.MM HH:mm")),
                          metaFormat);
        cursor.insertText(twoSpaces, bodyFormat);

        QTextImageFormat copy;
        copy.setName(CopyIconName);
        copy.setWidth(16);
        copy.setHeight(16);
        copy.setAnchor(true);
        copy.setAnchorHref(QStringLiteral("copy:") + id);
        copy.setToolTip(QStringLiteral("Копировать сообщение"));
        cursor.insertImage(copy);
        cursor.insertText(lineBreak, bodyFormat);

        const QJsonObject attachment = message.value(QLatin1String("attachment")).toObject();
        // With an attachment the whole text becomes one link to the file, and web addresses inside
        // it are not linked separately.
        if (!attachment.isEmpty()) {
            QTextCharFormat file = linkFormat;
            file.setAnchor(true);
            file.setAnchorHref(QStringLiteral("filechat:") + id);
            file.setToolTip(QStringLiteral("Загрузить и открыть предпросмотр"));
            // An attachment posted without text is still something to click: its file name.
            cursor.insertText(body.isEmpty() ? wellFormed(attachment.value(QLatin1String("name")).toString()) : body, file);
            const bool expired = attachment.value(QLatin1String("expired")).toBool();
            const qint64 expiresAt = jsonIntegerOrDecimalText(attachment.value(QLatin1String("expires_at")));
            if (expired)
                cursor.insertText(QStringLiteral("\nСрок хранения файла на сервере истёк"), metaFormat);
            else if (expiresAt > 0)
                cursor.insertText(QStringLiteral("\nДоступен до %1").arg(localTime(expiresAt, QStringLiteral("dd.MM.yyyy HH:mm"))),
                                  metaFormat);
            const QString attachmentId = attachment.value(QLatin1String("id")).toString();
            const auto preview = previews.constFind(attachmentId);
            if (preview != previews.cend() && !preview->isNull() && !expired) {
                cursor.insertText(lineBreak, bodyFormat);
                const QString previewName = QStringLiteral("preview:") + attachmentId;
                document->addResource(QTextDocument::ImageResource, QUrl(previewName), preview.value());
                QTextImageFormat image;
                image.setName(previewName);
                image.setWidth(preview->width());
                image.setHeight(preview->height());
                image.setAnchor(true);
                image.setAnchorHref(QStringLiteral("filechat:") + id);
                cursor.insertImage(image);
            }
        } else {
            // The variable at is the end of the text already inserted. In a body of 20 characters
            // with a link from 4 to 14, characters 0 to 3 go in plain, then the link, and 14 to 19
            // follow after the loop.
            qsizetype at = 0;
            QRegularExpressionMatchIterator links = webLinkPattern().globalMatch(body);
            while (links.hasNext()) {
                const QRegularExpressionMatch link = links.next();
                if (link.capturedStart() > at)
                    cursor.insertText(body.mid(at, link.capturedStart() - at), bodyFormat);
                QTextCharFormat web = linkFormat;
                web.setAnchor(true);
                web.setAnchorHref(link.captured());
                cursor.insertText(link.captured(), web);
                at = link.capturedEnd();
            }
            if (at < body.size())
                cursor.insertText(body.mid(at), bodyFormat);
        }
        cursor.insertText(QStringLiteral("\n\n"), bodyFormat);
    }
    colourEmoji(document);
    cursor.endEditBlock();
    // The scroll range follows the finished layout.
    document->documentLayout()->documentSize();

    if (toBottom) {
        messageView->moveCursor(QTextCursor::End);
        bar->setValue(bar->maximum());
        return;
    }
    // Old positions are valid only if the old text is still an unchanged beginning, as when
    // messages were appended. After a purge or prepended history the same numbers would select
    // other text, so the selection is dropped.
    if (hadSelection && document->toPlainText().startsWith(oldText)) {
        QTextCursor selection(document);
        selection.setPosition(oldAnchor);
        selection.setPosition(oldPosition, QTextCursor::KeepAnchor);
        messageView->setTextCursor(selection);
    }
    // Prepended history pushes the visible messages down by the growth of the range: value 100
    // with the maximum going from 500 to 800 becomes 400. The bar is set last, so that restoring
    // the selection cannot move the view afterwards.
    bar->setValue(historyPrepended ? oldValue + (bar->maximum() - oldMaximum) : oldValue);
}

QString ChatView::displayName(const QString& nickname) const
{
    const QString alias = aliases.value(nickname);
    return alias.isEmpty() ? nickname : nickname + QStringLiteral(" (") + alias + QLatin1Char(')');
}

// ---- Links and the context menu ---------------------------------------------------------------

void ChatView::onAnchorClicked(const QUrl& url)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("copy")) {
        // The message may have been purged since it was drawn, so a missing id ends quietly.
        const auto it = store.constFind(url.path().toLongLong());
        if (it == store.cend())
            return;
        QApplication::clipboard()->setText(it->value(QLatin1String("body")).toString());
        statusLine->setText(QStringLiteral("Сообщение скопировано"));
    } else if (scheme == QLatin1String("filechat")) {
        requestFile(url.path().toLongLong(), true);
    } else if (scheme == QLatin1String("https") || scheme == QLatin1String("http")) {
        // The hook's functions may be unset. The player opens only when both are there and videoId
        // gives a non-empty id; otherwise the address goes to the system's handler.
        const YoutubeHook& hook = youtubeHook();
        if (!hook.videoId || !hook.createPlayer || hook.videoId(url).isEmpty())
            QDesktopServices::openUrl(url);
        else
            openYoutube(url);
    }
}

void ChatView::openYoutube(const QUrl& url)
{
    const YoutubeHook& hook = youtubeHook();
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("YouTube"));
    dialog->resize(900, 600);
    auto* layout = new QVBoxLayout(dialog);
    QWidget* player = hook.createPlayer(url, dialog);
    if (player) {
        // The property marks the player for later mute changes; the present mute state is applied
        // here, since it may have been set before this player existed.
        player->setProperty(YoutubePlayerProperty, true);
        layout->addWidget(player, 1);
        if (hook.setMuted)
            hook.setMuted(player, audioMuted);
    }
    auto* browser = new QPushButton(QStringLiteral("Открыть в браузере"), dialog);
    connect(browser, &QPushButton::clicked, dialog, [url] { QDesktopServices::openUrl(url); });
    layout->addWidget(browser);
    dialog->show();
}

void ChatView::onContextMenu(const QPoint& position)
{
    const QUrl target(messageView->anchorAt(position));
    // The caller owns the menu created here, so each branch below deletes it.
    QMenu* menu = messageView->createStandardContextMenu(position);
    const QPoint global = messageView->viewport()->mapToGlobal(position);
    const QString scheme = target.scheme();
    if (scheme == QLatin1String("filechat")) {
        const QJsonObject attachment =
            store.value(target.path().toLongLong()).value(QLatin1String("attachment")).toObject();
        const QString path = localPathOf(attachment);
        QAction* reveal = menu->addAction(QStringLiteral("Открыть в проводнике"));
        reveal->setEnabled(!path.isEmpty() && QFileInfo(path).isFile());
        connect(reveal, &QAction::triggered, this, [this, path] { revealFile(path); });
        menu->exec(global);
        delete menu;
    } else if (scheme == QLatin1String("userchat")) {
        // Senders get no standard menu: the request goes out as a signal with the nickname and the
        // screen position.
        delete menu;
        emit userContextRequested(store.value(target.path().toLongLong()).value(QLatin1String("nickname")).toString(),
                                  global);
    } else {
        menu->exec(global);
        delete menu;
    }
}

// ---- Avatars ------------------------------------------------------------------------------

void ChatView::setAvatar(const QString& nickname, const QByteArray& image)
{
    if (image.size() > MaxAvatarBytes)
        return;
    // Unchanged bytes end here, which spares a full rebuild and lets a running animation continue.
    // An empty array is ignored for an unknown nickname, but for a known one it removes the
    // picture and the placeholder returns.
    const auto known = avatarBytes.constFind(nickname);
    if ((known != avatarBytes.cend() && known.value() == image) || (known == avatarBytes.cend() && image.isEmpty()))
        return;
    avatarBytes.insert(nickname, image);
    // The old animation has to go first: its next frame would overwrite the new avatar.
    if (QPointer<QMovie> movie = avatarMovies.take(nickname))
        delete movie.data();
    avatars.remove(nickname);

    // The buffer has no parent yet: it is deleted below for a still or unreadable picture and
    // handed to the movie for a GIF, which reads from it while it plays.
    auto* buffer = new QBuffer;
    buffer->setData(image);
    buffer->open(QIODevice::ReadOnly);
    QImageReader reader;
    const bool readable = openNetworkImage(reader, buffer);
    // The size is asked for before decoding, so a picture with a side over 128 is not unpacked:
    // 128x128 passes, 129x10 does not.
    const QSize size = readable ? reader.size() : QSize();
    const QByteArray format = reader.format();
    QImage picture;
    if (readable && size.width() >= 1 && size.width() <= 128 && size.height() >= 1 && size.height() <= 128)
        picture = reader.read();
    if (picture.isNull()) {
        delete buffer;
    } else {
        avatars.insert(nickname, circularAvatar(picture, 32));
        if (format == "gif") {
            // Decoding the first frame has moved the read position, and the movie must start at
            // the first byte.
            buffer->seek(0);
            auto* movie = new QMovie(buffer, QByteArrayLiteral("gif"), this);
            buffer->setParent(movie);
            // Keeping the ratio turns 64x32 into 32x16; circularAvatar() then cuts the centre
            // square from each frame.
            movie->setScaledSize(size.scaled(32, 32, Qt::KeepAspectRatio));
            movie->setCacheMode(QMovie::CacheNone);
            avatarMovies.insert(nickname, movie);
            // Each frame replaces the resource under its old name and repaints, so animation needs
            // no rebuild and leaves the selection alone. avatars is updated too, so a rebuild in
            // between starts from the current frame.
            connect(movie, &QMovie::frameChanged, this, [this, nickname, movie] {
                const QImage frame = circularAvatar(movie->currentImage(), 32);
                avatars.insert(nickname, frame);
                messageView->document()->addResource(QTextDocument::ImageResource, QUrl(avatarResourceName(nickname)), frame);
                messageView->document()->markContentsDirty(0, messageView->document()->characterCount());
                messageView->viewport()->update();
            });
            movie->start();
        } else {
            delete buffer;
        }
    }
    // The signature does not cover avatars; without clearing it render() would find nothing
    // changed.
    renderSignature.clear();
    render();
}
