/*
 * Checks how the chat view turns stored messages into a rich-text document, and how it answers
 * clicks and menu requests on that document. Most tests feed JSON messages in through
 * receiveHistory, then walk the resulting QTextDocument and compare image names, anchor targets
 * and raw text with what the rows expect. Clicks are made by emitting the message view's own
 * signals, so no mouse position is involved except where a menu needs one. Desktop links end in
 * one recorder shared by the whole run, and tests that count its entries clear it beforehand. The
 * YouTube hook and the file revealer are global too, so a test that installs one also takes it
 * out.
 */
#include "chat_view_fixture.h"

#include "chat/circular_avatar.h"
#include "chat/youtube_hook.h"
#include "platform/file_reveal.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/media_samples.h"

#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QImageWriter>
#include <QMenu>
#include <QMovie>
#include <QRegularExpression>

#include <limits>

namespace {

// What the message view's document holds besides text.
struct Drawn
{
    QStringList images;  // image names, in document order
    QStringList anchors; // anchor targets, in document order, one per fragment
    // Appended as whole lists, so an anchor fragment without a name adds nothing here although it
    // does add its target above.
    QStringList anchorNames;
};

// Goes block by block and fragment by fragment, which gives document order. A fragment is a run of
// characters with one format, so an anchor spanning several formats is listed once for each of
// them.
Drawn drawnIn(const QTextDocument* document)
{
    Drawn out;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            // The two tests below are independent because an image can sit inside a link; such a
            // fragment counts in both lists.
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isImageFormat())
                out.images << format.toImageFormat().name();
            if (format.isAnchor()) {
                out.anchors << format.anchorHref();
                out.anchorNames << format.anchorNames();
            }
        }
    }
    return out;
}

// The URLs handed to the desktop, by scheme.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    // Grows over the whole run, since one recorder serves all tests.
    QList<QUrl> urls;

public slots:
    // QDesktopServices calls this by its name, so it has to stay an invokable slot taking a single
    // QUrl.
    void open(const QUrl& url) { urls << url; }
};

// Encodes in memory with the image plugin named by the format. If no plugin can write that format
// the result stays empty, which avatarImages checks for before it uses the bytes.
QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return bytes;
}

// The format has no alpha channel, so transparent pixels found in an avatar made from this can
// only come from the rounding.
QImage filled(int width, int height, QColor color = Qt::red)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

} // namespace

// Works on the fixture's f, which supplies the view, a clock the test can move and a folder for
// files. The recorder is a member so that it lives as long as the URL handlers that point to it.
class TestChatViewRender : public ChatViewTest
{
    Q_OBJECT

    UrlRecorder desktop;

    ChatView& view() { return *f->view; }

    // Needed by tests that use text geometry, selections or popup menus, which call for a laid out
    // and exposed window. The QVERIFY returns from this helper only, so the caller goes on after a
    // failure here.
    void show()
    {
        view().resize(700, 500);
        view().show();
        QVERIFY(QTest::qWaitForWindowExposed(&view()));
    }

    // A position inside the first text (not image) fragment anchored to `href`.
    int anchorPosition(const QString& href)
    {
        const QTextDocument* document = view().messageView->document();
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                // A length above 1 leaves room for a position strictly inside the fragment. At its
                // edge the cursor would lie between two formats and could belong to the neighbour.
                if (format.anchorHref() == href && !format.isImageFormat() && it.fragment().length() > 1)
                    return it.fragment().position() + 1;
            }
        }
        // Reached when the target is missing, is carried by images only or has just one character
        // of text.
        return -1;
    }

    // The result is in viewport coordinates, as customContextMenuRequested expects. cursorRect
    // gives the thin caret rectangle, so one pixel right of its left edge, at half its height,
    // falls on the link's text. The view must be shown before this is called.
    QPoint anchorPoint(const QString& href)
    {
        QTextCursor cursor(view().messageView->document());
        cursor.setPosition(anchorPosition(href));
        const QRect rect = view().messageView->cursorRect(cursor);
        return QPoint(rect.left() + 1, rect.center().y());
    }

    // Emits the client's signal instead of setting a member, so the view learns the time through
    // its own connection. The value is in milliseconds since the epoch.
    void setServerTime(qint64 ms)
    {
        emit view().chatClient->serverTime(ms);
    }

private slots:
    void initTestCase()
    {
        // While these handlers are set, openUrl for one of these schemes lands in the recorder and
        // starts no outside program. The schemes beyond http and https are there so that a link
        // wrongly passed on shows up in the list.
        for (const char* scheme : {"http", "https", "file", "javascript", "userchat", "copy", "filechat"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &desktop, "open");
    }

    void cleanupTestCase()
    {
        // The handlers are process-wide and refer to a member of this object, so they are removed
        // while it still exists.
        for (const char* scheme : {"http", "https", "file", "javascript", "userchat", "copy", "filechat"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        // The YouTube test empties the hook at its end, but a failed check there returns before
        // reaching that line.
        setYoutubeHook({});
    }

    // Each row gives the server's time, the movement of the local clock after it arrives and the
    // message's own two times. The limit is 90 days of 86400000 ms, that is 7776000000 ms: an age
    // equal to it drops the message, one millisecond less keeps it.
    void purgeAndExpiry_data()
    {
        QTest::addColumn<qint64>("serverTime"); // 0: none received
        // Milliseconds added to the fixture's clock after the server time has been delivered.
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<QJsonValue>("createdAt");
        QTest::addColumn<QJsonValue>("expiresAt");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<bool>("expired");

        const qint64 t = 1700000000000;
        const qint64 day90 = 7776000000;
        // The literal rounds up to one past the largest qint64, where a direct cast from double is
        // undefined behaviour.
        const double max = 9223372036854775807.0; // 2^63 as a double
        const QJsonValue none;
        QTest::newRow("90 days old") << t << qint64(0) << QJsonValue(double(t - day90)) << none << false << false;
        QTest::newRow("1 ms younger") << t << qint64(0) << QJsonValue(double(t - day90 + 1)) << none << true << false;
        // The message of the row above, but one millisecond of local clock brings its age to
        // exactly 90 days.
        QTest::newRow("aged by the clock") << t << qint64(1) << QJsonValue(double(t - day90 + 1)) << none << false << false;
        // Without a server time neither rule applies: a message from time 0 stays, and its file,
        // due at 1, is not marked.
        QTest::newRow("no server time") << qint64(0) << qint64(99) << QJsonValue(0) << QJsonValue(1) << true << false;
        QTest::newRow("no created_at") << t << qint64(0) << none << none << false << false;
        // A numeral held as text counts as the number it spells, while the next row's text cannot
        // be read as a number and the message is dropped.
        QTest::newRow("created_at as text") << t << qint64(0) << QJsonValue(QString::number(t)) << none << true << false;
        QTest::newRow("created_at not a number") << t << qint64(0) << QJsonValue(QStringLiteral("x")) << none << false << false;
        // The deadline itself already counts as expired. With a deadline of t + 1 the file is
        // still available at t, and is expired once the clock has added 1.
        QTest::newRow("expires now") << t << qint64(0) << QJsonValue(double(t)) << QJsonValue(double(t)) << true << true;
        QTest::newRow("expires 1 ms later") << t << qint64(0) << QJsonValue(double(t)) << QJsonValue(double(t + 1)) << true << false;
        QTest::newRow("expires by the clock") << t << qint64(1) << QJsonValue(double(t)) << QJsonValue(double(t + 1)) << true << true;
        QTest::newRow("expires_at 0 never") << t << qint64(0) << QJsonValue(double(t)) << QJsonValue(0) << true << false;
        // -5 lies long before t, yet the file stays available, because zero and negative values
        // are not deadlines.
        QTest::newRow("negative expires_at never") << t << qint64(0) << QJsonValue(double(t)) << QJsonValue(-5) << true << false;
        QTest::newRow("created_at +2^63") << t << qint64(0) << QJsonValue(max) << QJsonValue(max) << true << false;
        QTest::newRow("created_at -2^63") << t << qint64(0) << QJsonValue(-max) << none << false << false;
        // Too large for qint64. The message must count as new; a value wrapped round to a negative
        // time would get it dropped.
        QTest::newRow("created_at beyond 2^63") << t << qint64(0) << QJsonValue(1e300) << none << true << false;
        // Adding 5000 to the largest qint64 would overflow, so the current time has to stay at the
        // top of the range. The age is then 0, which keeps the message, and the deadline is
        // reached, which marks the file.
        QTest::newRow("server_time 2^63 - 1, clock on")
            << std::numeric_limits<qint64>::max() << qint64(5000) << QJsonValue(max) << QJsonValue(max) << true << true;
        // The true age is 2^64 - 1 ms. Subtracted in 64 bits it would wrap to -1 and make the
        // oldest possible message look new.
        QTest::newRow("server_time 2^63 - 1, old message")
            << std::numeric_limits<qint64>::max() << qint64(5000) << QJsonValue(-max) << QJsonValue(-max) << false << false;
        QTest::newRow("server_time 1") << qint64(1) << qint64(0) << QJsonValue(-max) << none << false << false;
        // Ninety days before time 1 is a negative time, so a message at 0 is still young: its age
        // is 1 ms. Its deadline of 1 has just been reached.
        QTest::newRow("server_time 1, message at 0") << qint64(1) << qint64(0) << QJsonValue(0) << QJsonValue(1) << true << true;
    }

    // The messages go in first, then the server time, then the clock moves, and the checks follow
    // a render made after all three.
    void purgeAndExpiry()
    {
        QFETCH(qint64, serverTime);
        QFETCH(qint64, elapsed);
        QFETCH(QJsonValue, createdAt);
        QFETCH(QJsonValue, expiresAt);
        QFETCH(bool, kept);
        QFETCH(bool, expired);

        QJsonObject message = chatMessage(1);
        // Drops whatever time the helper gave, so that the row alone decides it.
        message.remove("created_at");
        if (!createdAt.isUndefined())
            message.insert("created_at", createdAt);
        if (!expiresAt.isUndefined())
            message.insert("attachment", QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                                      {"name", "a.txt"},
                                                      {"size", 3},
                                                      {"expires_at", expiresAt}});
        view().insert(message);
        // A second message that has to survive in each row, which tells a purge of one message
        // from a store emptied as a whole.
        QJsonObject control = chatMessage(2, QStringLiteral("control"));
        control.insert("created_at", 1e300); // never old
        view().insert(control);
        // Zero means no time was received, so the signal is left out altogether rather than sent
        // with 0.
        if (serverTime)
            setServerTime(serverTime);
        // Moved only after the server time came in, so the view has to add the time passed since
        // then.
        f->now += elapsed;
        view().render();
        QCOMPARE(view().store.contains(1), kept);
        QVERIFY(view().store.contains(2));
        // The view writes the flag into its stored copy of the message. A flag that was not set
        // reads as undefined, which toBool turns into false.
        if (kept && !expiresAt.isUndefined())
            QCOMPARE(view().store.value(1).value("attachment").toObject().value("expired").toBool(), expired);
        if (kept && expired)
            QVERIFY(view().messageView->document()->toPlainText().contains(QStringLiteral("Срок хранения файла на сервере истёк")));
    }

    void hostileTextShowsAsTyped_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("nickname");
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QStringList>("links");

        const QString plain = QStringLiteral("bob");
        QTest::newRow("image tag") << "<img src=file:///etc/passwd>" << plain << QString() << QStringList();
        QTest::newRow("javascript anchor") << "<a href=\"javascript:x\">click</a>" << plain << QString() << QStringList();
        QTest::newRow("script") << "<script>alert(1)</script>" << plain << QString() << QStringList();
        QTest::newRow("entity") << "&amp; &lt;b&gt; &#65;" << plain << QString() << QStringList();
        QTest::newRow("quoted link breaking out") << "\"https://a.example/\"><img src=x>" << plain << QString()
                                                  << QStringList{"https://a.example/"};
        QTest::newRow("file URL") << "file:///etc/passwd" << plain << QString() << QStringList();
        // The scheme is matched with regard to case, so this remains plain text.
        QTest::newRow("upper-case scheme") << "HTTPS://X.example" << plain << QString() << QStringList();
        // QTextDocument stores an image as this very character. Typed ones must stay text and not
        // be counted as images.
        QTest::newRow("object replacement") << "a\uFFFCb \uFFFC" << plain << QString() << QStringList();
        // The document uses U+2029 and U+2028 for its own paragraph and line ends, so the raw text
        // still holds both characters in place.
        QTest::newRow("paragraph separator") << "one\u2029two\u2028three" << plain << QString() << QStringList();
        // The closing override is no space, so it belongs to the link and appears in its target.
        QTest::newRow("bidi override") << "\u202Egnp.exe\u202C https://a.example/\u202E" << plain << QString()
                                       << QStringList{"https://a.example/\u202E"};
        // Built with arg because a NUL in a plain literal would end the string there. Here it ends
        // neither the text nor the link.
        QTest::newRow("NUL") << QStringLiteral("a%1b https://a.example/%1x").arg(QChar(0)) << plain << QString()
                             << QStringList{QStringLiteral("https://a.example/%1x").arg(QChar(0))};
        QTest::newRow("4000 bytes") << QString(1984, QChar(0x0436)) + " https://a.example/" + QString(12, 'x') << plain << QString()
                                    << QStringList{"https://a.example/xxxxxxxxxxxx"};
        QTest::newRow("punctuation stays in the link")
            << "see https://a.example/x, and http://b.example/y. <https://c.example/z> \"https://d.example\" https://e.example"
            << plain << QString()
            << QStringList{"https://a.example/x,", "http://b.example/y.", "https://c.example/z", "https://d.example", "https://e.example"};
        QTest::newRow("unicode space ends a link") << "https://a.example/x\u00A0y https://b.example\u3000z" << plain << QString()
                                                   << QStringList{"https://a.example/x", "https://b.example"};
        QTest::newRow("scheme alone") << "https:// http://" << plain << QString() << QStringList();
        // Half of a surrogate pair is not valid Unicode. The body is expected to show U+FFFD in
        // its place, and the link after it still has to be found.
        QTest::newRow("unpaired surrogate") << QString(QChar(0xD800)) + " https://a.example/" << plain << QString()
                                            << QStringList{"https://a.example/"};
        QTest::newRow("hostile nickname") << "hi" << "<img src=file:///etc/passwd>" << QString() << QStringList();
        // Unescaped, this alias would close the author's anchor and open an element of its own.
        QTest::newRow("anchor nickname") << "hi" << "<a href=\"javascript:x\">" << "</a><script>" << QStringList();
        QTest::newRow("bidi nickname and alias") << "hi" << "\u202Eevil" << "\u2066x\u202Ey" << QStringList();
        // Addresses are looked for in the body alone, so the one in this alias gives no link.
        QTest::newRow("link-like alias") << "hi" << "bob" << "https://a.example/ \"><img src=x>" << QStringList();
        QTest::newRow("NUL nickname") << "hi" << QStringLiteral("b%1ob").arg(QChar(0)) << QString() << QStringList();
    }

    void hostileTextShowsAsTyped()
    {
        QFETCH(QString, body);
        QFETCH(QString, nickname);
        QFETCH(QString, alias);
        QFETCH(QStringList, links);

        if (!alias.isEmpty())
            view().aliases.insert(nickname, alias);
        // The alias is in place before the history arrives, so the first drawing already uses it.
        view().receiveHistory(QJsonArray{chatMessage(7, body, nickname)}, false, true);
        const QTextDocument* document = view().messageView->document();
        const Drawn drawn = drawnIn(document);

        // Only our own images: the avatar and the copy icon.
        const QString avatar = QStringLiteral("avatar:") + QString::fromLatin1(nickname.toUtf8().toHex());
        // The avatar's name is the hexadecimal of the nickname's UTF-8 bytes, which keeps quotes
        // and brackets out of it: "bob" gives avatar:626f62.
        QCOMPARE(drawn.images, (QStringList{avatar, QStringLiteral("copy-icon")}));
        // Only our own anchors, and the links matched in the body.
        QCOMPARE(drawn.anchors, QStringList({"userchat:7", "userchat:7", "copy:7"}) + links);
        // The message's id is the one anchor name, so the body and names have added no jump
        // target.
        QCOMPARE(drawn.anchorNames, QStringList{"7"});

        // The text as typed, line breaks as paragraphs.
        QString shown = body;
        // Replaces each surrogate unit by itself, which suits these rows because none of them
        // holds a valid pair.
        for (QChar& c : shown) {
            if (c.isSurrogate())
                c = QChar::ReplacementCharacter;
        }
        // toPlainText would turn U+2029 into a newline and U+00A0 into a space, hiding the very
        // characters under test.
        const QString raw = document->toRawText();
        QVERIFY2(raw.contains(shown), qPrintable(raw.toUtf8().toHex()));
        QVERIFY(raw.contains(view().displayName(nickname) + QStringLiteral("  ")));
        QCOMPARE(view().displayName(nickname), alias.isEmpty() ? nickname : nickname + " (" + alias + ")");
        // Nothing was ever fetched from outside: every resource is one the view registered.
        for (const QString& name : drawn.images)
            QVERIFY(!document->resource(QTextDocument::ImageResource, QUrl(name)).isNull());
    }

    // Clicks all anchors the message drew, then targets that no message contained. The drawn ones
    // include the userchat and copy anchors, which the view must deal with itself, so only the two
    // web addresses may reach the recorder, in body order.
    void onlyWebLinksReachTheDesktop()
    {
        view().receiveHistory(QJsonArray{chatMessage(1, QStringLiteral("go https://a.example/p?q=1 or http://b.example"))}, false, true);
        const Drawn drawn = drawnIn(view().messageView->document());
        desktop.urls.clear();
        for (const QString& href : drawn.anchors)
            emit view().messageView->anchorClicked(QUrl(href));
        // "HTTPS" is a URL without a scheme, and the two targets ending in 99 name a message that
        // is not in the store.
        for (const char* other : {"javascript:alert(1)", "file:///etc/passwd", "userchat:1", "ftp://x.example/", "data:text/html,x",
                                  "HTTPS", "copy:99", "filechat:99"})
            emit view().messageView->anchorClicked(QUrl(QString::fromLatin1(other)));
        QCOMPARE(desktop.urls, (QList<QUrl>{QUrl("https://a.example/p?q=1"), QUrl("http://b.example")}));
        QVERIFY(view().findChildren<QDialog*>().isEmpty());
    }

    void copyLink()
    {
        view().receiveHistory(QJsonArray{chatMessage(3, QStringLiteral("copy <me> \u2029 please"))}, false, true);
        // Known content beforehand makes it visible that copy:4, an id not in the store, leaves
        // the clipboard alone.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        emit view().messageView->anchorClicked(QUrl("copy:4"));
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        emit view().messageView->anchorClicked(QUrl("copy:3"));
        // The stored body is copied, not the drawn text, so the brackets and the paragraph
        // separator come back unchanged.
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("copy <me> \u2029 please"));
        QCOMPARE(view().statusLine->text(), QStringLiteral("Сообщение скопировано"));
    }

    void youtubeLinksOpenThePlayer()
    {
        QList<QUrl> players;
        QList<QPair<QWidget*, bool>> mutes;
        // The three callables, in order, return the video's id or an empty string for other links,
        // build the player under a given parent, and mute it. For this link the path
        // "/dQw4w9WgXcQ" loses its slash and gives the id.
        setYoutubeHook({[](const QUrl& url) { return url.host() == QLatin1String("youtu.be") ? url.path().mid(1) : QString(); },
                        [&](const QUrl& url, QWidget* parent) {
                            players << url;
                            return new QWidget(parent);
                        },
                        [&](QWidget* player, bool muted) { mutes << qMakePair(player, muted); }});
        // Muted before a player exists, so the view has to remember the state and hand it to the
        // player once it is built.
        view().setAudioMuted(true);
        view().receiveHistory(QJsonArray{chatMessage(1, QStringLiteral("https://youtu.be/dQw4w9WgXcQ https://a.example/"))}, false, true);
        desktop.urls.clear();
        emit view().messageView->anchorClicked(QUrl("https://youtu.be/dQw4w9WgXcQ"));
        QCOMPARE(players, QList<QUrl>{QUrl("https://youtu.be/dQw4w9WgXcQ")});
        QCOMPARE(desktop.urls, QList<QUrl>());
        const QList<QDialog*> dialogs = view().findChildren<QDialog*>();
        QCOMPARE(dialogs.size(), 1);
        QDialog* dialog = dialogs.first();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("YouTube"));
        QCOMPARE(dialog->size(), QSize(900, 600));
        // Not modal, so the chat can still be used while the player is open.
        QVERIFY(dialog->isVisible() && !dialog->isModal());
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(mutes.size(), 1);
        QWidget* player = mutes.first().first;
        QCOMPARE(player->parentWidget(), dialog);
        QVERIFY(mutes.first().second);

        // A change must also reach a player that is already open: the second call carries the same
        // widget, now with false.
        view().setAudioMuted(false);
        QCOMPARE(mutes.size(), 2);
        QCOMPARE(mutes.last(), qMakePair(player, false));

        auto* browser = dialog->findChild<QPushButton*>();
        QCOMPARE(browser->text(), QStringLiteral("Открыть в браузере"));
        browser->click();
        QCOMPARE(desktop.urls, QList<QUrl>{QUrl("https://youtu.be/dQw4w9WgXcQ")});

        // Other links still go to the desktop.
        emit view().messageView->anchorClicked(QUrl("https://a.example/"));
        // One entry comes from the browser button, the other from this click.
        QCOMPARE(desktop.urls.size(), 2);
        dialog->close();
        // The hook's lambdas hold references to this test's local lists, so it must be gone before
        // they are.
        setYoutubeHook({});
    }

    // A message with a file draws its body as a single filechat link, so the address inside the
    // body gets no anchor of its own. With an empty body the file's name becomes the link text.
    // Markup in either one shows as typed.
    void attachmentBodyIsTheFileLink()
    {
        QJsonObject message = chatMessage(5, QStringLiteral("report https://a.example/ <b>"));
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        message.insert("attachment", QJsonObject{{"id", id}, {"name", "r.pdf"}, {"size", 10}, {"expires_at", 1700000000000.0}});
        QJsonObject bare = chatMessage(6, QStringLiteral(""));
        bare.insert("attachment", QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"name", "<i>a</i>.txt"}, {"size", 1}});
        view().receiveHistory(QJsonArray{message, bare}, false, true);
        const Drawn drawn = drawnIn(view().messageView->document());
        QCOMPARE(drawn.anchors, (QStringList{"userchat:5", "userchat:5", "copy:5", "filechat:5", "userchat:6", "userchat:6", "copy:6",
                                             "filechat:6"}));
        const QString text = view().messageView->document()->toPlainText();
        // Compares just the fixed start of the expiry line, not the date that follows.
        QVERIFY(text.contains(QStringLiteral("report https://a.example/ <b>\nДоступен до ")));
        QVERIFY(text.contains(QStringLiteral("<i>a</i>.txt")));
    }

    // Pairs of stores that look alike once their fields are simply joined, or that differ in
    // something the text hardly shows. The signature decides whether the document is drawn again,
    // so two that matched would leave the old messages on screen.
    void signatureTellsStoresApart_data()
    {
        QTest::addColumn<QJsonArray>("a");
        QTest::addColumn<QJsonArray>("b");
        const qint64 t = 1700000000000;
        // A body that spells out the next message of the other store.
        const QString forged = QStringLiteral("one\n\n") + QDateTime::fromMSecsSinceEpoch(t).toString("dd.MM HH:mm:ss") +
                               QStringLiteral("  eve \uFFFC\ntwo");
        // U+FFFC is what an image leaves in the document's text, so the forged body imitates the
        // second message's heading as well as its words.
        QTest::newRow("body holding a message")
            << QJsonArray{chatMessage(1, forged, "bob", t)}
            << QJsonArray{chatMessage(1, "one", "bob", t), chatMessage(2, "two", "eve", t)};
        // The line "x" belongs to the nickname in one store and to the body in the other.
        QTest::newRow("nickname holding the body")
            << QJsonArray{chatMessage(1, "b", "a \uFFFC\nx", t)} << QJsonArray{chatMessage(1, "x\nb", "a", t)};
        // If flags written as digits followed the name directly, "bob" with "10" would read the
        // same as "bob10".
        QTest::newRow("name and flags")
            << QJsonArray{chatMessage(1, "x", "bob10", t)} << QJsonArray{chatMessage(1, "x", "bob", t)};
        // The text is equal but the anchors are not, since they carry the id. A skipped redraw
        // would leave links to message 1.
        QTest::newRow("same text, other id") << QJsonArray{chatMessage(1, "x", "bob", t)} << QJsonArray{chatMessage(2, "x", "bob", t)};
        QTest::newRow("other time") << QJsonArray{chatMessage(1, "x", "bob", t)} << QJsonArray{chatMessage(1, "x", "bob", t + 60000)};
        QJsonObject withFile = chatMessage(1, "x", "bob", t);
        withFile.insert("attachment", QJsonObject{{"id", "1"}, {"name", "a"}, {"expires_at", 5}});
        QTest::newRow("attachment") << QJsonArray{chatMessage(1, "x", "bob", t)} << QJsonArray{withFile};
        // Assigning a QJsonObject gives an independent value, so replacing the attachment here
        // leaves withFile as it was.
        QJsonObject later = withFile;
        later.insert("attachment", QJsonObject{{"id", "1"}, {"name", "a"}, {"expires_at", 6}});
        QTest::newRow("expiry time") << QJsonArray{withFile} << QJsonArray{later};
    }

    // The document's revision rises with each edit, so an equal number shows that it was not
    // touched.
    void signatureTellsStoresApart()
    {
        QFETCH(QJsonArray, a);
        QFETCH(QJsonArray, b);
        view().receiveHistory(a, false, true);
        const QString first = view().renderSignature;
        const int revision = view().messageView->document()->revision();
        // The same store again: no redraw.
        view().resetHistory();
        // Neither the reset nor the same history may edit the document, or the revision compared
        // below would have moved.
        view().receiveHistory(a, false, true);
        QCOMPARE(view().renderSignature, first);
        QCOMPARE(view().messageView->document()->revision(), revision);

        view().resetHistory();
        view().receiveHistory(b, false, true);
        QVERIFY(view().renderSignature != first);
        QVERIFY(view().messageView->document()->revision() != revision);
    }

    void aliasesAndAvatarsRedrawAtOnce()
    {
        view().receiveHistory(QJsonArray{chatMessage(1, "x", "bob")}, false, true);
        int revision = view().messageView->document()->revision();
        view().render();
        QCOMPARE(view().messageView->document()->revision(), revision); // the tick alone draws nothing

        view().aliases.insert("bob", "Боб");
        // Emptied by hand so that the next render cannot take the document for up to date.
        view().renderSignature.clear();
        view().render();
        QVERIFY(view().messageView->document()->toPlainText().contains(QStringLiteral("bob (Боб)  ")));
        revision = view().messageView->document()->revision();

        const QByteArray png = encoded(filled(40, 40, Qt::blue), "png");
        view().setAvatar("bob", png);
        QVERIFY(view().messageView->document()->revision() != revision);
        revision = view().messageView->document()->revision();
        // The same bytes again must not cause a redraw.
        view().setAvatar("bob", png);
        QCOMPARE(view().messageView->document()->revision(), revision);
        // Empty bytes for a nickname without an avatar change nothing, and no entry is created for
        // it.
        view().setAvatar("nobody", QByteArray());
        QCOMPARE(view().messageView->document()->revision(), revision);
        QVERIFY(!view().avatarBytes.contains("nobody"));

        // 62, 6f and 62 are the bytes of "bob" in hexadecimal.
        const QString name = QStringLiteral("avatar:626f62");
        const QImage resource = view().messageView->document()->resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
        QCOMPARE(resource.size(), QSize(32, 32));
        // The source was opaque and blue all over, so a blue middle with a transparent corner
        // shows the circular cut.
        QCOMPARE(QColor(resource.pixel(16, 16)), QColor(Qt::blue));
        QCOMPARE(qAlpha(resource.pixel(0, 0)), 0);
    }

    // Up to 128 pixels a side is accepted, and 129 on one side alone is enough to refuse. Refused
    // bytes lead to the placeholder picture.
    void avatarImages_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QSize>("movieSize"); // empty: no animation
        QTest::newRow("PNG 128") << encoded(filled(128, 128), "png") << true << QSize();
        QTest::newRow("PNG 129") << encoded(filled(129, 128), "png") << false << QSize();
        QTest::newRow("PNG 200") << encoded(filled(200, 200), "png") << false << QSize();
        QTest::newRow("JPEG") << encoded(filled(30, 20), "jpeg") << true << QSize();
        QTest::newRow("BMP") << encoded(filled(30, 20), "bmp") << true << QSize();
        QTest::newRow("WebP") << encoded(filled(30, 20), "webp") << true << QSize();
        // Fitted into 32 x 32 with its proportions kept: 64 x 48 is halved to 32 x 24.
        QTest::newRow("GIF 64x48") << testsupport::animatedGif(64, 48, 3) << true << QSize(32, 24);
        QTest::newRow("SVG") << QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' height='10'/></svg>")
                             << false << QSize();
        QTest::newRow("TIFF") << encoded(filled(10, 10), "tiff") << false << QSize();
        // 40 bytes cover the 8-byte signature and the 25-byte header chunk, so the size can be
        // read but no pixels follow.
        QTest::newRow("truncated PNG") << encoded(filled(20, 20), "png").left(40) << false << QSize();
        // Starts with the two letters that mark a BMP file, so recognising the format is not
        // enough and decoding has to fail.
        QTest::newRow("text") << QByteArray("BM but not a bitmap at all") << false << QSize();
        // One byte more than 128 * 1024.
        QTest::newRow("over 131072 bytes") << QByteArray(131073, 'x') << false << QSize();
    }

    void avatarImages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, shown);
        QFETCH(QSize, movieSize);
        // Empty bytes mean that this Qt has no writer for the format, and the row would then prove
        // nothing.
        QVERIFY(!bytes.isEmpty());
        view().receiveHistory(QJsonArray{chatMessage(1, "x", "Жора")}, false, true);
        view().setAvatar("Жора", bytes);
        QCOMPARE(view().avatars.contains("Жора"), shown);
        // Bytes within the limit are remembered even if they cannot be shown as a picture; larger
        // ones are not kept at all.
        QCOMPARE(view().avatarBytes.contains("Жора"), bytes.size() <= ChatView::MaxAvatarBytes);
        if (shown)
            QCOMPARE(view().avatars.value("Жора").size(), QSize(32, 32));
        // A QPointer turns null when the movie is deleted, which the end of this test relies on.
        QPointer<QMovie> movie = view().avatarMovies.value("Жора");
        QCOMPARE(!movie.isNull(), movieSize.isValid());
        if (movie) {
            QCOMPARE(movie->scaledSize(), movieSize);
            QCOMPARE(movie->cacheMode(), QMovie::CacheNone);
            // Frames count from 0, so reaching 2 takes two advances, driven by the event loop that
            // qWaitFor runs.
            QVERIFY(QTest::qWaitFor([&] { return movie->currentFrameNumber() >= 2; }, 5000));
        }
        // The placeholder otherwise, under the hexadecimal of the nickname's UTF-8 bytes.
        const QString name = QStringLiteral("avatar:d096d0bed180d0b0");
        QVERIFY(drawnIn(view().messageView->document()).images.contains(name));
        const QImage picture = view().messageView->document()->resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
        QCOMPARE(picture.size(), QSize(32, 32));
        if (!shown)
            QCOMPARE(QColor(picture.pixel(4, 16)).name(), QStringLiteral("#565d89"));

        // A later animation replaces the earlier one.
        view().setAvatar("Жора", encoded(filled(10, 10), "png"));
        // Checked without returning to the event loop, so the old movie has to be deleted within
        // setAvatar itself.
        QVERIFY(movie.isNull());
        QVERIFY(view().avatarMovies.isEmpty());
    }

    // The source is 60 x 20, red with a blue square in the middle, so the colour tells which part
    // was taken.
    void circularAvatarTakesTheMiddleSquare()
    {
        QImage wide(60, 20, QImage::Format_RGB32);
        wide.fill(Qt::red);
        // Columns 20 to 39 are the centred 20 x 20 square.
        for (int y = 0; y < 20; ++y)
            for (int x = 20; x < 40; ++x)
                wide.setPixel(x, y, qRgb(0, 0, 255));
        const QImage round = circularAvatar(wide, 32);
        QCOMPARE(round.size(), QSize(32, 32));
        QCOMPARE(round.format(), QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(QColor(round.pixel(16, 16)), QColor(Qt::blue));
        // Near the left edge of the circle. If the full width were squeezed in, x = 3 would come
        // from about column 5 of the source, which is red.
        QCOMPARE(QColor(round.pixel(3, 16)), QColor(Qt::blue));
        QCOMPARE(qAlpha(round.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(round.pixel(31, 31)), 0);
        // A null picture still gives one of the requested size, fully transparent.
        const QImage empty = circularAvatar(QImage(), 32);
        QCOMPARE(empty.size(), QSize(32, 32));
        QCOMPARE(qAlpha(empty.pixel(16, 16)), 0);
    }

    void selectionSurvivesAppendedMessages()
    {
        show();
        view().receiveHistory(QJsonArray{chatMessage(1, "first words"), chatMessage(2, "second words")}, false, true);
        const QString text = view().messageView->document()->toPlainText();
        QTextCursor selection(view().messageView->document());
        // Plain text has one character for each document position, images included, so an index in
        // it can serve as a cursor position.
        selection.setPosition(text.indexOf("first"));
        selection.setPosition(text.indexOf("first") + 5, QTextCursor::KeepAnchor);
        view().messageView->setTextCursor(selection);
        view().receiveMessage(chatMessage(3, "third"));
        QCOMPARE(view().messageView->textCursor().selectedText(), QStringLiteral("first"));

        // An earlier message changed: the old range means something else now.
        view().receiveHistory(QJsonArray{chatMessage(1, "changed words")}, false, true);
        QVERIFY(!view().messageView->textCursor().hasSelection());
    }

    void authorMenuAndFileMenu()
    {
        platform::FakeFileRevealer revealer;
        platform::setFileRevealer(&revealer);
        show();
        QJsonObject message = chatMessage(4, QStringLiteral("file"), QStringLiteral("carol"));
        const QJsonObject attachment{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"name", "n.txt"}, {"size", 1}};
        message.insert("attachment", attachment);
        view().receiveHistory(QJsonArray{chatMessage(3, QStringLiteral("text"), QStringLiteral("dave")), message}, false, true);

        QList<QPair<QString, QPoint>> requested;
        QObject scope; // the view outlives the test
        connect(&view(), &ChatView::userContextRequested, &scope,
                [&](const QString& nickname, const QPoint& at) { requested << qMakePair(nickname, at); });
        const QPoint author = anchorPoint("userchat:4");
        emit view().messageView->customContextMenuRequested(author);
        QCOMPARE(requested.size(), 1);
        QCOMPARE(requested.first().first, QStringLiteral("carol"));
        // The menu request arrives in viewport coordinates, while the signal passes on a position
        // on the screen.
        QCOMPARE(requested.first().second, view().messageView->viewport()->mapToGlobal(author));
        // For an author the view only emits the signal and opens no menu itself.
        QVERIFY(!QApplication::activePopupWidget());

        // The file's menu entry: disabled while no file is there, reveals it once it is.
        const auto fileMenu = [&](bool trigger) {
            bool enabled = false;
            bool found = false;
            QObject menuScope; // a menu that never opens leaves the timer to a later event loop
            // The menu blocks in its own event loop until it closes, so the timer is queued before
            // the request is made. It fires while the menu is open, looks at the entry and closes
            // the menu, after which the emit returns.
            QTimer::singleShot(0, &menuScope, [&] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu)
                    return;
                for (QAction* action : menu->actions()) {
                    if (action->text() == QStringLiteral("Открыть в проводнике")) {
                        found = true;
                        enabled = action->isEnabled();
                        if (trigger && enabled)
                            action->trigger();
                    }
                }
                menu->close();
            });
            emit view().messageView->customContextMenuRequested(anchorPoint("filechat:4"));
            return qMakePair(found, enabled);
        };
        // A trigger is asked for, but the entry is disabled and nothing is revealed; the later
        // check for exactly one revealed path relies on this.
        QCOMPARE(fileMenu(true), qMakePair(true, false));
        const QString path = view().attachmentPath(attachment);
        // Puts a file where the view expects the download, which is what enables the entry.
        QVERIFY(f->folder.writeFile("downloads/" + QFileInfo(path).fileName(), "x"));
        QCOMPARE(fileMenu(true), qMakePair(true, true));
        QCOMPARE(revealer.revealed, QStringList{path});

        // A remembered location wins over the default path; a failing reveal says so.
        const QString elsewhere = f->folder.filePath("elsewhere.txt");
        QVERIFY(f->folder.writeFile("elsewhere.txt", "y"));
        // Keyed by the attachment's id, not by the message's.
        view().downloadLocations.insert(attachment.value("id").toString(), elsewhere);
        revealer.result = false;
        QCOMPARE(fileMenu(true), qMakePair(true, true));
        QCOMPARE(revealer.revealed.last(), elsewhere);
        QCOMPARE(view().statusLine->text(), QStringLiteral("Не удалось открыть расположение файла"));
        // The global pointer refers to a local object, so it is cleared before that object goes
        // away.
        platform::setFileRevealer(nullptr);

        // A plain spot gets the standard menu only.
        QTimer::singleShot(0, this, [] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
                menu->close();
        });
        // The top right corner holds neither an author nor a file link. The timer above closes the
        // menu that opens there.
        emit view().messageView->customContextMenuRequested(QPoint(view().messageView->viewport()->width() - 2, 2));
        QCOMPARE(requested.size(), 1);
    }
};

// The moc output has to be included after it because this source file itself declares classes with
// Q_OBJECT.
QUORLANE_GUI_TEST_MAIN(TestChatViewRender)
#include "tst_chat_view_render.moc"
