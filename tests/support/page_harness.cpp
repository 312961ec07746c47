#include "tests/support/page_harness.h"

#include "tests/support/event_wait.h"
#include "webui/quorlane_web_view.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWheelEvent>

#include <functional>
#include <utility>

namespace testsupport {

namespace {

constexpr int LoadTimeoutMs = 60000;

// Installed before the page's own scripts: what the page fails to handle is kept for the test.
const char* ErrorRecorder = R"js(
(() => {
  const errors = [];
  Object.defineProperty(window, '__pageErrors', { value: errors });
  // The page's own files only: the host's injected bridge and the test's scripts have no file.
  window.addEventListener('error', e => {
    if (String(e.filename || '').startsWith(location.origin)) errors.push(String(e.message || e.type) + ' @' + e.filename + ':' + (e.lineno || 0));
  });
  window.addEventListener('unhandledrejection', e => errors.push('unhandled rejection: ' + String(e.reason && (e.reason.stack || e.reason))));
  // "css text=Words": the innermost shown element under the first match of css (or anywhere)
  // whose text is exactly Words; plain css otherwise.
  const shown = e => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  Object.defineProperty(window, '__find', { value: query => {
    const at = query.lastIndexOf('text=');
    if (at < 0) return [...document.querySelectorAll(query)].find(shown) || document.querySelector(query);
    const scopes = at > 0 ? [...document.querySelectorAll(query.slice(0, at).trim())] : [document.body];
    const words = query.slice(at + 5);
    for (const scope of scopes) {
      const all = [...scope.querySelectorAll('*')].filter(e => shown(e) && e.textContent.trim() === words);
      const inner = all.filter(e => !all.some(o => o !== e && e.contains(o)));
      if (inner.length) return inner[0];
    }
    return null;
  } });
})();
)js";

} // namespace

QString jsonText(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

QString jsString(const QString& text)
{
    return jsonText(QJsonValue(text));
}

struct PageHarness::Impl
{
    QSize size;
    std::unique_ptr<QuorlaneWebView> owned;
    QPointer<QuorlaneWebView> view;
    // An attached view's own handler, which gets every action after the record.
    std::function<void(const QJsonObject&)> forward;
    QWebEngineView* engine = nullptr;
    QPoint pointer{1, 1};
    QString hovered; // the element the pointer was last put on

    // The display's own pointer is kept off the window. Tests run side by side on one display,
    // and the others' windows open over this one: the pointer crossing the window, or a window
    // opening or closing under it, would tell the page the pointer left or came in elsewhere.
    void parkPointer() const
    {
        const QWidget* window = view->window();
        QScreen* screen = window->screen();
        const QRect frame = window->frameGeometry();
        if (!screen || !frame.contains(QCursor::pos(screen)))
            return;
        const QRect area = screen->geometry();
        for (const QPoint corner : {area.bottomRight(), area.topRight(), area.bottomLeft(), area.topLeft()})
            if (!frame.contains(corner)) {
                QCursor::setPos(screen, corner);
                return;
            }
    }

    int readies(const QList<QJsonObject>& actions) const
    {
        int n = 0;
        for (const QJsonObject& a : actions)
            n += a.value(QLatin1String("action")).toString() == QLatin1String("ready");
        return n;
    }
};

PageHarness::PageHarness(QSize size) : d(std::make_unique<Impl>())
{
    d->size = size;
}

PageHarness::~PageHarness()
{
    if (d->view)
        d->view->message = std::move(d->forward);
    d->owned.reset();
}

bool PageHarness::start()
{
    d->owned = std::make_unique<QuorlaneWebView>();
    d->view = d->owned.get();
    d->view->message = [this](const QJsonObject& action) { actions << action; };
    d->view->setWindowTitle(QStringLiteral("Quorlane page test"));
    d->view->resize(d->size);
    d->view->show();
    return prepare(true);
}

bool PageHarness::attach(QuorlaneWebView& view)
{
    d->view = &view;
    d->forward = view.message;
    view.message = [this](const QJsonObject& action) {
        actions << action;
        if (d->forward)
            d->forward(action);
    };
    return prepare(false);
}

bool PageHarness::prepare(bool ownView)
{
    if (!waitUntil([this] { return d->view && d->view->findChild<QWebEngineView*>() != nullptr; }, LoadTimeoutMs))
        return false;
    d->engine = d->view->findChild<QWebEngineView*>();
    // Early, so the window hears the pointer leave while the page loads, not after a hover.
    d->parkPointer();
    // The recorder must see the page from its start: put it in, then load the page once more.
    QWebEngineScript recorder;
    recorder.setName(QStringLiteral("test-error-recorder"));
    recorder.setSourceCode(QString::fromUtf8(ErrorRecorder));
    recorder.setInjectionPoint(QWebEngineScript::DocumentCreation);
    recorder.setWorldId(QWebEngineScript::MainWorld);
    d->engine->page()->scripts().insert(recorder);
    // A view of its own loads once; an attached one may have loaded before: it is reloaded once
    // it has a page to reload.
    const bool loaded = ownView ? waitUntil([this] { return d->readies(actions) >= 1; }, LoadTimeoutMs)
                                : waitUntil([this] { return d->view->ready() && !d->engine->url().isEmpty(); }, LoadTimeoutMs);
    if (!loaded)
        return false;
    if (!reload())
        return false;
    d->view->activateWindow();
    d->engine->setFocus();
    return waitUntil([this] { return input() && input()->isVisible(); }, LoadTimeoutMs);
}

bool PageHarness::reload()
{
    const int before = d->readies(actions);
    d->hovered.clear();
    d->engine->page()->triggerAction(QWebEnginePage::Reload);
    return waitUntil([this, before] { return d->readies(actions) > before; }, LoadTimeoutMs)
           && waitFor(QStringLiteral("typeof window.__pageErrors === 'object' && !!window.quorlaneStats"));
}

QuorlaneWebView& PageHarness::view() const
{
    return *d->view;
}

QWebEngineView& PageHarness::engine() const
{
    return *d->engine;
}

QWidget* PageHarness::input() const
{
    return d->engine ? d->engine->focusProxy() : nullptr;
}

void PageHarness::post(const QJsonObject& message)
{
    d->view->send(message);
}

bool PageHarness::postState(const QJsonObject& state)
{
    const int before = eval(QStringLiteral("window.quorlaneStats.states")).toInt(-1);
    if (before < 0)
        return false;
    QJsonObject message = state;
    message.insert(QStringLiteral("type"), QStringLiteral("state"));
    post(message);
    return waitFor(QStringLiteral("window.quorlaneStats.states > %1").arg(before));
}

QJsonValue PageHarness::eval(const QString& script, int timeoutMs)
{
    // The value travels as JSON text, so every JSON-able result arrives whole.
    const QString wrapped = QStringLiteral("(() => { try { return JSON.stringify({ v: (%1) }); } catch (e) { return '{}'; } })()").arg(script);
    auto answered = std::make_shared<bool>(false);
    auto result = std::make_shared<QString>();
    d->engine->page()->runJavaScript(wrapped, [answered, result](const QVariant& value) {
        *result = value.toString();
        *answered = true;
    });
    if (!waitUntil([answered] { return *answered; }, timeoutMs))
        return QJsonValue();
    return QJsonDocument::fromJson(result->toUtf8()).object().value(QLatin1String("v"));
}

bool PageHarness::waitFor(const QString& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (eval(QStringLiteral("!!(%1)").arg(condition), int(qMax<qint64>(1000, timeoutMs - clock.elapsed()))).toBool())
            return true;
        waitUntil([] { return false; }, 20);
    }
    return false;
}

QRect PageHarness::rectOf(const QString& selector)
{
    // Controls may appear a moment after the message or input that brings them, many moments on a
    // busy machine.
    QRect found;
    waitUntil(
        [&] {
            const QJsonValue box = eval(QStringLiteral(
                "(() => { const e = window.__find(%1); if (!e) return null; e.scrollIntoView({ block: 'nearest', inline: 'nearest' });"
                " const r = e.getBoundingClientRect(); if (!r.width || !r.height) return null; return [r.left, r.top, r.width, r.height]; })()")
                                            .arg(jsString(selector)));
            if (!box.isArray())
                return false;
            const QJsonArray r = box.toArray();
            found = QRectF(r.at(0).toDouble(), r.at(1).toDouble(), r.at(2).toDouble(), r.at(3).toDouble()).toAlignedRect();
            return true;
        },
        15000);
    return found;
}

bool PageHarness::exists(const QString& selector)
{
    return eval(QStringLiteral("!!window.__find(%1)").arg(jsString(selector))).toBool();
}

QString PageHarness::textOf(const QString& selector)
{
    return eval(QStringLiteral("(() => { const e = window.__find(%1); return e ? e.textContent : null; })()").arg(jsString(selector)))
        .toString();
}

int PageHarness::count(const QString& selector)
{
    return eval(QStringLiteral("document.querySelectorAll(%1).length").arg(jsString(selector))).toInt();
}

void PageHarness::moveTo(QPoint point)
{
    // Into the window as the window system hands a move over, not through the display's pointer:
    // a move of that pointer goes to whatever window lies on top there, another test's window as
    // often as not, and the page then never sees it.
    d->parkPointer();
    QWidget* window = d->view->window();
    const auto move = [&](QPoint at) { QTest::mouseMove(window->windowHandle(), input()->mapTo(window, at)); };
    // The engine takes no note of a move to where the pointer already was, and a reloaded page
    // does not know where it is: come from one pixel aside.
    if (point == d->pointer)
        move(point + QPoint(point.x() > 0 ? -1 : 1, 0));
    d->pointer = point;
    move(point);
    settle();
}

void PageHarness::pressAt(QPoint point)
{
    moveTo(point);
    QTest::mousePress(input(), Qt::LeftButton, {}, point);
}

void PageHarness::clickAt(QPoint point, Qt::MouseButton button)
{
    moveTo(point);
    QTest::mouseClick(input(), button, {}, point);
    settle();
}

bool PageHarness::hover(const QString& selector)
{
    const QRect box = rectOf(selector);
    if (box.isEmpty())
        return false;
    // From outside, so the element sees the pointer come in.
    d->hovered = selector;
    moveTo(QPoint(1, input()->height() - 2));
    moveTo(box.center());
    // Done once the page has it under the pointer; else the pointer moves a little, as a user's
    // does when a control does not show, a few times.
    const QString hovered = QStringLiteral("window.__find(%1)?.matches(':hover')").arg(jsString(selector));
    for (int nudge = 0; nudge < 3; ++nudge) {
        if (waitFor(hovered, 5000))
            return true;
        const QRect now = rectOf(selector);
        if (now.isEmpty())
            return false;
        moveTo(now.center());
    }
    return waitFor(hovered, 5000);
}

bool PageHarness::click(const QString& selector, Qt::MouseButton button, Qt::KeyboardModifiers modifiers)
{
    QRect box = rectOf(selector);
    // A control shown on hover hides again when the page moved under a still pointer (a state
    // that redraws the list, more than once on a busy machine): point at what was hovered again.
    for (int again = 0; again < 3 && box.isEmpty() && !d->hovered.isEmpty() && hover(d->hovered); ++again)
        box = rectOf(selector);
    if (box.isEmpty())
        return false;
    moveTo(box.center());
    QTest::mouseClick(input(), button, modifiers, box.center());
    settle();
    return true;
}

bool PageHarness::doubleClick(const QString& selector)
{
    const QRect box = rectOf(selector);
    if (box.isEmpty())
        return false;
    moveTo(box.center());
    // Through the window system's path, where two quick presses become a double click.
    QWidget* window = d->view->window();
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, input()->mapTo(window, box.center()));
    settle();
    return true;
}

void PageHarness::wheel(const QString& selector, int steps)
{
    const QRect box = rectOf(selector);
    if (box.isEmpty())
        return;
    moveTo(box.center());
    // One whole gesture, as a touchpad sends it: a lone wheel event leaves the engine waiting for
    // an acknowledgement that a reload may swallow, and every later wheel of the view then queues
    // behind it.
    const QPoint at = box.center();
    const QPoint global = input()->mapToGlobal(at);
    for (const auto& [phase, delta] : {std::pair{Qt::ScrollBegin, 0}, std::pair{Qt::ScrollUpdate, steps * 120}, std::pair{Qt::ScrollEnd, 0}}) {
        QWheelEvent event(at, global, QPoint(), QPoint(0, delta), Qt::NoButton, {}, phase, false);
        QCoreApplication::sendEvent(input(), &event);
    }
    settle();
}

void PageHarness::key(Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(input(), &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(input(), &release);
}

void PageHarness::type(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        QString unit(text.at(i));
        if (text.at(i).isHighSurrogate() && i + 1 < text.size())
            unit += text.at(++i);
        const QChar c = unit.at(0);
        Qt::Key code = Qt::Key_unknown;
        if (c == QLatin1Char('\n'))
            code = Qt::Key_Return;
        else if (c.unicode() < 0x80 && c.isLetterOrNumber())
            code = Qt::Key(c.toUpper().unicode());
        else if (c == QLatin1Char(' '))
            code = Qt::Key_Space;
        key(code, c == QLatin1Char('\n') ? Qt::ShiftModifier : Qt::NoModifier, unit);
    }
    settle();
}

void PageHarness::commitText(const QString& text)
{
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(input(), &event);
    settle();
}

void PageHarness::settle()
{
    // A script runs after the input events sent before it have reached the page; two frames
    // later the views have drawn and run their effects.
    const int frame = eval(QStringLiteral(
        "(() => { const n = window.__frame || 0; requestAnimationFrame(() => requestAnimationFrame(() => { window.__frame = n + 1; }));"
        " return n; })()")).toInt();
    waitFor(QStringLiteral("(window.__frame || 0) > %1").arg(frame), 2000);
    QCoreApplication::processEvents();
}

QJsonObject PageHarness::waitAction(const QString& name, qsizetype from, int timeoutMs)
{
    QJsonObject found;
    waitUntil(
        [&] {
            for (qsizetype i = from; i < actions.size(); ++i)
                if (actions.at(i).value(QLatin1String("action")).toString() == name) {
                    found = actions.at(i);
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

QList<QJsonObject> PageHarness::actionsSince(qsizetype from) const
{
    return actions.mid(from);
}

bool PageHarness::noAction(const QString& name, qsizetype from)
{
    settle();
    settle();
    for (qsizetype i = from; i < actions.size(); ++i)
        if (actions.at(i).value(QLatin1String("action")).toString() == name)
            return false;
    return true;
}

QStringList PageHarness::pageErrors()
{
    QStringList out;
    for (const QJsonValue& v : eval(QStringLiteral("window.__pageErrors || ['no recorder']")).toArray())
        out << v.toString();
    return out;
}

QString PageHarness::screenshot(const QString& name, QImage* picture)
{
    QImage image;
    const bool shown = waitUntil(
        [&] {
            image = d->view->grab().toImage();
            QSet<QRgb> colours;
            for (int y = 0; y < image.height() && colours.size() < 16; y += 7)
                for (int x = 0; x < image.width() && colours.size() < 16; x += 7)
                    colours.insert(image.pixel(x, y));
            return colours.size() >= 16;
        },
        15000);
    if (picture)
        *picture = image;
    if (!shown)
        return QString();
    QDir folder(QCoreApplication::applicationDirPath());
    folder.mkpath(QStringLiteral("screenshots"));
    const QString path = folder.filePath(QStringLiteral("screenshots/%1.png").arg(name));
    if (!image.save(path, "PNG"))
        return QString();
    qInfo("screenshot: %s", qPrintable(path));
    return path;
}

} // namespace testsupport
