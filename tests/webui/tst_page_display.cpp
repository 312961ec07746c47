// What the page shows on the real engine: fixture states and every page message, malformed
// messages, hostile texts, a state every 300 ms while the user works, the reading position, the
// page's own files, and screenshots of the main views.
#include "tests/support/event_wait.h"
#include "tests/support/page_fixtures.h"
#include "tests/support/page_harness.h"
#include "tests/support/web_test_main.h"
#include "tests/webui/page_steps.h"
#include "webui/quorlane_web_view.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

// Drives the page through one shared harness: a test reloads the page, posts a JSON state, adds
// further messages, clicks, keys or wheel turns, and then asks the DOM by script what came of it.
// The table-driven tests take their rows from the slot with the same name and the ending _data.
// Two tests leave the running page alone and read the deployed sources beside the program,
// comparing them with lists and patterns kept here. initTestCase has to start the harness before
// the others run, which Qt Test ensures by calling it first. The tests that work the page also
// demand an empty list of page errors at the end, except the scroll target test.
Q_DECLARE_METATYPE(QJsonObject)

// Declared first: the moc scanner loses its way after long raw string literals.
class TestPageDisplay : public QObject
{
    Q_OBJECT

private:
    // Shared by the tests and started once in initTestCase. What one test leaves in the page is
    // cleared by the reload in show(), so a new test that works the page should begin with show().
    testsupport::PageHarness page;

    // Gives a test a freshly loaded page holding the given state. The result is false when either
    // half fails, so callers wrap it in QVERIFY and stop there instead of querying a page that
    // never got its state.
    bool show(const QJsonObject& state);
    // Compared with an empty QStringList rather than tested for emptiness, so that a failing
    // QCOMPARE reports the difference between the lists instead of a bare false.
    QStringList errors();

private slots:
    // Qt Test calls this by its name before the other slots, and if it fails the test functions
    // are not run.
    void initTestCase();
    void fixtureIsShown();
    // Qt Test pairs a slot with its rows by name: renaming messagesAreHandled without this one
    // would leave it running with no data, and QFETCH would then find nothing to fetch.
    void messagesAreHandled_data();
    void messagesAreHandled();
    void malformedMessagesAreHarmless_data();
    void malformedMessagesAreHarmless();
    void hostileTextsStayText_data();
    void hostileTextsStayText();
    void statesKeepWhatTheUserDoes();
    void settingsTabsStayInPlace();
    void olderPageKeepsTheReadingPlace();
    void endStaysInViewAsTheListShrinks();
    void scrollTargetIsShown();
    void pageSendsAndHandlesTheProtocol();
    void pageFilesAreItsOwn();
    void viewsAreDrawn_data();
    void viewsAreDrawn();
};

using testsupport::PageFixture;
using testsupport::chatMessage;
using testsupport::jsString;
using testsupport::pageStream;
using testsupport::pageUser;

namespace {

QJsonObject parse(const QString& json)
{
    // Text that is not valid JSON, or whose top level is not an object, comes out as an empty
    // object and not as an error. Callers that must notice a mistyped literal have to check
    // isEmpty() themselves.
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

// Forty messages unless told otherwise. malformedMessagesAreHarmless counts on that default when
// it looks for 40 list items, so changing the number here means changing it there.
QJsonObject baseState(int messages = 40)
{
    PageFixture f;
    f.messages = messages;
    return f.state();
}

// A one-pixel PNG as a data URL.
const char* Pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Scripts that must stay false whatever a hostile text does.
const char* Harmed =
    "!!window.__pwned || document.querySelectorAll('script').length !== 2 || location.href !== 'quorlane://quorlane.invalid/quorlane.html'"
    " || [...document.querySelectorAll('#root *')].some(e => [...e.attributes].some(a => /^on/i.test(a.name)"
    " || (/^(href|src|action|formaction|data|srcdoc|xlink:href)$/i.test(a.name) && /^\\s*javascript:/i.test(a.value))))"
    " || [...document.querySelectorAll('#root img')].some(i => !/^data:image\\/(png|gif|jpeg);base64,/.test(i.getAttribute('src') || ''))";

} // namespace

bool TestPageDisplay::show(const QJsonObject& state)
{
    // The order matters: the state has to reach the page just loaded, and && keeps it from being
    // posted at all when the reload failed.
    return page.reload() && page.postState(state);
}

QStringList TestPageDisplay::errors()
{
    return page.pageErrors();
}

void TestPageDisplay::initTestCase()
{
    // QVERIFY in initTestCase makes a failed start end the run here, rather than having the page
    // tests fail one by one with misleading messages.
    QVERIFY(page.start());
}

// A full room: 200 messages, 50 members, 4 streams, as the client publishes it.
void TestPageDisplay::fixtureIsShown()
{
    // The numbers below come from the fixture's defaults, so changing those means changing these.
    // A message's id is its text's number plus 1000: the item with data-id 1199 reads number 199,
    // the last of the 200.
    const PageFixture fixture;
    QVERIFY(show(fixture.state()));
    QCOMPARE(page.count("li.message"), 200);
    QCOMPARE(page.count(".member"), 51);
    QCOMPARE(page.textOf(".members h2"), QStringLiteral("В комнате — 31"));
    QCOMPARE(page.count(".room"), 2);
    QCOMPARE(page.textOf(".room.current .roomName"), QStringLiteral("Лобби"));
    QCOMPARE(page.count(".stream"), 4);
    QCOMPARE(page.count(".stream.watching"), 1);
    QCOMPARE(page.textOf("li.message[data-id='1199'] .body"), QStringLiteral("Сообщение номер 199"));
    QCOMPARE(page.textOf(".titlebar .titleRoom"), QStringLiteral("Лобби"));
    QVERIFY(page.exists(".music"));
    QVERIFY(page.exists(".voiceBar text=Отключиться"));
    // The view starts at the newest message.
    QVERIFY(page.waitFor("(() => { const l = document.querySelector('.messages'); return l.scrollHeight - l.scrollTop - l.clientHeight < 2; })()"));
    // screenshot() answers with the path of the picture, and an empty one counts as failure. It is
    // taken after the wait for the end of the list, so the picture shows the newest messages.
    QVERIFY(!page.screenshot("main-full-room").isEmpty());
    QCOMPARE(errors(), QStringList());
}

void TestPageDisplay::messagesAreHandled_data()
{
    // The steps column holds small commands that pagesteps::run carries out in order: post with a
    // JSON message, click or hover with a selector, wait with a script. The shown column is a
    // script that has to become true afterwards.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("shown");

    // The column types must match the addColumn calls, or Qt Test stops at the row. The
    // expectation goes through fromUtf8 because it holds Cyrillic text that is compared with what
    // the page displays.
    auto row = [](const char* name, const QStringList& steps, const char* shown) { QTest::newRow(name) << steps << QString::fromUtf8(shown); };
    row("notice", {R"(post {"type":"notice","text":"Сначала скачайте файл"})"}, "document.querySelector('.notice').textContent === 'Сначала скачайте файл'");
    row("wake ping", {R"(post {"type":"userPing","sender":"member07"})"}, "document.querySelector('.notice.ping').textContent === 'member07 зовёт вас'");
    // The speaking mark lasts 350 ms after the last "speaking": a look on a busy machine may come
    // later, so the page notes it as it is shown.
    const char* noteSpeaking =
        "wait (window.__spoke = {seen: false}, window.__spokeWatch = window.__spokeWatch || new MutationObserver(() => {"
        " if (document.querySelector('.member.speaking[data-name=member01]')) window.__spoke.seen = true; }),"
        " window.__spokeWatch.observe(document.body, {subtree: true, childList: true, attributes: true}), true)";
    // noteSpeaking is written as a wait step but is true at once: its comma expression ends in
    // true. On the way it resets the seen flag and starts the observer, which must happen before
    // the message is posted. The observer itself is kept in window.__spokeWatch, so repeating the
    // step does not create a second one.
    row("speaking", {noteSpeaking, R"(post {"type":"speaking","name":"member01"})"}, "window.__spoke.seen");
    // The extra wait proves that the mark was there before its end is checked. Without it the last
    // script could be true straight away, before the page had marked anyone, and the row would
    // pass without testing the timeout.
    row("speaking ends", {noteSpeaking, R"(post {"type":"speaking","name":"member01"})", "wait window.__spoke.seen"},
        "!document.querySelector('.member.speaking')");
    // Both the look and the accessible value are checked: the meter carries the transmitting
    // class, and aria-valuenow holds the level as text, so a db of -20 has to read exactly -20.
    row("microphone level", {R"(post {"type":"microphoneLevel","db":-20,"threshold":-45,"transmitting":true})"},
        "!!document.querySelector('.voiceBar .meter.transmitting') && document.querySelector('.voiceBar .meter').getAttribute('aria-valuenow') === '-20'");
    row("avatar", {QStringLiteral(R"(post {"type":"avatar","name":"member01","image":"%1"})").arg(Pixel)},
        "document.querySelector('.member[data-name=member01] img.avatar').src.startsWith('data:image/png')");
    // The picture is set and waited for before the empty image is posted. Otherwise the absence
    // checked at the end would already hold for a member who never had a picture.
    row("avatar removed", {QStringLiteral(R"(post {"type":"avatar","name":"member01","image":"%1"})").arg(Pixel),
                           "wait !!document.querySelector('.member[data-name=member01] img.avatar')", R"(post {"type":"avatar","name":"member01","image":""})"},
        "!document.querySelector('.member[data-name=member01] img.avatar')");
    // Takes two messages: the state brings a chat message whose attachment has an id, and the
    // media message then delivers the image under that same id. The two ids have to stay equal for
    // the picture to find its place.
    row("chat picture", {R"(post {"type":"state","messages":[{"id":"5","nickname":"ann","label":"ann","body":"","created_at":1,"attachment":{"id":"6f1c2b4e-8a9d-4c3b-9e2f-0a1b2c3d4e5f","name":"кот.png","size":70,"expired":false}}],"chatEpoch":"x:1","name":"me"})",
                         QStringLiteral(R"(post {"type":"media","id":"6f1c2b4e-8a9d-4c3b-9e2f-0a1b2c3d4e5f","image":"%1"})").arg(Pixel)},
        "!!document.querySelector('li.message[data-id=\"5\"] .picture img')");
    // The file player counts in milliseconds: position 61000 is 61 seconds, shown as 1:01, and
    // duration 3600000 is one hour, shown as 1:00:00. The shared music row further down uses
    // seconds.
    row("file player", {R"(post {"type":"filePlayer","open":true,"title":"фильм.mkv","duration":3600000,"position":61000,"playing":true,"volume":70,"muted":false,"fullscreen":false,"error":""})"},
        "document.querySelector('.playerTitle').textContent === 'фильм.mkv' && document.querySelector('.filePlayer .time').textContent === '1:01 / 1:00:00'");
    row("file player closes", {R"(post {"type":"filePlayer","open":true,"title":"a"})", "wait !!document.querySelector('.filePlayer')",
                               R"(post {"type":"filePlayer","open":false})"}, "!document.querySelector('.filePlayer')");
    row("file player error", {R"(post {"type":"filePlayer","open":true,"title":"a","error":"Формат не поддерживается"})"},
        "document.querySelector('.filePlayer .error').textContent === 'Формат не поддерживается'");
    // getClientRects() is empty for an element that is not rendered, so this shows that the main
    // view is hidden while the stage is up, though it is still in the document.
    row("inline fullscreen", {R"(post {"type":"playerMode","name":"member00","inline":true})"},
        "!!document.querySelector('.stage.inline canvas[data-name=member00]') && !document.querySelector('.app').getClientRects().length");
    // An empty name is what ends the mode, with inline still true. The wait in the middle makes
    // sure the stage had appeared, so that its absence afterwards means it was taken away.
    row("inline fullscreen ends", {R"(post {"type":"playerMode","name":"member00","inline":true})", "wait !!document.querySelector('.stage')",
                                   R"(post {"type":"playerMode","name":"","inline":true})"},
        "!document.querySelector('.stage') && document.querySelector('.app').getClientRects().length > 0");
    // The same message without the inline key leads to a viewer stage with the name as its title,
    // where the row above it expects an inline one.
    row("viewer window", {R"(post {"type":"playerMode","name":"member00"})"},
        "!!document.querySelector('.stage.viewer canvas[data-name=member00]') && document.querySelector('.stageTitle').textContent === 'member00'");
    // A file served from the local machine is accepted and its URL reaches the video element
    // unchanged. The next row gives a web host instead and expects a text in place of the video.
    row("media popout", {R"(post {"type":"mediaPopout","title":"клип.mp4","url":"http://127.0.0.1:9/a/clip.mp4","id":"5","position":3})"},
        "document.querySelector('.stage.popout video').getAttribute('src') === 'http://127.0.0.1:9/a/clip.mp4' && document.querySelector('.stageTitle').textContent === 'клип.mp4'");
    row("media popout of elsewhere", {R"(post {"type":"mediaPopout","title":"клип.mp4","url":"https://example.com/clip.mp4","id":"5"})"},
        "!document.querySelector('.stage.popout video') && document.querySelector('.stage.popout').textContent.includes('Файл недоступен')");
    // The sharing dialog has to be opened by the click before the sources arrive, since the list
    // is looked for inside it. Only the first source carries an image, and the second shows that
    // one without is still listed.
    row("capture sources", {"click .voiceBar [aria-label='Показать экран']",
                            QStringLiteral(R"(post {"type":"captureSources","sources":[{"id":"HDMI-1","kind":"screen","label":"Экран 1","width":1920,"height":1080,"image":"%1"},{"id":"window:9","kind":"window","window":"9","label":"Окно","width":10,"height":10}]})").arg(Pixel)},
        "document.querySelectorAll('.source').length === 2 && !!document.querySelector('.source[data-source=HDMI-1] img')");
    // The preview names its window by the bare number 9, while the source's own id is window:9.
    // They are matched through the source's window field, so that field has to be present in the
    // list.
    row("capture preview", {"click .voiceBar [aria-label='Показать экран']",
                            R"(post {"type":"captureSources","sources":[{"id":"window:9","kind":"window","window":"9","label":"Окно","width":10,"height":10}]})",
                            QStringLiteral(R"(post {"type":"capturePreview","window":"9","image":"%1"})").arg(Pixel)},
        "!!document.querySelector('.source[data-source=\"window:9\"] img')");
    // A data URL with nothing after the comma stands for a preview that could not be made. The
    // page then has to put words in the picture's place and not an img element with nothing to
    // draw.
    row("capture preview refused", {"click .voiceBar [aria-label='Показать экран']",
                                    R"(post {"type":"captureSources","sources":[{"id":"window:9","kind":"window","window":"9","label":"Окно","width":10,"height":10}]})",
                                    R"(post {"type":"capturePreview","window":"9","image":"data:image/jpeg;base64,"})"},
        "!document.querySelector('.source img') && document.querySelector('.source').textContent.includes('Нет превью')");
    row("voice monitor", {"click .voiceBar [aria-label='Настройки']", R"(post {"type":"voiceMonitorState","active":true,"listening":true})"},
        "!!document.querySelector('.micCheck') && document.querySelector('.micCheck').textContent.includes('Остановить проверку')");
    row("edited avatar", {"click .meButton", QStringLiteral(R"(post {"type":"editedAvatar","image":"%1"})").arg(Pixel)},
        "document.querySelector('.profileAvatar img.avatar').src.startsWith('data:image/png')");
    // Inside the raw literal the doubled backslashes are JSON escapes, so the game's id arrives
    // with single ones. The settings must be open and the overlay tab chosen before the list is
    // posted.
    row("overlay games", {"click .voiceBar [aria-label='Настройки']", "click .tabs text=Оверлей",
                          R"(post {"type":"overlayGames","games":[{"id":"c:\\a\\b.exe","name":"Б","window":"1"},{"id":"d.exe","name":"Д","window":"2"}]})"},
        "document.querySelectorAll('.game').length === 2");
    // The journal is opened by the user first and its entries come afterwards, tagged with the
    // room id. That id has to be the room whose button was clicked, here lobby.
    row("activity log", {"hover .room[data-room=lobby]", "click .room[data-room=lobby] [aria-label='Журнал комнаты']",
                         R"(post {"type":"channelHistory","room":"lobby","entries":[{"id":"2","nickname":"ann","text":"создала комнату","created_at":1700000000000}]})"},
        "document.querySelector('.activity li b').textContent === 'ann' && document.querySelector('.activity li span').textContent === 'создала комнату'");
    row("update banner", {R"(post {"type":"state","name":"me","update":{"available":true,"version":"3.0","canInstall":true}})"},
        "document.querySelector('.updateBanner span').textContent === 'Доступна версия 3.0'");
    // Sizes are shown in units of 1048576 bytes with one decimal: done is exactly one unit and
    // total exactly two, hence 1.0 and 2.0 in the expected text.
    row("transfer", {R"(post {"type":"state","name":"me","transfer":{"visible":true,"name":"a.zip","direction":"download","status":"transferring","done":1048576,"total":2097152,"error":""}})"},
        "document.querySelector('.transfer').textContent.includes('1.0 МБ из 2.0 МБ')");
    // The reply carries only an id and the deleted flag, no author or text, so the quote must
    // manage without them and show the fixed wording.
    row("reply to a removed message", {R"(post {"type":"state","name":"me","chatEpoch":"x:2","messages":[{"id":"9","nickname":"ann","body":"да","reply":{"id":"8","deleted":true}}]})"},
        "document.querySelector('li.message[data-id=\"9\"] .replyQuote').textContent === 'Сообщение удалено'");
    // Music times are in seconds, unlike the file player's: 61 becomes 1:01 and 180 becomes 3:00.
    // The track line joins title and artist with a dash.
    row("music", {R"(post {"type":"state","name":"me","music":{"owner":"ann","controller":"bob","volume":30,"muted":true,"supported":true,"track":{"title":"Песня","artist":"Группа","playing":true,"position":61,"duration":180}}})"},
        "document.querySelector('.musicTrack').textContent === 'Песня — Группа' && document.querySelector('.music .time').textContent === '1:01 / 3:00'");
    // With no music key in the state the panel is absent. The following rows do have the key, so
    // they check first that the panel exists and only then what it says.
    row("no music", {R"(post {"type":"state","name":"me"})"}, "!document.querySelector('.music')");
    // Whether the server offers music is said only once connected: before, it is not known.
    row("music unknown before connecting", {R"(post {"type":"state","name":"me","music":{"volume":65,"supported":false}})"},
        "!!document.querySelector('.music') && !document.querySelector('.music').textContent.includes('не поддерживает')");
    row("music not offered by the server", {R"(post {"type":"state","name":"me","connected":true,"music":{"volume":65,"supported":false}})"},
        "document.querySelector('.music').textContent.includes('Сервер не поддерживает общую музыку')");
    row("music offered by the server", {R"(post {"type":"state","name":"me","connected":true,"music":{"volume":65,"supported":true}})"},
        "!!document.querySelector('.music') && !document.querySelector('.music').textContent.includes('не поддерживает')");
    // While its connection is down the server's offer is not known; while the server is out of
    // reach, that is what is said.
    row("music while its connection is down", {R"(post {"type":"state","name":"me","connected":true,"music":{"volume":65,"supported":false,"online":false}})"},
        "!!document.querySelector('.music') && !document.querySelector('.music').textContent.includes('не поддерживает')");
    row("music while the server is out of reach",
        {R"(post {"type":"state","name":"me","connected":true,"reconnecting":true,"music":{"volume":65,"supported":false,"online":false}})"},
        "document.querySelector('.music').textContent.includes('Музыка недоступна: нет связи с сервером')"
        " && !document.querySelector('.music').textContent.includes('не поддерживает')");
    // Today's message shows its time; one of another year names the year as well.
    row("message times", {QStringLiteral(R"(post {"type":"state","name":"me","chatEpoch":"x:3","messages":[)"
                                         R"({"id":"1","nickname":"ann","body":"давно","created_at":1700000000000},)"
                                         R"({"id":"2","nickname":"ann","body":"сейчас","created_at":%1}]})")
                              .arg(QDateTime::currentMSecsSinceEpoch())},
        "/2023/.test(document.querySelector('li.message[data-id=\"1\"] time').textContent)"
        " && /^\\d\\d:\\d\\d$/.test(document.querySelector('li.message[data-id=\"2\"] time').textContent)");
    row("connecting", {R"(post {"type":"state","name":"me","displayName":"me","connecting":true})"},
        "document.querySelector('.connectButton').textContent === 'Отменить'");
}

void TestPageDisplay::messagesAreHandled()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, shown);
    // The base state goes in first so that the rows find members, a voice bar and a chat to act
    // on. Rows that post a state of their own do so on top of it.
    QVERIFY(show(baseState()));
    // run() returns the step it could not carry out, and an empty string when it got through them.
    // Checking that separately tells a step that failed from an expectation that was not met.
    const QString failed = pagesteps::run(page, steps);
    QVERIFY2(failed.isEmpty(), qPrintable("could not: " + failed));
    // waitFor is used rather than a single look, because the page may draw its answer to a message
    // some time after the step was done. The script itself is the failure text, so the log shows
    // what was expected.
    QVERIFY2(page.waitFor(shown), qPrintable(shown));
    QCOMPARE(errors(), QStringList());
}

void TestPageDisplay::malformedMessagesAreHarmless_data()
{
    QTest::addColumn<QStringList>("messages");
    auto row = [](const char* name, const QStringList& messages) { QTest::newRow(name) << messages; };
    // Fields that should be objects, arrays, strings or numbers are swapped for one another here.
    // The next row keeps the outer arrays right and breaks the entries inside them, which takes
    // the page further into its drawing code.
    row("state of wrong types", {R"({"type":"state","name":5,"rooms":"x","users":{"a":1},"streams":[null,1,"s",[]],"messages":7,"settings":[],"music":"on","update":null,"transfer":[1],"chatEpoch":{},"firstUnread":-1})"});
    row("entries of wrong types", {R"({"type":"state","name":"me","rooms":[{"id":{"x":1},"name":[]},{"id":5,"name":null}],"users":[{"name":7},{"name":"a","room":[],"micMuted":"yes","volume":"loud"}],"messages":[{"id":7},{"id":"1","body":{"x":1},"attachment":"f","reply":5},{"id":"2","attachment":{"id":5,"name":null,"size":"big","url":"javascript:void0"}}],"streams":[{"name":"s","metrics":"m"},{"name":"t","metrics":{"width":"wide","fps":null}}]})"});
    row("every key missing", {R"({"type":"state"})"});
    // In a JSON text __proto__ is an ordinary key. It could become harmful only if the page copied
    // or merged the state carelessly into another object, which the polluted check in the test
    // below would reveal.
    row("prototype keys", {R"({"type":"state","name":"me","__proto__":{"polluted":true},"users":[{"name":"a","__proto__":{"x":1}}],"constructor":{"prototype":{"polluted":true}}})"});
    // Besides its size, 5000 users and 2000 rooms, this row repeats one name and one id
    // throughout, so it also tests lists whose keys are not unique. The two-argument arg() fills
    // both places at once and does not search the inserted text for place markers.
    row("huge arrays", {QStringLiteral(R"({"type":"state","name":"me","users":[%1],"rooms":[%2]})")
                            .arg(QStringList(5000, R"({"name":"u","room":"lobby"})").join(','), QStringList(2000, R"({"id":"r","name":"r"})").join(','))});
    // Opens 200 objects, puts an empty one inside and closes them again, so music is 201 levels
    // deep. The two repeat counts must agree, or the text would not parse and the test would stop
    // at its isEmpty check.
    row("deep nesting", {QStringLiteral(R"({"type":"state","name":"me","music":%1{}%2})").arg(QString("{\"a\":").repeated(200), QString("}").repeated(200))});
    row("events of wrong types", {R"({"type":"notice","text":{"x":1}})", R"({"type":"userPing"})", R"({"type":"speaking","name":[1]})",
                                  R"({"type":"microphoneLevel","db":"loud","threshold":null})", R"({"type":"avatar","name":5,"image":"javascript:void0"})",
                                  R"({"type":"media","id":[],"image":7})", R"({"type":"filePlayer","open":"yes","duration":"long","position":{}})",
                                  R"({"type":"captureSources","sources":"all"})", R"({"type":"capturePreview","window":5})",
                                  R"({"type":"voiceMonitorState","active":"on"})", R"({"type":"editedAvatar","image":null})",
                                  R"({"type":"overlayGames","games":{"a":1}})", R"({"type":"channelHistory","entries":"none"})",
                                  R"({"type":"videoBuffer","name":5,"buffer":[],"width":"w"})", R"({"type":"videoFrame","name":"x","buffer":"9","sequence":1})",
                                  R"({"type":"clearFrameBuffers"})", R"({"type":"startup","extra":true})",
                                  R"({"type":"playerMode","name":"","inline":"yes"})"});
    // Kept apart from the other event messages because a popout message can turn the page into one
    // that shows a file. The test then accepts the popout stage in place of the 40 messages.
    row("popout of wrong types", {R"({"type":"mediaPopout","title":5,"url":["x"],"position":"end"})"});
    // Names such as constructor and toString exist on plain JavaScript objects. A handler table
    // looked up without care would find an inherited function under them, so they have to be
    // ignored like an unknown type.
    row("unknown and untyped", {R"({"type":"nothing"})", R"({"text":"no type"})", R"({"type":7})", R"({"type":"__proto__"})",
                                R"({"type":"constructor"})", R"({"type":"toString"})", R"({"type":"hasOwnProperty"})"});
}

void TestPageDisplay::malformedMessagesAreHarmless()
{
    QFETCH(QStringList, messages);
    QVERIFY(show(baseState()));
    for (const QString& m : messages) {
        const QJsonObject message = parse(m);
        // Guards the rows themselves: a typing error in a literal would parse to an empty object,
        // and the test would then pass without having sent what the row describes.
        QVERIFY2(!message.isEmpty(), qPrintable(m.left(200)));
        page.post(message);
    }
    // The messages are posted without waiting in between. Errors are read only after the page has
    // settled, so that those raised while drawing are counted too.
    page.settle();
    QCOMPARE(errors(), QStringList());
    // If a key from the prototype row had reached Object.prototype, this lookup would be true.
    // Otherwise the property is undefined, which toBool() turns into false.
    QVERIFY(!page.eval("Object.prototype.polluted").toBool());
    // The page still draws a good state (a popout page shows its file instead).
    QVERIFY(page.postState(baseState()));
    QVERIFY(page.exists(".stage.popout") || page.count("li.message") == 40);
    QCOMPARE(errors(), QStringList());
}

void TestPageDisplay::hostileTextsStayText_data()
{
    QTest::addColumn<QString>("hostile");
    // The rows assign window.__pwned in different ways, so the shared Harmed script can tell by
    // that one variable whether a text was run.
    QTest::newRow("markup") << QStringLiteral("<img src=x onerror=\"window.__pwned=1\"><b>жирный</b>");
    QTest::newRow("script") << QStringLiteral("<script>window.__pwned=1</script>");
    QTest::newRow("javascript link") << QStringLiteral("javascript:window.__pwned=1");
    // The quote and bracket would end an attribute and its tag if the link were built by joining
    // strings. The row begins like a web link, so it also tests what the page makes clickable.
    QTest::newRow("link with a quote") << QStringLiteral("https://example.com/\"><img src=x onerror=window.__pwned=1>");
    QTest::newRow("bidi override") << QStringLiteral("\u202Egnp.exe\u202C \u2066изолят\u2069");
    QTest::newRow("line separators") << QStringLiteral("раз\u2028два\u2029три");
    QTest::newRow("template syntax") << QStringLiteral("${window.__pwned=1} {{constructor.constructor('window.__pwned=1')()}}");
    // The letter with code 0x0416 takes two bytes in UTF-8, so 2000 of them make 4000 bytes while
    // the string's length stays 2000.
    QTest::newRow("4000 bytes") << QString(2000, QChar(0x0416));
}

// A member's texts reach every place they are shown as exactly what was typed, and add nothing
// to the page: no element, no handler, no navigation.
void TestPageDisplay::hostileTextsStayText()
{
    QFETCH(QString, hostile);
    // The name is the first 32 UTF-16 units of the text, so a longer text reaches the name cut
    // short: the script row has 33 and loses its last bracket. Checks on the name therefore use
    // nickname, and checks on labels use the whole text.
    const QString nickname = hostile.left(32);
    QJsonObject state = baseState(3);
    // QJsonObject hands out copies, so an array is taken out, extended and put back. Without the
    // insert that follows, the state would keep its old users. The messages, rooms and streams
    // below are handled the same way.
    QJsonArray users = state.value("users").toArray();
    QJsonObject user = pageUser(nickname, "lobby", true);
    user.insert("label", hostile + " (" + hostile + ")");
    user.insert("alias", hostile);
    users.append(user);
    state.insert("users", users);
    QJsonArray messages = state.value("messages").toArray();
    // Id 2000 lies well above those of the fixture's three messages, so the selectors with data-id
    // 2000 find this message and no other.
    QJsonObject message = chatMessage(2000, nickname, hostile);
    message.insert("label", hostile);
    message.insert("attachment", QJsonObject{{"id", "6f1c2b4e-8a9d-4c3b-9e2f-0a1b2c3d4e5f"}, {"name", hostile}, {"size", 1}});
    messages.append(message);
    state.insert("messages", messages);
    QJsonArray rooms = state.value("rooms").toArray();
    rooms.append(QJsonObject{{"id", "evil"}, {"name", hostile}, {"description", hostile}, {"canEdit", true}});
    state.insert("rooms", rooms);
    QJsonArray streams = state.value("streams").toArray();
    QJsonObject stream = pageStream(nickname, false);
    stream.insert("label", hostile);
    streams.append(stream);
    state.insert("streams", streams);
    state.insert("about", hostile);
    state.insert("chatRoomName", hostile);
    QJsonObject music = state.value("music").toObject();
    music.insert("owner", nickname);
    music.insert("track", QJsonObject{{"title", hostile}, {"artist", ""}});
    state.insert("music", music);
    QVERIFY(show(state));
    page.post({{"type", "notice"}, {"text", hostile}});
    page.settle();

    // The text goes into the scripts as a JavaScript literal made by jsString, not pasted between
    // quotes. Otherwise the quotes in some rows would break the test's own script before the page
    // was tested at all.
    const QString h = jsString(hostile);
    QVERIFY(page.waitFor(QStringLiteral("document.querySelector('li.message[data-id=\"2000\"] .body').textContent === %1").arg(h)));
    QCOMPARE(page.textOf("li.message[data-id='2000'] .author"), hostile);
    QCOMPARE(page.textOf("li.message[data-id='2000'] .fileName"), hostile);
    QCOMPARE(page.textOf(".room[data-room=evil] .roomName"), hostile);
    // The name is used in a selector here, so it passes through CSS.escape in the page after
    // jsString has made it a literal. The two do different jobs: one protects the script, the
    // other the selector.
    QCOMPARE(page.eval(QStringLiteral("document.querySelector('.member[data-name=' + CSS.escape(%1) + '] .memberName').textContent").arg(jsString(nickname))).toString(),
             hostile + " (" + hostile + ")");
    // The stream was appended at the end of the list, which is why it can be found as the last
    // child without using its hostile name in a selector.
    QCOMPARE(page.eval("document.querySelector('.stream:last-child .streamName').textContent").toString(), hostile);
    QCOMPARE(page.textOf(".musicTrack"), hostile);
    // The title element's text has one character in front of the room name, so mid(1) drops it
    // before the comparison.
    QCOMPARE(page.textOf(".chatTitle").mid(1), hostile);
    QVERIFY(page.waitFor(QStringLiteral("[...document.querySelectorAll('.notice span')].some(s => s.textContent === %1)").arg(h)));
    // The alias and the about text come back in their fields as they were.
    QVERIFY(page.click(QStringLiteral(".member[data-name='%1'] .memberRow").arg(QString(nickname).replace("'", "\\'").replace("\"", "\\\""))) ||
            page.eval(QStringLiteral("!!document.querySelector('.member[data-name=' + CSS.escape(%1) + ']')").arg(jsString(nickname))).toBool());
    QVERIFY(page.click(".meButton"));
    // The value of the text field is read and not its content as an element, because value is what
    // the user would see, edit and send back.
    QVERIFY(page.waitFor(QStringLiteral("document.querySelector('.modal textarea').value === %1").arg(h)));
    // Clicking what looks like a link goes nowhere but to the client, and only for web links.
    const qsizetype from = page.mark();
    // The profile dialog opened above is still up, so Escape comes before the click on the
    // message.
    page.key(Qt::Key_Escape);
    // Only some of the rows contain something the page turns into a link, and for the others there
    // is nothing to click. If the javascript row became a link, its URL would fail the check on
    // https below.
    if (page.exists("li.message[data-id='2000'] .link")) {
        QVERIFY(page.click("li.message[data-id='2000'] .link"));
        const QJsonObject link = page.waitAction("link", from);
        QVERIFY(link.value("url").toString().startsWith("https://"));
    }
    // Asked last, after the clicks, so that it also covers what the member panel, the profile
    // dialog and the link may have set off. True means harm: a changed address or number of
    // scripts, an inline handler, a script URL, or a picture that is not embedded data.
    QVERIFY2(!page.eval(QString::fromLatin1(Harmed)).toBool(), "the page was changed by a text");
    QCOMPARE(errors(), QStringList());
}

// States every 300 ms, as the client sends them, disturb nothing the user is doing: the typed
// text, its selection and the focus, an open member panel with its half-typed alias, and the
// place in the chat.
void TestPageDisplay::statesKeepWhatTheUserDoes()
{
    QJsonObject state = baseState(200);
    QVERIFY(show(state));
    QVERIFY(page.click(".member[data-name=member02] .memberRow"));
    QVERIFY(page.click(".member[data-name=member02] [aria-label='Псевдоним']"));
    // The alias is typed but not confirmed, and the focus then moves to the message field. So the
    // half-typed alias exists only in the page, and redrawing the member from a state could wipe
    // it out.
    page.type("Вася");
    QVERIFY(page.click(".messageField"));
    page.type("черновик сообщения");
    // Two presses with Shift select the last two characters. A selection is more easily lost than
    // a cursor at the end of the text, since writing the same value back into the field can
    // already drop it.
    page.key(Qt::Key_Left, Qt::ShiftModifier);
    page.key(Qt::Key_Left, Qt::ShiftModifier);
    page.wheel(".messages", 4);
    page.settle();
    const QString scroll = "document.querySelector('.messages').scrollTop";
    const double before = page.eval(scroll).toDouble();
    // At 0 the list would be at its very top, where keeping the place proves little. This makes
    // sure there are messages above the view as well.
    QVERIFY(before > 0);
    // Finds the message under a point 100 pixels in and 60 down from the list's corner and returns
    // its id with its rounded top, such as 1150@212. Comparing this along with scrollTop catches
    // rows that changed height while the scroll offset stayed the same.
    const QString anchorTop = "(() => { const l = document.querySelector('.messages'); const e = document.elementFromPoint(l.getBoundingClientRect().left + 100, l.getBoundingClientRect().top + 60).closest('li.message'); return e ? e.dataset.id + '@' + Math.round(e.getBoundingClientRect().top) : ''; })()";
    const QString anchor = page.eval(anchorTop).toString();
    QVERIFY(!anchor.isEmpty());
    // Six rounds of 300 ms, close to two seconds in all. The microphone mark flips between rounds,
    // so there is something to redraw in each.
    for (int i = 0; i < 6; ++i) {
        // Each state differs a little: a member speaks up, the counters move.
        QJsonArray users = state.value("users").toArray();
        QJsonObject user = users.at(5).toObject();
        user.insert("micMuted", i % 2 == 0);
        users.replace(5, user);
        state.insert("users", users);
        // Runs from 1199 up to 1204 as text, moving on by one in each round while the messages
        // themselves stay the same.
        state.insert("lastLive", QString::number(1199 + i));
        QVERIFY(page.postState(state));
        // qWait keeps the event loop running, which a plain sleep would not, so messages between
        // the test and the page are still delivered during the pause.
        QTest::qWait(300);
    }
    QCOMPARE(page.eval("document.activeElement.className").toString(), QStringLiteral("messageField"));
    QCOMPARE(page.eval("document.activeElement.value").toString(), QStringLiteral("черновик сообщения"));
    // The draft has 18 characters, 8 and a space and 9, so selecting back two from the end gives
    // 16 to 18.
    QCOMPARE(page.eval("[document.activeElement.selectionStart, document.activeElement.selectionEnd].join()").toString(), QStringLiteral("16,18"));
    QCOMPARE(page.eval("document.querySelector('.member[data-name=member02] [aria-label=\"Псевдоним\"]').value").toString(), QStringLiteral("Вася"));
    // QCOMPARE allows doubles a tiny relative difference, which covers rounding but not a shift of
    // one pixel.
    QCOMPARE(page.eval(scroll).toDouble(), before);
    QCOMPARE(page.eval(anchorTop).toString(), anchor);
    QCOMPARE(errors(), QStringList());
}

// Going through the settings tabs by clicking them one after another: the tab row stays under the
// pointer whatever each tab holds.
void TestPageDisplay::settingsTabsStayInPlace()
{
    QVERIFY(show(baseState()));
    QVERIFY(page.click(".voiceBar [aria-label='Настройки']"));
    QVERIFY(page.waitFor("!!document.querySelector('.modal.settings .tabs')"));
    // Measured once, right after the dialog opened. Each tab is compared with this first rectangle
    // rather than with the one before it, so small shifts cannot add up unnoticed.
    const QRect tabs = page.rectOf(".modal.settings .tabs");
    QVERIFY(!tabs.isEmpty());
    for (const QString& tab : QStringList{"Звуки", "Оверлей", "Файлы", "Обновления", "Голос"}) {
        QVERIFY2(page.click(".tabs text=" + tab), qPrintable(tab));
        // Waits until the chosen tab is the one marked on. Measuring directly after the click
        // might still find the old tab's layout. The !!b test covers the moment when no button is
        // marked.
        QVERIFY2(page.waitFor("(b => !!b && b.textContent === " + jsString(tab) + ")(document.querySelector('.tabs button.on'))"),
                 qPrintable(tab));
        // Its left end and height, that is: a tab that scrolls takes a scroll bar's width off the right.
        const QRect now = page.rectOf(".modal.settings .tabs");
        QCOMPARE(now.topLeft(), tabs.topLeft());
        QCOMPARE(now.height(), tabs.height());
    }
    QCOMPARE(errors(), QStringList());
}

// A page of older messages put in front keeps the message being read where it was.
void TestPageDisplay::olderPageKeepsTheReadingPlace()
{
    // The later part of the chat: 100 messages beginning at id 1100. The second fixture below has
    // 200 from id 1000, so it ends at the same message and adds 100 in front.
    PageFixture later;
    later.messages = 100;
    later.firstMessageId = 1100;
    QJsonObject state = later.state();
    QVERIFY(show(state));
    page.wheel(".messages", 6);
    page.settle();
    // Returns the id and rounded top of the message lying 80 pixels below the list's upper edge,
    // joined by @. It is empty when that point is on no message, which the check below rules out.
    const QString where = "(() => { const l = document.querySelector('.messages'); const e = document.elementFromPoint(l.getBoundingClientRect().left + 100, l.getBoundingClientRect().top + 80).closest('li.message'); return e ? e.dataset.id + '@' + Math.round(e.getBoundingClientRect().top) : ''; })()";
    const QString before = page.eval(where).toString();
    QVERIFY(!before.isEmpty());
    PageFixture all;
    all.messages = 200;
    all.firstMessageId = 1000;
    QJsonObject more = all.state();
    // Both states carry the same epoch, so what reaches the page is the same chat grown at its
    // front and not a different one, for which keeping the reading place would mean nothing.
    more.insert("chatEpoch", state.value("chatEpoch"));
    QVERIFY(page.postState(more));
    QCOMPARE(page.count("li.message"), 200);
    // The same message, within a pixel of where it was.
    const QStringList after = page.eval(where).toString().split('@');
    QCOMPARE(after.value(0), before.split('@').value(0));
    // Both tops were rounded before they were compared, so positions that are almost equal may
    // come out one apart. The id on the line before has to match exactly.
    QVERIFY2(qAbs(after.value(1).toInt() - before.split('@').value(1).toInt()) <= 1, qPrintable(after.join('@') + " / " + before));
    QCOMPARE(errors(), QStringList());
}

// A view at the newest message stays there when the list loses height (the transfer bar comes)
// between a scroll and the scroll event a frame later; a view the user scrolled up stays put.
void TestPageDisplay::endStaysInViewAsTheListShrinks()
{
    QVERIFY(show(baseState(40)));
    const QString list = "document.querySelector('ol.messages')";
    // One pixel of tolerance covers fractional scroll offsets. The absence of the button that
    // leads to the latest messages shows that the page itself also believes it is at the end.
    const QString atEnd = "(l => l.scrollTop + l.clientHeight >= l.scrollHeight - 1 && !document.querySelector('.toLatest'))(" + list + ")";
    QVERIFY(page.waitFor(atEnd));
    // A scroll event a step short of the end, still within it: the next scroll is downwards.
    const QString scrolledOnce = "(window.__scrolled = false, " + list + ".addEventListener('scroll', () => { window.__scrolled = true; }, {once: true}), true)";
    // Arms the flag before the scroll that should set it. The listener removes itself after one
    // event, so it has to be armed anew for the second scroll.
    QVERIFY(page.eval(scrolledOnce).toBool());
    // Ten pixels short of the end leaves room for the next scroll to move. Setting scrollTop to
    // where it already is would send no scroll event, and the wait after the shrink would never
    // finish.
    QVERIFY(page.eval("(l => { l.scrollTop = l.scrollHeight - l.clientHeight - 10; return true; })(" + list + ")").toBool());
    QVERIFY(page.waitFor("window.__scrolled"));
    // The page scrolls to the end and the list shrinks in the same task, as when the grown list
    // is scrolled to its end and the transfer bar shows before the next frame.
    const QString shrink = "(l => { const area = document.querySelector('.messageArea'); l.scrollTop = l.scrollHeight;"
                           " area.style.flex = '0 0 ' + (area.clientHeight - 80) + 'px'; return true; })(" + list + ")";
    QVERIFY(page.eval(scrolledOnce).toBool());
    QVERIFY(page.eval(shrink).toBool());
    QVERIFY(page.waitFor("window.__scrolled"));
    // The failure text gives offset, view height and content height, which shows how far from the
    // end the list stopped.
    QVERIFY2(page.waitFor(atEnd),
             qPrintable(page.eval("(l => `${l.scrollTop} + ${l.clientHeight} of ${l.scrollHeight}`)(" + list + ")").toString()));

    // The user's own scroll up leaves the end, and a list shrinking then keeps the user's place.
    page.wheel(".messages", 3);
    // The button appearing is the sign that the page has taken note of the user's scroll. Only
    // after that does shrinking the list test the other case.
    QVERIFY(page.waitFor("!!document.querySelector('.toLatest')"));
    const int place = page.eval(list + ".scrollTop").toInt();
    QVERIFY(page.eval("(() => { const area = document.querySelector('.messageArea'); area.style.flex = '0 0 ' + (area.clientHeight - 40) + 'px'; return true; })()").toBool());
    page.settle();
    // Following the end would make the offset larger, so not exceeding the old place shows that
    // the list did not follow. The button still being there says the same from the page's side.
    QVERIFY(page.eval(list + ".scrollTop").toInt() <= place);
    QVERIFY(page.exists(".toLatest"));
    QCOMPARE(errors(), QStringList());
}

// The client's scroll target brings that message into view, once per serial.
void TestPageDisplay::scrollTargetIsShown()
{
    QJsonObject state = baseState(200);
    QVERIFY(show(state));
    // Message 1010 is near the front of 200 while the view starts at the newest, so it is out of
    // sight until the target is obeyed.
    state.insert("scrollTarget", "1010");
    state.insert("scrollSerial", "1");
    QVERIFY(page.postState(state));
    // Asks that the whole message lies within the list, top and bottom, so one cut off by an edge
    // does not count as shown. It is a call expression, which is why the negation further down can
    // simply be put in front.
    const QString visible = "(() => { const l = document.querySelector('.messages').getBoundingClientRect(); const r = document.querySelector('li.message[data-id=\"1010\"]').getBoundingClientRect(); return r.top >= l.top && r.bottom <= l.bottom; })()";
    QVERIFY(page.waitFor(visible));
    // A negative count turns the wheel towards the newer messages, opposite to the positive counts
    // used elsewhere to scroll up.
    page.wheel(".messages", -30);
    // The engine may animate the scroll over several frames.
    QVERIFY(page.waitFor("!" + visible));
    // The very same state with serial 1 again, as happens when states are sent regularly. If the
    // page obeyed it a second time, the user would be pulled back to the message, and the last
    // check would find it visible.
    QVERIFY(page.postState(state));
    page.settle();
    QVERIFY(!page.eval(visible).toBool());
}

namespace {

QString webFolder()
{
    // The files are looked for beside the test program, so the build must have put the web folder
    // there before the tests run.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/web");
}

QStringList pageSources()
{
    QStringList out;
    QDirIterator files(webFolder(), {"*.js", "*.html"}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // The library's own modules are left out, since the rules on sending and on markup are
        // about the page's code.
        if (!path.contains(QLatin1String("/vendor/")))
            out << path;
    }
    return out;
}

} // namespace

// The page sends every page action of the client's table, the music actions and the frame
// channel's answer, and nothing else; it handles every page message the client sends.
void TestPageDisplay::pageSendsAndHandlesTheProtocol()
{
    // Compared as a whole set below, so the test fails in both directions: an action added to the
    // page has to be entered here, and one the page no longer sends has to be removed.
    const QSet<QString> actions{
        "chooseSound", "resetSound", "mediaFullscreen", "mediaPopout", "captureSources", "capturePreview", "filePlayer",
        "downloadFile", "cancelTransfer", "retryTransfer", "hideTransfer", "ready", "startupSound", "checkUpdates", "installUpdate",
        "minimize", "maximize", "close", "exit", "tray", "copy", "drag", "resize", "mic", "deafen", "disconnect", "previewChannel",
        "pingUser", "channelHistory", "channel", "editChannel", "deleteChannel", "createChannel", "send", "attach", "pasteFiles",
        "older", "newer", "chatLatest", "unread", "chatViewport", "deleteMessage", "chatRead", "memberAlias", "memberMute",
        "memberVolume", "moveUser", "userMenu", "file", "reveal", "link", "watch", "unwatch", "displayFps", "fullscreen",
        "leaveFullscreen", "popout", "volume", "stopStream", "updateStream", "startStream", "editAvatar", "beginProfile",
        "resetAvatar", "saveProfile", "downloads", "voiceTest", "startVoiceMonitor", "stopVoiceTest", "stopVoiceMonitor",
        "updateVoiceMonitor", "previewSound", "previewGains", "beginVoice", "cancelVoice", "overlayGames", "saveOverlay",
        "saveVoice", "musicOpen", "musicVolume", "musicMute", "musicControl", "musicStop", "musicRevoke", "frameConsumed"};
    const QSet<QString> messages{"state", "avatar", "media", "videoBuffer", "videoFrame", "clearFrameBuffers", "userPing",
                                 "channelHistory", "speaking", "microphoneLevel", "notice", "startup", "filePlayer", "playerMode",
                                 "mediaPopout", "captureSources", "capturePreview", "voiceMonitorState", "editedAvatar", "overlayGames"};
    QSet<QString> sent;
    // Recognises an action only as a literal of letters in single quotes directly after send(. A
    // name held in a variable or written in double quotes would not be counted, so calls in the
    // page need to keep this form.
    const QRegularExpression sending(QStringLiteral(R"(\bsend\(\s*'([A-Za-z]+)')"));
    // The frame socket's reader is a worker of the page: what it and the page tell each other
    // stays inside the page.
    const QRegularExpression anyPost(QStringLiteral(R"((?<!worker\.)postMessage\()"));
    for (const QString& path : pageSources()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The sends are gathered from this source whatever the file, while the check on
        // postMessage further down passes over host.js, the files whose path has music- in it, and
        // frame-socket.js.
        const QString source = QString::fromUtf8(file.readAll());
        for (const auto& match : sending.globalMatch(source))
            sent.insert(match.captured(1));
        // One way out: host.js alone posts to the client.
        if (!path.endsWith(QLatin1String("/host.js")) && !path.contains(QLatin1String("/music-"))
            && !path.endsWith(QLatin1String("/frame-socket.js")))
            QVERIFY2(!anyPost.match(source).hasMatch(), qPrintable(path));
    }
    QCOMPARE(sent, actions);

    // The handler tables of the two modules that take page messages, and the state.
    QSet<QString> handled{"state"};
    // Matches a name indented by exactly two spaces and followed by a colon or a bracket, which is
    // how the entries of the table are written. Lines nested deeper begin with more spaces and do
    // not match, so the layout of these tables matters to the test.
    const QRegularExpression key(QStringLiteral(R"(^  (\w+)(:|\())"));
    for (const char* module : {"/events.js", "/frames.js"}) {
        QFile file(webFolder() + QLatin1String(module));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString source = QString::fromUtf8(file.readAll());
        const qsizetype start = source.indexOf(QLatin1String("export const handlers = {"));
        QVERIFY(start >= 0);
        // Cuts the table out of the module: from its opening line to the first closing brace with
        // a semicolon at the start of a line. Code after the table is not read as handlers.
        const QStringList lines = source.mid(start).section(QLatin1String("\n};"), 0, 0).split('\n');
        for (const QString& line : lines)
            if (const QRegularExpressionMatch m = key.match(line); m.hasMatch())
                handled.insert(m.captured(1));
    }
    QCOMPARE(handled, messages);
    QFile main(webFolder() + "/quorlane.js");
    QVERIFY(main.open(QIODevice::ReadOnly));
    // Checks the exact wording of the call, so reformatting that line needs a change here too. In
    // Object.assign later sources win, so applyState is what handles state even if one of the
    // tables had an entry of that name.
    QVERIFY(main.readAll().contains("listen(Object.assign({}, frames.handlers, events.handlers, { state: applyState }))"));
}

// Next to the program: the page's own files and the library's modules, nothing else of the
// library; no file of the page makes markup from strings.
void TestPageDisplay::pageFilesAreItsOwn()
{
    const QDir web(webFolder());
    QVERIFY(!web.exists("node_modules"));
    QVERIFY(!web.exists("package.json"));
    // entryList() sorts by name unless told otherwise, so the expected names stand in alphabetical
    // order. A further module in the folder fails the comparison as much as one that is gone.
    QCOMPARE(QDir(web.filePath("vendor")).entryList({"*.js"}, QDir::Files),
             (QStringList{"hooks.module.js", "htm.module.js", "preact.module.js"}));
    // Looks at plain text, so even a comment in a page file that mentions one of these names makes
    // the test fail. The failure message gives the file and the words found.
    const QRegularExpression markup(QStringLiteral(R"(innerHTML|outerHTML|insertAdjacentHTML|document\.write|dangerouslySetInnerHTML|unsafeHTML|\beval\(|new Function\()"));
    for (const QString& path : pageSources()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QRegularExpressionMatch found = markup.match(QString::fromUtf8(file.readAll()));
        QVERIFY2(!found.hasMatch(), qPrintable(path + ": " + found.captured()));
    }
}

void TestPageDisplay::viewsAreDrawn_data()
{
    QTest::addColumn<QStringList>("steps");
    // No steps: the picture shows the fixture as posted. The tags of these rows also become the
    // names of the picture files, so two rows with the same tag would write to one file.
    QTest::newRow("main") << QStringList{};
    QTest::newRow("settings") << QStringList{"click .voiceBar [aria-label='Настройки']"};
    QTest::newRow("sounds") << QStringList{"click .voiceBar [aria-label='Настройки']", "click .tabs text=Звуки"};
    QTest::newRow("profile") << QStringList{"click .meButton"};
    QTest::newRow("share") << QStringList{"click .voiceBar [aria-label='Показать экран']",
                                          R"(post {"type":"captureSources","sources":[{"id":"HDMI-1","kind":"screen","label":"Экран 1","width":1920,"height":1080}]})"};
    QTest::newRow("member") << QStringList{"click .member[data-name=member01] .memberRow"};
    QTest::newRow("player") << QStringList{R"(post {"type":"filePlayer","open":true,"title":"песня.mp3","duration":60000,"position":20000,"playing":true,"volume":70})"};
    // Posts a state with empty names and no connection over the full one, so the page has to go
    // from a full room to what a new user sees.
    QTest::newRow("first start") << QStringList{R"(post {"type":"state","name":"","displayName":"","connected":false,"room":"lobby","roomName":"Лобби"})"};
    QTest::newRow("viewer") << QStringList{R"(post {"type":"playerMode","name":"member00"})"};
}

// Each view draws a picture (not a blank fill) at 1280 x 720; the PNGs stay in the build tree.
void TestPageDisplay::viewsAreDrawn()
{
    QFETCH(QStringList, steps);
    // Uses the full fixture and not the smaller base state, so the pictures show lists of
    // realistic length.
    QVERIFY(show(PageFixture().state()));
    const QString failed = pagesteps::run(page, steps);
    QVERIFY2(failed.isEmpty(), qPrintable("could not: " + failed));
    // Lets the page finish reacting to the last step first, since the picture would otherwise
    // catch the view half drawn.
    page.settle();
    // Spaces in the tag become hyphens for the file name: first start gives page-first-start.
    const QString path = page.screenshot(QStringLiteral("page-%1").arg(QString::fromUtf8(QTest::currentDataTag()).replace(' ', '-')));
    QVERIFY(!path.isEmpty());
    QCOMPARE(errors(), QStringList());
}

// Supplies the program's main function for this class. The generated moc file is included after it
// because the Q_OBJECT class is defined in a source file and not in a header, and without it the
// class's meta-object code would not be linked.
QUORLANE_WEB_TEST_MAIN(TestPageDisplay)
#include "tst_page_display.moc"
