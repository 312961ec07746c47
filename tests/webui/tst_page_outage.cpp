// The server goes away under a real client with the page as its face, in its room on the stand-in
// server, and comes back: while the client reconnects on its own the page says so (its status,
// its chat field, its music panel and its notices), never that the member is in the room or must
// reconnect, nor that the server has no music; once it is back the room's texts return. Walked
// on the real engine on a display of its own; screenshots of the steps are saved.
#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include "tests/support/page_harness.h"
#include "tests/support/web_window_test_main.h"
#include "tests/ui/shell_rig.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace testsupport;

namespace {

const QString ChatGaveUp = QStringLiteral("Чат недоступен. Переподключитесь к серверу.");
const QString ChatAway = QStringLiteral("Чат недоступен: нет связи с сервером. Он вернётся, когда подключение восстановится.");
const QString NoMusic = QStringLiteral("Сервер не поддерживает общую музыку");
const QString MusicAway = QStringLiteral("Музыка недоступна: нет связи с сервером");
const QString Reconnecting = QStringLiteral("Переподключение…");

// Every notice and every status text the page shows, in order, as the user sees them come.
const QString Record = QStringLiteral(
    "(() => { window.__notices = []; window.__statuses = [];"
    " new MutationObserver(changes => { for (const c of changes) for (const n of c.addedNodes)"
    "   if (n.classList && n.classList.contains('notice')) window.__notices.push(n.querySelector('span').textContent); })"
    "   .observe(document.querySelector('.notices'), { childList: true });"
    " const status = () => { const s = document.querySelector('.voiceBar .meText small'); return s ? s.textContent : ''; };"
    " window.__statuses.push(status());"
    " new MutationObserver(() => { const t = status(); if (t !== window.__statuses[window.__statuses.length - 1]) window.__statuses.push(t); })"
    "   .observe(document.querySelector('.voiceBar'), { subtree: true, childList: true, characterData: true });"
    " return true; })()");

QString textOf(const char* selector)
{
    return QStringLiteral("((document.querySelector(%1) || {}).textContent || '')").arg(jsString(QString::fromLatin1(selector)));
}

} // namespace

class TestPageOutage : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ShellRig> ann;
    std::unique_ptr<PageHarness> page;

    QStringList recorded(const char* name)
    {
        QStringList texts;
        for (const QJsonValue& text : page->eval(QStringLiteral("window.%1 || []").arg(QLatin1String(name))).toArray())
            texts.append(text.toString());
        return texts;
    }
    bool screenshot(const QString& name) { return !page->screenshot(QStringLiteral("page_outage_") + name).isEmpty(); }

private slots:
    void initTestCase()
    {
        ann = std::make_unique<ShellRig>();
        ann->widgetFace = false;
        QVERIFY(ann->startStandIn());
        QVERIFY(ann->openWindow(false, {}, true));
        runsAsForAUser(*ann);
        MainWindow& window = *ann->window;
        window.quitApplication = [] {};
        QVERIFY(ann->shell->webView);
        window.setGeometry(0, 0, 1260, 720);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
        page = std::make_unique<PageHarness>();
        QVERIFY(page->attach(*ann->shell->webView));
        QVERIFY(ann->connectAs(QStringLiteral("ann")));
        QVERIFY(ann->waitForChatReady());
    }

    void outageSaysWhatIsTrue()
    {
        MainWindow& window = *ann->window;
        const QString inRoom = QStringLiteral("В комнате «%1»").arg(window.roomName);
        QVERIFY(page->waitFor(QStringLiteral("%1 === %2").arg(textOf(".voiceBar .meText small"), jsString(inRoom)), 15000));
        QTRY_VERIFY_WITH_TIMEOUT(!window.chatView->chatClient->observing && window.chatView->chatClient->ready, 15000);
        QVERIFY(page->waitFor(QStringLiteral("!document.querySelector('textarea.messageField').disabled")));
        QVERIFY(!page->eval(textOf(".music")).toString().contains(NoMusic));
        QVERIFY(page->eval(Record).toBool());

        QSignalSpy reconnecting(ann->controller, &Pellwick_Controller::Reconnecting);
        QSignalSpy chatErrors(window.chatView->chatClient, &ChatClient::error);
        ann->stopStandIn();
        // The page says so as soon as the chat connection drops, before the voice session's own
        // answer time-out runs out.
        QVERIFY(page->waitFor(QStringLiteral("%1 === %2").arg(textOf(".voiceBar .meText small"), jsString(Reconnecting)), 20000));
        // The chat session gives up its own tries, and the voice session's reconnect runs.
        QVERIFY(QTest::qWaitFor([&] {
            for (const QList<QVariant>& error : std::as_const(chatErrors))
                if (error.at(0).toString() == ChatGaveUp)
                    return reconnecting.count() >= 1;
            return false;
        }, 60000));
        QVERIFY2(page->waitFor(QStringLiteral("window.__notices.includes(%1)").arg(jsString(ChatAway)), 10000),
                 qPrintable(recorded("__notices").join(QStringLiteral(" | "))));
        QVERIFY(page->waitFor(QStringLiteral("%1 === %2").arg(textOf(".voiceBar .meText small"), jsString(Reconnecting))));
        QVERIFY(page->waitFor(QStringLiteral("%1.includes(%2)").arg(textOf(".music"), jsString(MusicAway))));
        QVERIFY(!page->eval(textOf(".music")).toString().contains(NoMusic));
        QVERIFY(page->eval(QStringLiteral("document.querySelector('textarea.messageField').placeholder")).toString().startsWith(
            QStringLiteral("Нет связи с сервером")));
        QVERIFY(screenshot(QStringLiteral("1_away")));

        QVERIFY(ann->startStandIn());
        QTRY_VERIFY_WITH_TIMEOUT(window.connected, 60000);
        QVERIFY(ann->waitForChatReady(20000));
        QTRY_VERIFY_WITH_TIMEOUT(!window.chatView->chatClient->observing && window.chatView->chatClient->ready, 20000);
        QVERIFY(page->waitFor(QStringLiteral("%1 === %2").arg(textOf(".voiceBar .meText small"), jsString(inRoom)), 15000));
        QVERIFY(page->waitFor(QStringLiteral("!%1.includes(%2)").arg(textOf(".music"), jsString(MusicAway))));
        QVERIFY(!page->eval(textOf(".music")).toString().contains(NoMusic));
        QVERIFY(screenshot(QStringLiteral("2_back")));

        // From the first word of the outage to the return, no text said the member was in the
        // room, or that the member must reconnect.
        const QStringList notices = recorded("__notices");
        const QStringList statuses = recorded("__statuses");
        qInfo("notices: %s", qPrintable(notices.join(QStringLiteral(" | "))));
        qInfo("statuses: %s", qPrintable(statuses.join(QStringLiteral(" | "))));
        QVERIFY(!notices.contains(ChatGaveUp));
        const qsizetype away = statuses.indexOf(Reconnecting);
        QVERIFY(away > 0);
        QCOMPARE(statuses.lastIndexOf(inRoom), statuses.size() - 1);
        for (qsizetype i = away; i < statuses.size() - 1; ++i)
            QVERIFY2(statuses.at(i) != inRoom, qPrintable(statuses.join(QStringLiteral(" | "))));
    }

    void pageRaisedNoError() { QCOMPARE(page->pageErrors(), QStringList()); }

    void cleanupTestCase()
    {
        page.reset();
        ann.reset();
    }
};

QUORLANE_WEB_WINDOW_TEST_MAIN(TestPageOutage)
#include "tst_page_outage.moc"
