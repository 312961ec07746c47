// What lies over the page, met as a user meets it on the real engine, in a window on a display of
// its own: the window menu closes on Escape and on a press beside it (which still does what it
// does there); the notices' band covers no control (the chat's send button among them) and moves
// none (the send button and the voice bar's buttons stay put with 0, 1 and 3 notices) at the
// window's first and least sizes and under a dialog; and the emoji that the text fonts also draw
// (😀 ☺ ❤ ⚠) show in colour in the chat and in a notice. Pictures of the whole display, grabbed from its root window, are
// checked for the colours.
#include "tests/support/page_fixtures.h"
#include "tests/support/page_harness.h"
#include "tests/support/screenshots.h"
#include "tests/support/web_window_test_main.h"
#include "tests/webui/page_steps.h"
#include "webui/quorlane_web_view.h"

#include <QDir>
#include <QJsonDocument>
#include <QScreen>
#include <QTest>

using namespace testsupport;

class TestPageOverlays : public QObject
{
    Q_OBJECT

private:
    PageHarness page;

    bool show(QSize size, const QString& extraMessage = QString());
    QImage rootShot(const QString& name);
    QRect onScreen(const QRect& inView) const;

private slots:
    void initTestCase();
    void menusClose_data();
    void menusClose();
    void noticesCoverNoControl_data();
    void noticesCoverNoControl();
    void emojiShowInColour();
    void pageRaisedNoError();
};

namespace {

const QColor Accent(0x5b, 0x8d, 0xef);

// Every control whose middle is drawn (inside each box that clips it) and what lies on top there:
// the labels of those a notice covers or whose drawn part meets a notice's rectangle, and how many
// were looked at. The notices' band must also lie wholly below the rest of the page.
const char* CoveredControls = R"((() => {
  const covered = [];
  let looked = 0;
  const notices = [...document.querySelectorAll('.notices .notice')].map(n => n.getBoundingClientRect());
  const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  for (const e of document.querySelectorAll('button, input, textarea, select, a[href], [role=slider]')) {
    if (e.closest('.notices')) continue;
    const r = e.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
    // The part of the control that is drawn: what the boxes that clip it leave of it.
    let drawn = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    let clipped = false;
    for (let p = e.parentElement; p && !clipped; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflow === 'visible' && !String(s.contain).includes('paint')) continue;
      const b = p.getBoundingClientRect();
      clipped = x < b.left || x >= b.right || y < b.top || y >= b.bottom;
      drawn = { left: Math.max(drawn.left, b.left), top: Math.max(drawn.top, b.top),
                right: Math.min(drawn.right, b.right), bottom: Math.min(drawn.bottom, b.bottom) };
    }
    if (clipped) continue;
    ++looked;
    const top = document.elementFromPoint(x, y);
    if ((top && top.closest('.notices')) || notices.some(n => meets(n, drawn)))
      covered.push((e.getAttribute('aria-label') || e.textContent || e.tagName).trim().slice(0, 40));
  }
  const band = document.querySelector('.notices').getBoundingClientRect();
  const rest = document.querySelector('.pageMain').getBoundingClientRect();
  return { looked, covered, apart: rest.bottom <= band.top + 0.5 && band.height > 0 };
})())";

// Where the chat's send button and each button of the voice bar are, with their labels.
const char* ControlPlaces = R"([...document.querySelectorAll(".composerRow button[aria-label='Отправить'], .voiceBar button")]
  .map(e => { const r = e.getBoundingClientRect(); return [e.getAttribute('aria-label') || e.textContent.trim(), r.left, r.top, r.width, r.height]; }))";

// The rectangles of each of `list` in the text of the first element matching `selector`.
const char* TextRects = R"(((selector, list) => {
  const box = document.querySelector(selector);
  if (!box) return null;
  return list.map(part => {
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const i = n.data.indexOf(part);
      if (i < 0) continue;
      const range = document.createRange();
      range.setStart(n, i);
      range.setEnd(n, i + part.length);
      const b = range.getBoundingClientRect();
      return [b.left, b.top, b.width, b.height];
    }
    return null;
  });
})(%1, %2))";

} // namespace

bool TestPageOverlays::show(QSize size, const QString& extraMessage)
{
    QWidget* window = page.view().window();
    window->resize(size);
    if (!page.reload())
        return false;
    PageFixture fixture;
    fixture.messages = 30;
    fixture.members = 6;
    QJsonObject state = fixture.state();
    if (!extraMessage.isEmpty()) {
        QJsonArray messages = state.value("messages").toArray();
        messages.append(chatMessage(fixture.firstMessageId + 500, QStringLiteral("member01"), extraMessage));
        state.insert("messages", messages);
    }
    return page.postState(state) && page.waitFor(QStringLiteral("innerWidth === %1").arg(size.width()));
}

QImage TestPageOverlays::rootShot(const QString& name)
{
    const QImage picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/page_overlays");
    QDir().mkpath(folder);
    picture.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    return picture;
}

QRect TestPageOverlays::onScreen(const QRect& inView) const
{
    return QRect(page.input()->mapToGlobal(inView.topLeft()), inView.size());
}

void TestPageOverlays::initTestCase()
{
    QVERIFY(page.start());
    page.view().window()->move(0, 0);
}

void TestPageOverlays::menusClose_data()
{
    QTest::addColumn<QStringList>("steps");
    const QString menuOpen = QStringLiteral("wait !!document.querySelector('.menu')");
    const QString menuClosed = QStringLiteral("wait !document.querySelector('.menu')");
    const QString menuButton = QStringLiteral("click [aria-label='Меню']");
    QTest::newRow("Escape") << QStringList{menuButton, menuOpen, "key Escape", menuClosed};
    QTest::newRow("Escape with the focus in the message field")
        << QStringList{"click textarea.messageField", "type ab", menuButton, menuOpen, "key Escape", menuClosed};
    QTest::newRow("a click in the chat") << QStringList{menuButton, menuOpen, "click .chatTitle", menuClosed};
    QTest::newRow("a click on the title bar") << QStringList{menuButton, menuOpen, "click .appName", menuClosed};
    QTest::newRow("a click on a member") << QStringList{menuButton, menuOpen, "click .member[data-name=member02] .memberRow", menuClosed,
                                                        "wait !!document.querySelector('li.member.open[data-name=member02]')"};
    QTest::newRow("its button again") << QStringList{menuButton, menuOpen, menuButton, menuClosed};
}

void TestPageOverlays::menusClose()
{
    QFETCH(QStringList, steps);
    QVERIFY(show(QSize(1280, 720)));
    const QString failed = pagesteps::run(page, steps);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // Nothing else went: the page still shows the room, no dialog.
    QVERIFY(!page.exists(QStringLiteral(".modalBack")));
}

void TestPageOverlays::noticesCoverNoControl_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("dialog");
    QTest::newRow("first size") << QSize(1280, 720) << false;
    QTest::newRow("least size") << QSize(1060, 720) << false;
    QTest::newRow("under the settings") << QSize(1060, 720) << true;
}

void TestPageOverlays::noticesCoverNoControl()
{
    QFETCH(QSize, size);
    QFETCH(bool, dialog);
    QVERIFY(show(size));
    const QString send = QStringLiteral(".composerRow button[aria-label='Отправить']");
    QVERIFY(page.click(QStringLiteral("textarea.messageField")));
    page.type(QStringLiteral("привет"));
    QVERIFY(page.waitFor(QStringLiteral("!document.querySelector(\"%1\").disabled").arg(send)));
    if (dialog) {
        QVERIFY(page.click(QStringLiteral(".voiceBar [aria-label='Настройки']")));
        QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.modal')")));
    }
    // Where the controls are with no notice: none of them moves as notices come.
    QVERIFY(page.waitFor(QStringLiteral("!document.querySelector('.notices .notice')")));
    const QJsonArray places = page.eval(QString::fromUtf8(ControlPlaces)).toArray();
    QVERIFY2(places.size() > 3, qPrintable(QString::fromUtf8(QJsonDocument(places).toJson(QJsonDocument::Compact))));
    const auto samePlaces = [&](const char* when) {
        const QJsonArray now = page.eval(QString::fromUtf8(ControlPlaces)).toArray();
        if (now == places)
            return true;
        qWarning("%s: %s, before: %s", when, QJsonDocument(now).toJson(QJsonDocument::Compact).constData(),
                 QJsonDocument(places).toJson(QJsonDocument::Compact).constData());
        return false;
    };
    page.post({{"type", "notice"}, {"text", "Трансляция остановлена"}, {"slot", "status"}});
    QVERIFY(page.waitFor(QStringLiteral("document.querySelectorAll('.notices .notice').length === 1")));
    QVERIFY(samePlaces("one notice"));
    // Notices leave after some seconds: they are posted again for each look.
    auto notices = [this] {
        page.post({{"type", "notice"}, {"text", "Трансляция остановлена"}, {"slot", "status"}});
        page.post({{"type", "notice"}, {"text", QStringLiteral("Соединение чата прервано; повторное подключение… ").repeated(4)},
                   {"slot", "chat"}});
        page.post({{"type", "userPing"}, {"sender", "member01"}});
        return page.waitFor(QStringLiteral("document.querySelectorAll('.notices .notice').length >= 3"));
    };
    QVERIFY(notices());
    QVERIFY(samePlaces("three notices"));

    const QJsonObject seen = page.eval(QString::fromUtf8(CoveredControls)).toObject();
    QVERIFY2(seen.value("looked").toInt() > 10, qPrintable(QString::number(seen.value("looked").toInt())));
    QVERIFY2(seen.value("covered").toArray().isEmpty(),
             qPrintable(QString::fromUtf8(QJsonDocument(seen.value("covered").toArray()).toJson(QJsonDocument::Compact))));
    QVERIFY(seen.value("apart").toBool());
    if (dialog)
        return;

    // The send button is what a click at its middle reaches, and the display shows it there.
    const QRect button = page.rectOf(send);
    QVERIFY(!button.isEmpty());
    QVERIFY(page.eval(QStringLiteral("document.elementFromPoint(%1, %2).closest('button') === document.querySelector(\"%3\")")
                          .arg(button.center().x())
                          .arg(button.center().y())
                          .arg(send))
                .toBool());
    const QRect area = onScreen(button).adjusted(2, 2, -2, -2);
    QImage display;
    QRect notice;
    int accent = 0;
    QVERIFY2(QTest::qWaitFor([&] {
                 if (!notices())
                     return false;
                 notice = page.rectOf(QStringLiteral(".notices .notice"));
                 display = rootShot(QStringLiteral("notices-%1x%2").arg(size.width()).arg(size.height()));
                 if (!page.exists(QStringLiteral(".notices .notice")))
                     return false;
                 accent = 0;
                 for (int y = area.top(); y <= area.bottom(); ++y)
                     for (int x = area.left(); x <= area.right(); ++x) {
                         const QColor c = display.pixelColor(x, y);
                         accent += qAbs(c.red() - Accent.red()) < 16 && qAbs(c.green() - Accent.green()) < 16 &&
                                   qAbs(c.blue() - Accent.blue()) < 16;
                     }
                 // A notice posted again for this look may not be painted yet in this shot.
                 return accent * 3 > area.width() * area.height() && notBlank(display.copy(onScreen(notice)));
             }, 10000),
             qPrintable(QStringLiteral("%1 of %2 points of the send button in its colour").arg(accent).arg(area.width() * area.height())));
    QVERIFY(notBlank(display.copy(onScreen(notice))));
}

void TestPageOverlays::emojiShowInColour()
{
    const QStringList emoji{QStringLiteral("😀"), QStringLiteral("☺"), QStringLiteral("❤"), QStringLiteral("⚠"), QStringLiteral("🎉")};
    QVERIFY(show(QSize(1280, 720), QStringLiteral("всё готово 😀 ☺ ❤ ⚠ 🎉")));
    const QString body = QStringLiteral("li.message[data-id=\"1500\"] .body");
    QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('%1')").arg(body)));
    page.rectOf(body); // brought into view

    for (const QString& where : {body, QStringLiteral(".notices .notice span")}) {
        if (where != body) {
            page.post({{"type", "notice"}, {"text", QStringLiteral("Готово 😀 ☺ ❤ ⚠ 🎉")}});
            QVERIFY(page.waitFor(QStringLiteral("!!document.querySelector('.notices .notice')")));
        }
        const QJsonArray rects = page.eval(QString::fromUtf8(TextRects).arg(jsString(where), jsonText(QJsonArray::fromStringList(emoji))))
                                     .toArray();
        QCOMPARE(rects.size(), emoji.size());
        for (int i = 0; i < emoji.size(); ++i) {
            const QJsonArray r = rects.at(i).toArray();
            QVERIFY2(r.size() == 4, qPrintable(emoji.at(i)));
            const QRect area = onScreen(QRectF(r.at(0).toDouble(), r.at(1).toDouble(), r.at(2).toDouble(), r.at(3).toDouble()).toAlignedRect());
            int coloured = 0;
            QVERIFY2(QTest::qWaitFor([&] {
                         coloured = colouredPixels(rootShot(QStringLiteral("emoji")), area);
                         return coloured > 15;
                     }, 10000),
                     qPrintable(QStringLiteral("%1 in %2: %3 coloured points").arg(emoji.at(i), where).arg(coloured)));
        }
    }
}

void TestPageOverlays::pageRaisedNoError()
{
    QCOMPARE(page.pageErrors(), QStringList());
}

// A display of its own, large enough for the window with the window manager's frame.
QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    PrivateDisplay display;
    display.screenSize = QSize(1920, 1080);
    if (!usePrivateDisplay(display, false))
        return 1;
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    QUORLANE_RUN_WEB_WINDOW_TEST(TestPageOverlays, display);
}

#include "tst_page_overlays.moc"
