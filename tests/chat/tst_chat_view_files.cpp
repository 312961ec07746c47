/*
 * Drives a real chat view against a fake server and checks what a user would see of file
 * transfers: the state object, the status line, the cancel button and the files on disk. Helpers
 * create source files or posted messages, a test hands them to the view, and idle() runs the event
 * loop until uploads, queue and transfer have settled. Every state change is kept by the fixture
 * and turned into a short text by line(), so a test can compare the whole course of a transfer.
 * Retry depends on what the last upload or download left in the view, so the order of steps inside
 * a test matters.
 */
#include "chat_view_fixture.h"

#include "tests/support/gui_test_main.h"

#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QMimeData>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// Both texts are compared whole with the view's state and status line, so a change of wording in
// the view has to be repeated here.
const QString Unavailable = QStringLiteral("Файл недоступен. Проверьте подключение и срок хранения.");
const QString TransferFailed =
    QStringLiteral("Не удалось передать файл: истёк срок хранения, нет доступа или произошла ошибка записи/целостности");

// Repeatable content: each byte is 7 above the one before, wrapping at 256, so 'a' gives 97, 104,
// 111. As 7 is odd, the pattern repeats only after 256 bytes, and a lost or swapped piece is
// likely to show up in a comparison.
QByteArray bytesOf(qsizetype size, char seed)
{
    // The buffer starts uninitialized; the loop has to write every byte of it.
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(seed + i * 7);
    return out;
}

// One line per change of the transfer state: "name status done/total[ error]".
QString line(const QJsonObject& state)
{
    QString out = QStringLiteral("%1 %2 %3/%4")
                      .arg(state.value("name").toString(), state.value("status").toString())
                      .arg(state.value("done").toInteger())
                      .arg(state.value("total").toInteger());
    // The error is added when the key is present, even with an empty text, which would then show
    // as a trailing space.
    if (state.contains("error"))
        out += QLatin1Char(' ') + state.value("error").toString();
    // A state without a "visible" value also reads as hidden, so the expected texts without that
    // word also prove the flag is set.
    if (!state.value("visible").toBool())
        out += QStringLiteral(" hidden");
    return out;
}

} // namespace

// QTest runs the private slots as tests; the methods above that section are helpers and have to
// stay out of it.
class TestChatViewFiles : public ChatViewTest
{
    Q_OBJECT

    QStringList progressTexts; // the status line after every progress report

    ChatView& view() { return *f->view; }

    // The view already exists here, and Qt calls slots in the order they were connected. The
    // lambdas therefore read the status line after slots the view connected earlier have updated
    // it.
    void prepare() override
    {
        connect(view().chatClient, &ChatClient::transferProgress, this, [this] { progressTexts << view().statusLine->text(); });
        connect(view().chatClient, &ChatClient::transferFinished, this, [this] { progressTexts << view().statusLine->text(); });
    }

    // Repeated states are kept, not merged: two equal neighbours mean the view reported twice.
    QStringList states() const
    {
        QStringList out;
        for (const QJsonObject& state : f->transferStates)
            out << line(state);
        return out;
    }

    // Writes the file under "up/" and returns its full path. A second call with the same name
    // replaces the content, so files queued together need different names if their bytes matter.
    QString file(const QString& name, qsizetype size, char seed = 'a')
    {
        f->folder.writeFile(QStringLiteral("up/") + name, bytesOf(size, seed));
        return f->folder.filePath(QStringLiteral("up/") + name);
    }

    // Runs the event loop until nothing is active, or returns false after 20 seconds. The flag and
    // the queue cover the gap between two uploads, when the status may already say "complete"; the
    // status covers a download, which shows as "transferring". A view that has started nothing
    // counts as idle too, so callers check the outcome separately.
    bool idle()
    {
        return testsupport::waitUntil([&] {
            const QString status = view().transferState.value("status").toString();
            return !view().uploading && view().uploadQueue.isEmpty() && status != "preparing" && status != "transferring" &&
                   status != "confirming";
        }, 20000);
    }

    // A stored message carrying a file of the server's store.
    qint64 postFile(const QString& name, const QByteArray& data, qint64 expiresAt = 0)
    {
        const QJsonObject attachment = f->server.addFile(name, data, expiresAt);
        const QJsonObject message = f->server.postMessage(QStringLiteral("lobby"), QStringLiteral("bob"), name, true, attachment);
        // The id travels as a decimal string in JSON, while the store is keyed by number.
        const qint64 id = message.value("id").toString().toLongLong();
        // requestFile() finds the attachment through the stored message, so the message has to
        // reach the client before the id is of use to a test.
        testsupport::waitUntil([&] { return view().store.contains(id); });
        return id;
    }

    // Gives an empty string when the message or its attachment is absent, so a comparison fails
    // instead of crashing.
    QString uploadedName(int message)
    {
        return view().store.value(message).value("attachment").toObject().value("name").toString();
    }

private slots:
    void threeQueuedFiles()
    {
        QVERIFY(f->openSession());
        const QStringList paths{file("a.txt", 1000), file("b.bin", 17000, 'b'), file("c.txt", 1, 'c')};
        view().sendFiles(paths);
        // The first file leaves the queue inside sendFiles() itself, before any event is handled,
        // which is why only two of the three are still waiting.
        QVERIFY(view().uploading);
        QCOMPARE(view().uploadQueue.size(), 2);
        QVERIFY(idle());
        // Each file: started, its size known, hashed, its opening acknowledged, its chunks, confirmed.
        QCOMPARE(states(), (QStringList{
                               "a.txt preparing 0/1000", "a.txt preparing 0/1000", "a.txt transferring 0/1000",
                               "a.txt transferring 0/1000", "a.txt transferring 1000/1000", "a.txt confirming 1000/1000",
                               "a.txt complete 1000/1000",
                               "b.bin preparing 0/17000", "b.bin preparing 0/17000", "b.bin transferring 0/17000",
                               "b.bin transferring 0/17000", "b.bin transferring 16384/17000", "b.bin transferring 17000/17000",
                               "b.bin confirming 17000/17000", "b.bin complete 17000/17000",
                               "c.txt preparing 0/1", "c.txt preparing 0/1", "c.txt transferring 0/1", "c.txt transferring 0/1",
                               "c.txt transferring 1/1", "c.txt confirming 1/1", "c.txt complete 1/1",
                           }));
        // Done is rounded down to KiB and the total up: 17000 / 1024 is 16.6, shown as 16 of 17,
        // and a finished 1000 bytes still shows 0 of 1. Each file has one line per "transferring"
        // state above and one for its end; preparing and confirming add none.
        QCOMPARE(progressTexts, (QStringList{"Файл: 0 / 1 КиБ", "Файл: 0 / 1 КиБ", "Файл: 0 / 1 КиБ", "Файл передан",
                                             "Файл: 0 / 17 КиБ", "Файл: 0 / 17 КиБ", "Файл: 16 / 17 КиБ", "Файл: 16 / 17 КиБ",
                                             "Файл передан",
                                             "Файл: 0 / 1 КиБ", "Файл: 0 / 1 КиБ", "Файл: 0 / 1 КиБ", "Файл передан"}));
        // isHidden() looks at the button's own flag. isVisible() would be false in any case while
        // the window has not been shown.
        QVERIFY(view().cancelFileButton->isHidden());
        QCOMPARE(f->transferStates.last().value("direction").toString(), QStringLiteral("upload"));
        // The server posted each file as a message.
        QVERIFY(testsupport::waitUntil([&] { return view().store.size() == 3; }));
        // Ids 1 to 3 follow the order of posting, so the joined names also prove that the queue
        // kept its order.
        QCOMPARE(uploadedName(1) + uploadedName(2) + uploadedName(3), QStringLiteral("a.txtb.binc.txt"));
        QCOMPARE(view().lastUploadPath, paths.last());
        QCOMPARE(view().lastDownloadId, 0);
    }

    void progressLineRounds()
    {
        // The signal is emitted by hand, so no session or file is needed: 1000 of 1025 bytes gives
        // 0 down and 2 up.
        emit view().chatClient->transferProgress(1000, 1025);
        QCOMPARE(view().statusLine->text(), QStringLiteral("Файл: 0 / 2 КиБ"));
        QVERIFY(!view().cancelFileButton->isHidden());
        // A total of zero must still give a proper line.
        emit view().chatClient->transferProgress(0, 0);
        QCOMPARE(view().statusLine->text(), QStringLiteral("Файл: 0 / 0 КиБ"));
    }

    void failureDropsTheRestRetryAndHide()
    {
        QVERIFY(f->openSession());
        int finishes = 0;
        testsupport::FakeChatServer::Behaviour second;
        // The lambda keeps a reference to the local counter, so this behaviour must not be used
        // after the test function ends; it is removed before the retry.
        second.rewrite = [&](const QJsonObject& reply, const QJsonObject&) {
            QJsonObject out = reply;
            // Only the second confirmation is turned into a failure: f1 completes, f2 fails after
            // all its bytes were sent.
            if (++finishes == 2)
                out.insert("ok", false);
            return out;
        };
        f->server.behaviours.insert("file_finish", second);
        QStringList paths;
        for (int i = 1; i <= 5; ++i)
            paths << file(QStringLiteral("f%1.txt").arg(i), 10 * i, char('0' + i));
        view().sendFiles(paths);
        QVERIFY(idle());
        // f1 and f2 were begun; f3 to f5 were dropped without a request to the server.
        QCOMPARE(f->server.countOf("file_begin"), 2);
        QVERIFY(view().uploadQueue.isEmpty());
        // The failure passes through "cancelled" before it ends as "failed", and the count stays
        // at 20/20 because the bytes had gone out.
        QCOMPARE(states().mid(states().size() - 2),
                 (QStringList{"f2.txt cancelled 20/20", "f2.txt failed 20/20 " + TransferFailed}));
        QCOMPARE(view().statusLine->text(), TransferFailed);
        QVERIFY(f->statusTexts.contains(TransferFailed));

        // Retry sends the failed file again, alone.
        f->server.behaviours.remove("file_finish");
        view().retryFile();
        QVERIFY(view().uploading);
        view().retryFile(); // in progress: nothing
        // Hiding is ignored while a transfer runs, so its progress and its cancel button cannot be
        // lost from sight.
        view().hideTransfer();
        QVERIFY(view().transferState.value("visible").toBool());
        QVERIFY(idle());
        // Two begins before and one now: the second retryFile() call started nothing, and the
        // dropped files were not sent again.
        QCOMPARE(f->server.countOf("file_begin"), 3);
        QCOMPARE(line(view().transferState), QStringLiteral("f2.txt complete 20/20"));
        // Once the transfer has ended, hiding changes just the visible flag; name, status and
        // counts remain.
        view().hideTransfer();
        QCOMPARE(line(view().transferState), QStringLiteral("f2.txt complete 20/20 hidden"));
        QCOMPARE(f->transferStates.size(), states().size());
    }

    void queueRefusals()
    {
        const QString good = file("good.txt", 5);
        // Without a session the whole call is refused with a message and nothing is queued.
        view().sendFiles({good});
        QCOMPARE(f->statusTexts, QStringList{"Для отправки файлов подключитесь к каналу"});
        QVERIFY(f->openSession());
        f->statusTexts.clear();

        QStringList many;
        // The same path 21 times: repeated paths are counted one by one, not merged.
        for (int i = 0; i < 21; ++i)
            many << good;
        view().sendFiles(many);
        // One unusable entry refuses the whole batch, even with good files on both sides of it.
        view().sendFiles({good, f->folder.filePath("up"), good});
        f->folder.writeFile("up/empty.txt", QByteArray());
        view().sendFiles({good, f->folder.filePath("up/empty.txt")});
        view().sendFiles({f->folder.filePath("up/missing.txt")});
        // An empty list is silent: five calls, four messages.
        view().sendFiles({});
        QCOMPARE(f->statusTexts, (QStringList{"Можно добавить не больше 20 файлов за раз",
                                              "Файлы должны быть доступны и не быть пустыми. Папки не поддерживаются.",
                                              "Файлы должны быть доступны и не быть пустыми. Папки не поддерживаются.",
                                              "Файлы должны быть доступны и не быть пустыми. Папки не поддерживаются."}));
        QVERIFY(!view().uploading);
        QVERIFY(f->transferStates.isEmpty());

        // 20 queued (one running, 19 waiting) plus one more is refused; a download has to wait.
        f->server.behaviours["file_begin"].silent = true;
        // mid(1) leaves exactly 20 paths, the largest batch accepted. As the server does not
        // answer the opening, the first one stays active and the others keep waiting.
        view().sendFiles(many.mid(1));
        QVERIFY(view().uploading);
        QCOMPARE(view().uploadQueue.size(), 19);
        view().sendFiles({good, good});
        QCOMPARE(f->statusTexts.last(), QStringLiteral("Можно добавить не больше 20 файлов за раз"));
        // A refused batch is not cut to fit: neither of the two files was added.
        QCOMPARE(view().uploadQueue.size(), 19);
        const qint64 id = postFile("later.txt", "x");
        // Preparation has to be over before the state is copied; otherwise a late change from it
        // would break the comparison below.
        QVERIFY(testsupport::waitUntil([&] { return view().transferState.value("status") == "transferring"; }));
        const QJsonObject before = view().transferState;
        view().requestFile(id, true);
        QCOMPARE(f->statusTexts.last(), QStringLiteral("Дождитесь завершения текущей передачи"));
        // The refused download leaves the running upload's state as it was and speaks through the
        // status text alone.
        QCOMPARE(view().transferState, before);

        // Cancelling drops the queue; an unrelated error afterwards turns the state to failed.
        view().cancelFile();
        QVERIFY(view().uploadQueue.isEmpty());
        QCOMPARE(line(view().transferState), QStringLiteral("good.txt cancelled 0/5"));
        QCOMPARE(view().statusLine->text(), QStringLiteral("Передача файла отменена"));
        view().chatClient->sendMessage(QString(), 0);
        QCOMPARE(line(view().transferState),
                 QStringLiteral("good.txt failed 0/5 Нужны соединение и непустой текст до 4000 байт; очередь — до 20 сообщений"));
        // One more turn lets work already posted run, so the check also covers an upload that
        // would start late.
        QCoreApplication::processEvents();
        QVERIFY(!view().uploading);
    }

    void downloadsAndOpening()
    {
        QVERIFY(f->openSession());
        QSignalSpy learnt(&view(), &ChatView::downloadLocationsChanged);
        const QByteArray data = bytesOf(40000, 'd');
        const qint64 id = postFile("song.flac", data);
        view().requestFile(id, true);
        // The state is set inside requestFile(), before any answer; the total comes from the
        // attachment.
        QCOMPARE(line(view().transferState), QStringLiteral("song.flac transferring 0/40000"));
        QCOMPARE(view().transferState.value("direction").toString(), QStringLiteral("download"));
        QVERIFY(idle());
        const QJsonObject attachment = view().store.value(id).value("attachment").toObject();
        const QString path = view().attachmentPath(attachment);
        QCOMPARE(line(view().transferState), QStringLiteral("song.flac complete 40000/40000"));
        QCOMPARE(f->folder.readFile("downloads/" + QFileInfo(path).fileName()), data);
        // The view remembers the path under the attachment's id, not the message's, and announces
        // the new entry once.
        QCOMPARE(view().downloadLocations.value(attachment.value("id").toString()), path);
        QCOMPARE(learnt.size(), 1);
        // FLAC in the widget interface: only reported.
        QCOMPARE(view().statusLine->text(), QStringLiteral("Файл сохранён: %1").arg(path));
        QCOMPARE(view().lastDownloadId, id);

        // The local copy is used as it is, without asking the server.
        const int gets = f->server.countOf("file_get");
        // Clearing here leaves just the two states of the repeated request for the comparison.
        f->transferStates.clear();
        view().requestFile(id, true);
        // Nothing is transferred, so done stays at 0 although the status is "complete". Both
        // states appear within the call, without waiting.
        QCOMPARE(states(), (QStringList{"song.flac transferring 0/40000", "song.flac complete 0/40000"}));
        QCOMPARE(f->server.countOf("file_get"), gets);

        // Media for the page's player, when a player listens.
        QStringList played;
        // Declared after the list, so it is destroyed first and the connection ends before the
        // list is gone.
        QObject scope; // the view outlives the test
        connect(&view(), &ChatView::mediaRequested, &scope, [&](const QString& p) { played << p; });
        // The upper-case extension checks that media is recognized whatever the case of its name.
        const qint64 clip = postFile("CLIP.MP4", bytesOf(100, 'm'));
        view().requestFile(clip, true);
        QVERIFY(idle());
        QCOMPARE(played, QStringList{view().attachmentPath(view().store.value(clip).value("attachment").toObject())});
        // With a listener connected, the FLAC that was only reported before now goes to the
        // player, straight from its local copy.
        view().requestFile(id, true);
        QCOMPARE(played.size(), 2);
        // The second argument asks for the file to be opened; with false it is fetched or found,
        // but not played.
        view().requestFile(id, false);
        QCOMPARE(played.size(), 2);

        // Other folders than the default learn nothing new.
        const qint64 elsewhere = postFile("e.txt", "e");
        const QString there = f->folder.filePath("there.txt");
        // A path entered beforehand decides where the download is written, instead of the default
        // folder.
        view().downloadLocations.insert(view().store.value(elsewhere).value("attachment").toObject().value("id").toString(), there);
        // Counted just before the request, so earlier downloads do not affect the comparison.
        const int before = learnt.size();
        view().requestFile(elsewhere, false);
        QVERIFY(idle());
        QCOMPARE(f->folder.readFile("there.txt"), QByteArray("e"));
        QCOMPARE(learnt.size(), before);
    }

    void downloadsThatCannotStart_data()
    {
        // QTest runs the test once per row; the situation string picks the branches that build the
        // obstacle.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error"); // empty: silent, the state untouched
        QTest::newRow("expired") << "expired" << Unavailable;
        QTest::newRow("not connected") << "closed" << Unavailable;
        // The %1 is filled in by the test, because the folder's path is known only at run time.
        QTest::newRow("folder not creatable") << "no folder" << "Не удалось создать папку загрузок: %1";
        QTest::newRow("read-only folder") << "read-only" << Unavailable;
        QTest::newRow("colon in the name") << "colon" << QString();
        QTest::newRow("backslash in the name") << "backslash" << QString();
        QTest::newRow("id not a UUID") << "bad id" << QString();
        QTest::newRow("not stored") << "missing" << QString();
    }

    void downloadsThatCannotStart()
    {
        QFETCH(QString, situation);
        QFETCH(QString, error);
        QVERIFY(f->openSession());
        const QString name = situation == "colon" ? "a:b.txt" : situation == "backslash" ? "a\\b.txt" : "x.txt";
        QJsonObject attachment = f->server.addFile(name, "xyz", situation == "expired" ? 1 : 0);
        if (situation == "expired")
            attachment.insert("expired", true);
        // The addition breaks the UUID form and, used as part of a path, would lead out of its
        // folder.
        if (situation == "bad id")
            attachment.insert("id", attachment.value("id").toString() + "/../../x");
        // Inserted straight into the view, so the altered name, id and expired flag arrive exactly
        // as built here.
        view().insert(QJsonObject{{"id", "77"}, {"nickname", "bob"}, {"body", name}, {"attachment", attachment}});

        QTemporaryDir readOnly;
        if (situation == "closed")
            view().chatClient->close();
        // The parent is an ordinary file, so no folder can be created beneath it, whatever rights
        // the user has.
        if (situation == "no folder") {
            f->folder.writeFile("plain-file", "x");
            view().downloadsDir = f->folder.filePath("plain-file/downloads");
            error = error.arg(view().downloadsDir);
        }
        if (situation == "read-only") {
            // The superuser writes into any folder of a disk; nobody creates files in /proc.
            if (geteuid() == 0) {
                view().downloadsDir = QStringLiteral("/proc");
            } else {
                view().downloadsDir = readOnly.path();
                // The owner may list and enter the folder but not create files in it.
                QFile::setPermissions(readOnly.path(), QFile::ReadOwner | QFile::ExeOwner);
            }
        }
        view().requestFile(situation == "missing" ? 78 : 77, true);
        // For these rows the request leaves no trace: no state, and no id that a retry could pick
        // up.
        if (error.isEmpty()) {
            QVERIFY(f->transferStates.isEmpty());
            QCOMPARE(view().lastDownloadId, 0);
            return;
        }
        QCOMPARE(line(view().transferState), "x.txt failed 0/3 " + error);
        QCOMPARE(f->transferStates.size(), 2);
        // The id is kept although the download failed; retryFile() below relies on it.
        QCOMPARE(view().lastDownloadId, 77);
        // Every one of these failures is found on the client's side, before the server is asked.
        QCOMPARE(f->server.countOf("file_get"), 0);
        if (situation == "no folder")
            QCOMPARE(view().statusLine->text(), error);
        // Write access is given back before the temporary folder is removed at the end of the
        // test.
        QFile::setPermissions(readOnly.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // Once the cause is gone, retry fetches it.
        if (situation == "no folder" || situation == "read-only") {
            // The retry uses the folder set at that moment, not the one from the failed attempt.
            view().downloadsDir = f->folder.filePath("downloads");
            view().retryFile();
            QVERIFY(idle());
            QCOMPARE(line(view().transferState), QStringLiteral("x.txt complete 3/3"));
        }
    }

    void pastedScreenshotLifecycle()
    {
        QVERIFY(f->openSession());
        QImage screenshot(40, 30, QImage::Format_RGB32);
        // One colour everywhere and a lossless PNG: a single pixel is enough to compare the saved
        // image below.
        screenshot.fill(Qt::green);
        QMimeData data;
        data.setImageData(screenshot);

        // The first upload fails: the file stays for a retry.
        f->server.behaviours["file_finish"].refuse = true;
        QVERIFY(view().pasteFiles(&data));
        QCOMPARE(view().clipboardFiles.size(), 1);
        const QString path = *view().clipboardFiles.begin();
        const QString folder = QFileInfo(path).absolutePath();
        QVERIFY(QFileInfo(folder).fileName().startsWith("clipboard-"));
        // The folder lies directly beside the application's binary.
        QCOMPARE(QFileInfo(folder).absolutePath(), QFileInfo(QCoreApplication::applicationDirPath()).absoluteFilePath());
        // The name holds eight digits, six digits and eight hexadecimal digits, for example
        // Screenshot-20240102-030405-0a1b2c3d.png.
        QVERIFY2(QRegularExpression("^Screenshot-\\d{8}-\\d{6}-[0-9a-f]{8}\\.png$").match(QFileInfo(path).fileName()).hasMatch(),
                 qPrintable(path));
        QCOMPARE(QImage(path).pixel(0, 0), screenshot.pixel(0, 0));
        QVERIFY(idle());
        QCOMPARE(view().transferState.value("status").toString(), QStringLiteral("failed"));
        // A removal put off to the next turn would happen here, so the check that follows proves
        // the file is really kept after a failure.
        QCoreApplication::processEvents();
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(view().lastUploadPath, path);

        // The retry succeeds; the file goes on the next turn and a retry does nothing more.
        f->server.behaviours.remove("file_finish");
        view().retryFile();
        QVERIFY(idle());
        QCOMPARE(view().transferState.value("status").toString(), QStringLiteral("complete"));
        // The path is cleared at once on success, while the file is removed a turn later; a retry
        // in between has nothing to send. An ordinary upload keeps its path, as the three-file
        // test shows.
        QVERIFY(view().lastUploadPath.isEmpty());
        QVERIFY(testsupport::waitUntil([&] { return !QFileInfo::exists(path); }));
        QVERIFY(view().clipboardFiles.isEmpty());
        const int begins = f->server.countOf("file_begin");
        view().retryFile();
        QCOMPARE(f->server.countOf("file_begin"), begins);
        // Two begins in all: the failed upload and its retry.
        QCOMPARE(f->server.countOf("file_begin"), 2);

        // The folder goes with the panel.
        QVERIFY(QFileInfo::exists(folder));
        // Destroys the view, so view() must not be used from here on.
        f->view.reset();
        QVERIFY(!QFileInfo::exists(folder));
    }

    void pasteRouting()
    {
        QMimeData text;
        text.setText(QStringLiteral("just text"));
        // False means the paste was not taken and is left to the input field; true means it was
        // handled, even if that ended in an error message.
        QVERIFY(!view().pasteFiles(&text));
        QVERIFY(!view().pasteFiles(nullptr));

        QMimeData image;
        image.setImageData(QImage(4, 4, QImage::Format_RGB32));
        QVERIFY(view().pasteFiles(&image)); // handled, though not connected
        QCOMPARE(f->statusTexts, QStringList{"Для отправки файлов подключитесь к каналу"});

        QVERIFY(f->openSession());
        QMimeData broken;
        // The data claims an image but holds a null one: it is taken and reported, not passed on
        // as text.
        broken.setImageData(QImage());
        QVERIFY(view().pasteFiles(&broken));
        QCOMPARE(f->statusTexts.last(), QStringLiteral("Не удалось прочитать изображение из буфера обмена"));
        QMimeData web;
        // A web address alone is no file to send, so the paste is left to the input field.
        web.setUrls({QUrl("https://a.example/x.png")});
        QVERIFY(!view().pasteFiles(&web));

        // Local files win over an image in the same paste.
        QMimeData files;
        // The web address is skipped and the local file beside it is sent, so a mixed list is not
        // refused.
        files.setUrls({QUrl("https://a.example/x.png"), QUrl::fromLocalFile(file("p.txt", 3))});
        files.setImageData(QImage(4, 4, QImage::Format_RGB32));
        QVERIFY(view().pasteFiles(&files));
        QVERIFY(idle());
        QCOMPARE(line(view().transferState), QStringLiteral("p.txt complete 3/3"));
        // No screenshot was saved, so the image in the same paste was really ignored.
        QVERIFY(view().clipboardFiles.isEmpty());

        // The Paste key: an image is taken from the input field, text is pasted into it.
        view().show();
        // Focus and key events need a window that is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&view()));
        view().inputEdit->setFocus();
        QApplication::clipboard()->setText(QStringLiteral("typed"));
        QTest::keySequence(view().inputEdit, QKeySequence::Paste);
        QCOMPARE(view().inputEdit->text(), QStringLiteral("typed"));
        QApplication::clipboard()->setImage(QImage(6, 6, QImage::Format_RGB32));
        QTest::keySequence(view().inputEdit, QKeySequence::Paste);
        // The image was taken as an upload, and the field's text is unchanged.
        QCOMPARE(view().inputEdit->text(), QStringLiteral("typed"));
        QVERIFY(idle());
        // The prefix is 11 characters long; the rest of the name varies from run to run.
        QCOMPARE(view().transferState.value("name").toString().left(11), QStringLiteral("Screenshot-"));
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its moc output has to be included below,
// after the class.
QUORLANE_GUI_TEST_MAIN(TestChatViewFiles)
#include "tst_chat_view_files.moc"
