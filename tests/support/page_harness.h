#pragma once

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>

class QuorlaneWebView;
class QWebEngineView;
class QWidget;

namespace testsupport {

// The client's real page in a real QuorlaneWebView window on the real engine, driven as a user
// drives it: page messages go in through QuorlaneWebView::send, mouse and keyboard input goes to
// the engine's own input widget or its window as Qt events (never through the display's pointer,
// which other programs' windows share), and every page action that comes out is recorded.
// The DOM is read with scripts only to check what it shows and to find where a control is.
// Uncaught errors and rejected promises of the page are recorded from the document's creation.
class PageHarness
{
public:
    explicit PageHarness(QSize size = QSize(1280, 720));
    ~PageHarness();

    // Shows the window and waits for the page's "ready"; false when it never came.
    bool start();
    // Drives a view made and owned elsewhere (the main window's face) in place of one of its own:
    // every action is recorded, then goes on to the view's own handler. The page is loaded once
    // more so the error recorder sees it from its start.
    bool attach(QuorlaneWebView& view);
    // Reloads the page and waits for its next "ready".
    bool reload();

    QuorlaneWebView& view() const;
    QWebEngineView& engine() const;

    void post(const QJsonObject& message);
    // Posts a state and waits until the page has drawn it (the page reports each one it applied).
    bool postState(const QJsonObject& state);

    // What a page on a busy machine takes at most to answer a script or to draw what it was sent.
    static constexpr int AnswerTimeoutMs = 60000;

    // Runs a script in the page and returns its value (JSON-able values only); a null value when
    // the script failed or did not answer in time.
    QJsonValue eval(const QString& script, int timeoutMs = AnswerTimeoutMs);
    // Waits until a script expression is true in the page.
    bool waitFor(const QString& condition, int timeoutMs = AnswerTimeoutMs);

    // Where the first element matching `selector` is, in the view's coordinates; an empty
    // rectangle when there is none or it is not displayed.
    QRect rectOf(const QString& selector);
    bool exists(const QString& selector);
    QString textOf(const QString& selector);
    int count(const QString& selector);

    // Input as a user gives it: the pointer moves there first, then presses. A hover holds once
    // the page has the element under the pointer.
    bool click(const QString& selector, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {});
    bool doubleClick(const QString& selector);
    bool hover(const QString& selector);
    void clickAt(QPoint point, Qt::MouseButton button = Qt::LeftButton);
    void pressAt(QPoint point);
    void moveTo(QPoint point);
    void wheel(const QString& selector, int steps);
    // Types text key by key (every UTF-16 character, pairs as one), or commits it at once as an
    // input method does.
    void type(const QString& text);
    void commitText(const QString& text);
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}, const QString& text = QString());

    // Page actions received so far (the frame channel's own answers are not among them).
    QList<QJsonObject> actions;
    qsizetype mark() const { return actions.size(); }
    // The first action named `name` at or after index `from`, waiting for it; empty when none.
    QJsonObject waitAction(const QString& name, qsizetype from, int timeoutMs = 10000);
    QList<QJsonObject> actionsSince(qsizetype from) const;
    // True when no action of that name arrived since `from` while the page settled.
    bool noAction(const QString& name, qsizetype from);
    // Lets the page finish what the last input started: one round trip through its event loop.
    void settle();

    // Uncaught errors and unhandled rejections of the page so far.
    QStringList pageErrors();
    // The window's picture, once it shows more than a blank fill; saved as a PNG in the test's
    // build folder under `name`. The path is printed. Empty when it stayed blank.
    QString screenshot(const QString& name, QImage* picture = nullptr);
    QWidget* input() const;

private:
    bool prepare(bool ownView);

    struct Impl;
    std::unique_ptr<Impl> d;
};

// A JSON text of a value, for messages and for scripts.
QString jsonText(const QJsonValue& value);
// A script string literal of `text`.
QString jsString(const QString& text);

} // namespace testsupport
