// The face the window shows with the system's browser layer: where the engine's helper program
// is missing no browser can be made, and the widget shell stays the window's content with none
// of the objects only the page uses. Its chat draws emoji in colour, also those the text fonts
// have (😀 ☺ ❤ ⚠), checked on a picture of the display, which is the test's own.
#include "chat/chat_view.h"
#include "platform/web_host.h"
#include "tests/ui/shell_rig.h"

#include "tests/support/private_display_main.h"
#include "tests/support/screenshots.h"

#include <QDateTime>
#include <QDir>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>

namespace {

// Where the display shows `text` (its first occurrence) in the chat's message view.
QRect shownAt(QTextBrowser* view, const QString& text)
{
    QTextCursor found = view->document()->find(text);
    if (found.isNull())
        return {};
    QTextCursor start = found;
    start.setPosition(found.selectionStart());
    QTextCursor end = found;
    end.setPosition(found.selectionEnd());
    const QRect a = view->cursorRect(start);
    const QRect b = view->cursorRect(end);
    const QRect inView(QPoint(a.left(), std::min(a.top(), b.top())), QPoint(b.left(), std::max(a.bottom(), b.bottom())));
    return QRect(view->viewport()->mapToGlobal(inView.topLeft()), inView.size());
}

} // namespace

class TestShellFace : public QObject
{
    Q_OBJECT

    QTemporaryDir folder;

private slots:
    void initTestCase()
    {
        // Where the engine looks for its helper first; the layer looks there too, once.
        QVERIFY(folder.isValid());
        qputenv("QTWEBENGINEPROCESS_PATH", folder.filePath(QStringLiteral("QtWebEngineProcess")).toLocal8Bit());
    }

    void withoutTheHelperProgramTheWidgetShellStays()
    {
        QVERIFY(!platform::webHost().available());
        testsupport::ShellRig rig;
        rig.widgetFace = false; // the system's browser layer decides
        QVERIFY(rig.start());
        QuorlaneShell& shell = *rig.shell;
        QVERIFY(!shell.webView);
        QCOMPARE(rig.window->centralWidget(), shell.shellWidget);
        QVERIFY(!rig.window->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(!shell.music && !shell.filePlayer && !shell.overlay && !shell.mediaProxy && !shell.captureSources);
        // The widget shell works as the face: a connection shows in its rooms list.
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        QVERIFY(rig.waitForMembers({QStringLiteral("ann")}));
    }

    // A message with emoji, in the chat of the shown window: each emoji's place on the display
    // holds coloured points (a text font would draw it in the text's grey).
    void chatEmojiInColour()
    {
        if (!testsupport::privateDisplay())
            QSKIP("no private display");
        testsupport::ShellRig rig;
        rig.widgetFace = false;
        QVERIFY(rig.start());
        QVERIFY(rig.connectAs(QStringLiteral("ann")));
        rig.window->resize(1100, 700);
        rig.window->move(0, 0);
        rig.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get(), 10000));
        ChatView* chat = rig.shell->displayedChat();
        QVERIFY(chat && chat->isVisible());
        const QStringList emoji{QStringLiteral("😀"), QStringLiteral("☺"), QStringLiteral("❤"), QStringLiteral("⚠"), QStringLiteral("🎉")};
        chat->insert({{"id", "1"},
                      {"nickname", "bob"},
                      {"body", QStringLiteral("всё готово ") + emoji.join(QLatin1String("  "))},
                      {"created_at", QDateTime::currentMSecsSinceEpoch()}});
        chat->render();
        QTextBrowser* view = chat->messageView;
        QVERIFY(view->isVisible());

        QImage display;
        QStringList grey;
        const bool coloured = QTest::qWaitFor([&] {
            display = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
            grey.clear();
            for (const QString& e : emoji) {
                const QRect at = shownAt(view, e);
                if (at.width() < 4 || at.height() < 4 || testsupport::colouredPixels(display, at) * 8 < at.width() * at.height())
                    grey << e;
            }
            return grey.isEmpty();
        }, 15000);
        const QString shots = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/shell_face");
        QDir().mkpath(shots);
        display.save(shots + QStringLiteral("/chat-emoji.png"));
        QVERIFY2(coloured, qPrintable(QStringLiteral("drawn without colour: ") + grey.join(QLatin1Char(' '))));
        // The text around them stays in the text font's grey.
        QCOMPARE(testsupport::colouredPixels(display, shownAt(view, QStringLiteral("готово"))), 0);
    }
};

QUORLANE_PRIVATE_DISPLAY_TEST_MAIN(TestShellFace, false)
#include "tst_shell_face.moc"
