// Page messages as a misbehaving page may post them, interleaved with frames the client offers,
// names it forgets and files dropped on the page, through the page host on the scripted browser.
// One instruction per line: "p" + text (the page posts it), "o" + text (another document posts
// it), "f" + name, width, height (a frame), "g" + name (forgotten), "a" + name, failed (the page
// answers that name's oldest frame), "d" + paths separated by tabs (a drop), "r" (the page reloads
// and says "ready"). Besides crashes it checks what the host promises: the owner sees only the
// page's own objects within the size cap, never a drop or a frame answer; files arrive only as a
// whole drop of 1 to 20; every frame names a buffer announced before it; at most two
// frames of a name are out and at most 16 names have any.

#include "app/logger.h"
#include "tests/support/fake_web_host.h"
#include "webui/quorlane_web_view.h"

#include <QApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace {

// The failed promise's line goes to the fuzzer's log with the input that broke it.
void check(bool condition, int line = __builtin_LINE())
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_page_messages: check on line %d failed\n", line);
        std::abort();
    }
}

QString frameName(const QByteArray& line, int at)
{
    return QStringLiteral("n%1").arg(line.size() > at ? uchar(line.at(at)) % 20 : 0);
}

int dimension(const QByteArray& line, int at)
{
    if (line.size() <= at)
        return 1;
    const uchar value = uchar(line.at(at));
    return value == 0xff ? QuorlaneWebView::MaxFrameWidth + 1 : 1 + value % 8;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QTemporaryDir data; // the browser's data folder lands here
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    static QApplication app(*argc, *argv);
    static QTemporaryDir logs;
    Logger::setDirectoryForTesting(logs.path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    testsupport::FakeWebHost host;
    host.holdStarts = true;
    QuorlaneWebView view;
    host.completeStarts();
    testsupport::FakeWebBrowser* page = host.last();
    check(page && view.ready());

    QString posting;        // the text the page is posting right now, from its own address
    bool postingOwn = false;
    QList<QStringList> dropped;
    QStringList dropping;
    view.message = [&](const QJsonObject& action) {
        check(postingOwn && posting.size() <= QuorlaneWebView::MaxMessageLength);
        check(QJsonDocument::fromJson(posting.toUtf8()).object() == action);
        const QString name = action.value(QStringLiteral("action")).toString();
        check(name != QLatin1String("dropFiles") && name != QLatin1String("frameConsumed"));
    };
    view.droppedFiles = [&](const QStringList& paths) { dropped << paths; };

    // Frames out per name, as (buffer, sequence), and the size each buffer was announced with.
    QHash<QString, QList<std::pair<QString, QString>>> out;
    QHash<QString, qsizetype> announced;
    qsizetype seen = 0;
    const auto follow = [&] {
        for (; seen < page->posted.size(); ++seen) {
            const QJsonObject m = page->posted.at(seen);
            const QString type = m.value(QStringLiteral("type")).toString();
            const QString name = m.value(QStringLiteral("name")).toString();
            const QString buffer = m.value(QStringLiteral("buffer")).toString();
            if (type == QLatin1String("videoBuffer")) {
                announced.insert(buffer, qsizetype(m.value(QStringLiteral("width")).toInt()) * m.value(QStringLiteral("height")).toInt() * 4);
            } else if (type == QLatin1String("videoFrame")) {
                // The pixels travel on the frame socket; the message names a buffer announced
                // with this name's size.
                check(announced.contains(buffer));
                out[name].append({buffer, m.value(QStringLiteral("sequence")).toString()});
            } else if (type == QLatin1String("clearFrameBuffers")) {
                out.remove(name);
            }
        }
        int names = 0;
        for (const auto& frames : std::as_const(out)) {
            check(frames.size() <= 2);
            names += frames.isEmpty() ? 0 : 1;
        }
        check(names <= QuorlaneWebView::MaxFrameNames);
        check(page->liveBuffers <= 2 * QuorlaneWebView::MaxFrameNames);
    };
    // An answer of the page frees the frame it names, like the host's own matching.
    const auto pagePosts = [&](const QString& text, bool own) {
        posting = text;
        postingOwn = own;
        const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
        if (own && text.size() <= QuorlaneWebView::MaxMessageLength && m.value(QStringLiteral("action")).toString() == QLatin1String("frameConsumed")
            && m.value(QStringLiteral("buffer")).isString() && m.value(QStringLiteral("sequence")).isString()) {
            auto& frames = out[m.value(QStringLiteral("name")).toString()];
            frames.removeOne({m.value(QStringLiteral("buffer")).toString(), m.value(QStringLiteral("sequence")).toString()});
        }
        if (own && text.size() <= QuorlaneWebView::MaxMessageLength && m.value(QStringLiteral("action")).toString() == QLatin1String("ready"))
            out.clear();
        page->pageSendsText(text, own ? QUrl() : QUrl(QStringLiteral("https://quorlane.invalid/other.html")));
        postingOwn = false;
    };

    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& line : input.split('\n')) {
        if (line.isEmpty())
            continue;
        const QByteArray rest = line.mid(1);
        switch (line.at(0)) {
        case 'p': pagePosts(QString::fromUtf8(rest), true); break;
        case 'o': pagePosts(QString::fromUtf8(rest), false); break;
        case 'f': {
            QImage image(dimension(line, 2), dimension(line, 3), line.size() > 4 && line.at(4) == 'a' ? QImage::Format_ARGB32 : QImage::Format_RGB888);
            image.fill(Qt::darkCyan);
            view.sendFrame(frameName(line, 1), image);
            break;
        }
        case 'g': view.forgetFrames(frameName(line, 1)); break;
        case 'a': {
            const QString name = frameName(line, 1);
            const auto frames = out.value(name);
            if (frames.isEmpty())
                break;
            QJsonObject answer{{QStringLiteral("action"), QStringLiteral("frameConsumed")},
                               {QStringLiteral("name"), name},
                               {QStringLiteral("buffer"), frames.first().first},
                               {QStringLiteral("sequence"), frames.first().second}};
            if (line.size() > 2 && (line.at(2) & 1))
                answer.insert(QStringLiteral("failed"), true);
            pagePosts(QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)), true);
            break;
        }
        case 'd': {
            dropping = rest.isEmpty() ? QStringList() : QString::fromUtf8(rest).split(QLatin1Char('\t'));
            const qsizetype before = dropped.size();
            page->pageDrops(dropping);
            const bool whole = !dropping.isEmpty() && dropping.size() <= QuorlaneWebView::MaxDroppedFiles && !dropping.contains(QString());
            check(dropped.size() == before + (whole ? 1 : 0));
            if (whole)
                check(dropped.last() == dropping);
            break;
        }
        case 'r': pagePosts(QStringLiteral("{\"action\":\"ready\"}"), true); break;
        default: break;
        }
        follow();
    }
    return 0;
}
