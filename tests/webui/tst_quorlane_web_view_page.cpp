// The page host with the client's own page on the real browser: the page announces itself,
// draws the frames it is handed and answers each, and what it posts is held to the host's checks.
// One view for the whole program: the engine is slow to start.
#include "platform/web_host.h"
#include "webui/quorlane_web_view.h"
#include "webui/quorlane_web_view_p.h"

#include "tests/support/event_wait.h"
#include "tests/support/web_test_main.h"

#include <QJsonArray>
#include <algorithm>
#include <QJsonDocument>
#include <QTest>

namespace {

constexpr int LoadTimeoutMs = 30000;
constexpr int TimeoutMs = 10000;

} // namespace

// Named in QuorlaneWebView as a friend: it reaches the browser and the frame records.
class TestQuorlaneWebViewPage : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QuorlaneWebView> view;
    QList<QJsonObject> actions;

    void run(const QString& script) { view->d->pane->browser()->runScript(script); }

    int readies() const
    {
        return int(std::count_if(actions.cbegin(), actions.cend(),
                                 [](const QJsonObject& a) { return a.value("action").toString() == QLatin1String("ready"); }));
    }

    // The first action named `name` from now on, after running `script` in the page.
    QJsonObject actionAfter(const QString& script, const QString& name)
    {
        const qsizetype before = actions.size();
        run(script);
        QJsonObject found;
        testsupport::waitUntil(
            [&] {
                for (qsizetype i = before; i < actions.size(); ++i)
                    if (actions.at(i).value("action").toString() == name) {
                        found = actions.at(i);
                        return true;
                    }
                return false;
            },
            TimeoutMs);
        return found;
    }

    bool framesSettled(const QString& name) const
    {
        const auto record = view->d->frames.value(name);
        return record && record->pending.isNull() && !record->buffers[0].inFlight && !record->buffers[1].inFlight;
    }

private slots:
    void initTestCase()
    {
        view = std::make_unique<QuorlaneWebView>();
        view->message = [this](const QJsonObject& action) { actions << action; };
        view->resize(640, 480);
        view->show();
        QVERIFY(testsupport::waitUntil([this] { return readies() == 1; }, LoadTimeoutMs));
        QVERIFY(view->ready());
    }

    void cleanupTestCase() { view.reset(); }

    // The page takes each frame from its socket, draws it in the stream's picture and frees the
    // buffer; the colour arrives as sent.
    void framesAreDrawnAndAnswered()
    {
        view->send({{"type", "playerMode"}, {"name", "alice"}});
        QImage first(8, 4, QImage::Format_RGB32);
        first.fill(qRgb(200, 100, 50));
        view->sendFrame("alice", first);
        QImage second(8, 4, QImage::Format_RGB32);
        second.fill(qRgb(10, 20, 30));
        view->sendFrame("alice", second);
        view->sendFrame("alice", second); // waits for a buffer, then goes
        QVERIFY(testsupport::waitUntil([this] { return framesSettled("alice"); }, TimeoutMs));
        QCOMPARE(view->d->sequenceCounter, 3u);

        const QJsonObject pixel = actionAfter(
            "(() => { const c = document.querySelector('canvas[data-name=\"alice\"]'); const t = document.createElement('canvas');"
            " t.width = c.width; t.height = c.height; const g = t.getContext('2d'); g.drawImage(c, 0, 0);"
            " const d = g.getImageData(2, 2, 1, 1).data; quorlaneHost.postMessage({ action: 'pixel', rgba: Array.from(d) }); })()",
            "pixel");
        // I420 on the way: within the rounding of the conversion and back.
        const QJsonArray rgba = pixel.value("rgba").toArray();
        QCOMPARE(rgba.size(), 4);
        for (int c = 0; c < 3; ++c)
            QVERIFY2(qAbs(rgba.at(c).toInt() - QList<int>{10, 20, 30}.at(c)) <= 3, qPrintable(QString::number(rgba.at(c).toInt())));
        // The answers were the channel's own business.
        for (const QJsonObject& action : std::as_const(actions))
            QVERIFY(action.value("action").toString() != QLatin1String("frameConsumed"));
    }

    void pageMessagesAreHeldToTheChecks()
    {
        const QJsonObject small = actionAfter(
            "quorlaneHost.postMessage({ action: 'large', text: 'a'.repeat(65537) });"
            "quorlaneHost.postMessage([{ action: 'array' }]);"
            "quorlaneHost.postMessage({ action: 'small' });",
            "small");
        QVERIFY(!small.isEmpty());
        for (const QJsonObject& action : std::as_const(actions)) {
            QVERIFY(action.value("action").toString() != QLatin1String("large"));
            QVERIFY(action.value("action").toString() != QLatin1String("array"));
        }
    }

    // Leaving is refused; a reload of the page itself is allowed, announces "ready" again and
    // starts every frame name afresh.
    void pageStaysAndAReloadStartsFramesAfresh()
    {
        QCOMPARE(actionAfter("location.href = 'https://example.com/'; quorlaneHost.postMessage({ action: 'stayed' })", "stayed")
                     .value("action")
                     .toString(),
                 QStringLiteral("stayed"));
        QVERIFY(!view->d->frames.isEmpty());
        run("location.reload()");
        QVERIFY(testsupport::waitUntil([this] { return readies() == 2; }, LoadTimeoutMs));
        QVERIFY(view->d->frames.isEmpty());
        QCOMPARE(actionAfter("quorlaneHost.postMessage({ action: 'here', at: location.href })", "here").value("at").toString(),
                 QStringLiteral("quorlane://quorlane.invalid/quorlane.html"));
    }
};

QUORLANE_WEB_TEST_MAIN(TestQuorlaneWebViewPage)
#include "tst_quorlane_web_view_page.moc"
