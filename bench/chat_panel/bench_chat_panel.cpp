// The chat panel's store and drawing: an older page taken into a full store, a full redraw of
// 200 messages with its layout next to a bare text-cursor loop inserting the same fragments,
// formats and images, the once-a-second tick when nothing changed, and a page with its redraw
// near the newest message and a thousand pages deep in a history of 100 000 messages. The
// history is made up on demand from the message ids; nothing is stored.

#include "app/logger.h"
#include "chat/chat_client.h"
#include "chat/chat_view.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QPainter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

#include <benchmark/benchmark.h>

namespace {

constexpr qint64 HistorySize = 100000;
constexpr qint64 PageSize = 50;
constexpr qint64 ServerTime = 1700000000000;

// Message `id` of the synthetic history: ten authors, bodies of varying length, some with links.
QJsonObject historyMessage(qint64 id)
{
    QString body = QStringLiteral("Сообщение %1: ").arg(id);
    body += QString(int(20 + id % 180), QChar(u'ж' + char16_t(id % 5)));
    if (id % 4 == 0)
        body += QStringLiteral(" https://example.org/page/%1?x=%2 и дальше").arg(id).arg(id * 7);
    return {{"id", QString::number(id)},
            {"nickname", QStringLiteral("user_%1").arg(id % 10)},
            {"body", body},
            {"created_at", double(ServerTime - (HistorySize - id) * 1000)}};
}

// The page before `beforeId`, as the server would send it.
QJsonArray pageBefore(qint64 beforeId)
{
    QJsonArray rows;
    for (qint64 id = qMax<qint64>(1, beforeId - PageSize); id < beforeId; ++id)
        rows.append(historyMessage(id));
    return rows;
}

// A store of 200 messages ending at `newest`.
QMap<qint64, QJsonObject> storeEndingAt(qint64 newest)
{
    QMap<qint64, QJsonObject> store;
    for (qint64 id = newest - ChatView::MaxStored + 1; id <= newest; ++id)
        store.insert(id, historyMessage(id));
    return store;
}

std::unique_ptr<ChatView> makeView()
{
    auto view = std::make_unique<ChatView>();
    view->resize(800, 600);
    emit view->chatClient->serverTime(ServerTime);
    view->scrollToBottom = false;
    return view;
}

void BM_OlderPageIntoFullStore(benchmark::State& state)
{
    auto view = makeView();
    const QMap<qint64, QJsonObject> full = storeEndingAt(HistorySize);
    const QJsonArray page = pageBefore(full.firstKey());
    for (auto _ : state) {
        state.PauseTiming();
        view->store = full;
        view->store.detach();
        state.ResumeTiming();
        // What a page does to the store, without the redraw that follows it.
        for (const QJsonValue& row : page)
            view->insert(row.toObject());
        view->trimHistory(false);
        benchmark::DoNotOptimize(view->store.size());
    }
}

void BM_FullRedraw(benchmark::State& state)
{
    auto view = makeView();
    view->store = storeEndingAt(HistorySize);
    for (auto _ : state) {
        view->renderSignature.clear();
        view->render();
        benchmark::DoNotOptimize(view->messageView->document()->characterCount());
    }
}

// The same fragments, formats and images through a bare cursor, laid out the same way.
void BM_BareCursorLoop(benchmark::State& state)
{
    QTextBrowser browser;
    browser.resize(800, 600);
    const QMap<qint64, QJsonObject> store = storeEndingAt(HistorySize);
    QImage avatar(32, 32, QImage::Format_ARGB32_Premultiplied);
    avatar.fill(Qt::transparent);
    QImage copy(16, 16, QImage::Format_ARGB32_Premultiplied);
    copy.fill(Qt::gray);
    static const QRegularExpression links(QStringLiteral("https?://[^\\s<>\"]+"), QRegularExpression::UseUnicodePropertiesOption);
    QTextCharFormat body;
    body.setForeground(QColor(QStringLiteral("#dbdee1")));
    QTextCharFormat name = body;
    name.setFontWeight(600);
    QTextCharFormat meta;
    meta.setFontPointSize(9);
    QTextCharFormat link = body;
    link.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    for (auto _ : state) {
        browser.clear();
        QTextDocument* document = browser.document();
        document->addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("copy-icon")), copy);
        QTextCursor cursor(document);
        cursor.beginEditBlock();
        for (auto it = store.cbegin(); it != store.cend(); ++it) {
            const QString id = QString::number(it.key());
            const QString nickname = it->value("nickname").toString();
            const QString text = it->value("body").toString();
            const QString avatarName = QStringLiteral("avatar:") + QString::fromLatin1(nickname.toUtf8().toHex());
            document->addResource(QTextDocument::ImageResource, QUrl(avatarName), avatar);
            QTextImageFormat picture;
            picture.setName(avatarName);
            picture.setWidth(32);
            picture.setHeight(32);
            picture.setAnchor(true);
            picture.setAnchorHref(QStringLiteral("userchat:") + id);
            picture.setAnchorNames({id});
            cursor.insertImage(picture);
            cursor.insertText(QStringLiteral("  "), body);
            QTextCharFormat named = name;
            named.setAnchor(true);
            named.setAnchorHref(QStringLiteral("userchat:") + id);
            cursor.insertText(nickname + QStringLiteral("  "), named);
            cursor.insertText(QDateTime::fromMSecsSinceEpoch(qint64(it->value("created_at").toDouble())).toString("dd.MM HH:mm"), meta);
            cursor.insertText(QStringLiteral("  "), body);
            QTextImageFormat icon;
            icon.setName(QStringLiteral("copy-icon"));
            icon.setWidth(16);
            icon.setHeight(16);
            icon.setAnchor(true);
            icon.setAnchorHref(QStringLiteral("copy:") + id);
            cursor.insertImage(icon);
            cursor.insertText(QStringLiteral("\n"), body);
            qsizetype at = 0;
            for (auto match = links.globalMatch(text); match.hasNext();) {
                const QRegularExpressionMatch m = match.next();
                cursor.insertText(text.mid(at, m.capturedStart() - at), body);
                QTextCharFormat web = link;
                web.setAnchor(true);
                web.setAnchorHref(m.captured());
                cursor.insertText(m.captured(), web);
                at = m.capturedEnd();
            }
            cursor.insertText(text.mid(at), body);
            cursor.insertText(QStringLiteral("\n\n"), body);
        }
        cursor.endEditBlock();
        document->documentLayout()->documentSize();
        benchmark::DoNotOptimize(document->characterCount());
    }
}

void BM_UnchangedTick(benchmark::State& state)
{
    auto view = makeView();
    view->store = storeEndingAt(HistorySize);
    view->render();
    for (auto _ : state) {
        view->render();
        benchmark::DoNotOptimize(view->renderSignature.size());
    }
}

// An older page and the redraw it causes, with the store `depth` pages back from the newest.
void BM_PageAndRedraw(benchmark::State& state)
{
    const qint64 newest = HistorySize - state.range(0) * PageSize;
    auto view = makeView();
    const QMap<qint64, QJsonObject> full = storeEndingAt(newest);
    const QJsonArray page = pageBefore(full.firstKey());
    for (auto _ : state) {
        state.PauseTiming();
        view->store = full;
        view->latest = false;
        view->render();
        state.ResumeTiming();
        view->receiveHistory(page, true, false);
        benchmark::DoNotOptimize(view->store.firstKey());
    }
}

} // namespace

BENCHMARK(BM_OlderPageIntoFullStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCursorLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageAndRedraw)->Arg(0)->Arg(1000)->ArgName("pagesDeep")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir logs;
    Logger::setDirectoryForTesting(logs.path());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
