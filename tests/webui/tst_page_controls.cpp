// Every control of the page, used as a user uses it on the real engine, sends exactly its page
// action; at the end every page action the client knows has been sent by some control.
#include "tests/support/page_fixtures.h"
#include "tests/support/event_wait.h"
#include "tests/support/page_harness.h"
#include "tests/support/web_test_main.h"
#include "tests/webui/page_steps.h"
#include "webui/quorlane_web_view.h"

#include <QJsonDocument>
#include <QClipboard>
#include <QGuiApplication>
#include <QSet>
#include <QTest>

// Declared before the tables: the moc scanner loses its way after long raw string literals.
class TestPageControls : public QObject
{
    Q_OBJECT

private:
    // One page serves all the cases. Its log of sent actions runs on from case to case, so a case
    // takes page.mark() after show() and reads only what came after that mark.
    testsupport::PageHarness page;
    // Names of the actions seen so far, gathered over the whole run. note() fills it, "ready" and
    // "frameConsumed" are put in by hand, and everyActionIsSent() reads it at the end.
    QSet<QString> sent;

    bool show(const QString& name);
    void note(qsizetype from);
    QJsonObject last(const QString& name, qsizetype from);

private slots:
    void initTestCase();
    void controls_data();
    void controls();
    void firstStartJoins();
    void editReplacesTheMessage();
    void readingIsReported();
    void pastedFilesGoToTheShownRoom();
    void startupPlaysTheSound();
    void shownStreamsReportTheirRate();
    // Has to stay the last slot. Qt Test runs the slots in the order they are declared, and this
    // one judges what the others left in sent. Picked alone on the command line it finds little
    // more than "ready" there and fails.
    void everyActionIsSent();
};

using testsupport::PageFixture;
using testsupport::chatMessage;
using testsupport::pageStream;

Q_DECLARE_METATYPE(QJsonObject)

namespace {

// The literal has to be valid JSON with an object at the top: for anything else fromJson() and
// object() give an empty object without a warning, and the row loses its expectation.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Compact JSON, used for comparing because a failed QCOMPARE then prints both actions in full.
// QJsonObject keeps its keys sorted, so a literal that goes through parse() may list them in any
// order, while one compared with text() directly must have them alphabetical: "about" before
// "action" before "name".
QString text(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The page actions of the client's table, the music actions and the frame channel's own.
const QStringList AllActions{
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

// Adds two messages with files after those the state already has: 1300, a document whose text also
// holds a link, and 1301, a video. Their ids lie above the fixture's own 1000 to 1039, so the list
// stays in ascending order.
QJsonObject withAttachments(QJsonObject state)
{
    // value() gives a copy of the array, so the messages appended here reach the state only
    // through the insert at the end.
    QJsonArray messages = state.value("messages").toArray();
    QJsonObject file = chatMessage(1300, "member01", "вот файл и ссылка https://example.com/a");
    file.insert("attachment", QJsonObject{{"id", "6f1c2b4e-8a9d-4c3b-9e2f-0a1b2c3d4e5f"}, {"name", "отчёт.pdf"}, {"size", 2048},
                                          {"sha256", QString(64, QLatin1Char('a'))}, {"expires_at", 0}, {"expired", false}});
    QJsonObject video = chatMessage(1301, "member02", "");
    video.insert("attachment", QJsonObject{{"id", "7f1c2b4e-8a9d-4c3b-9e2f-0a1b2c3d4e5f"}, {"name", "клип.mp4"}, {"size", 4096},
                                           {"sha256", QString(64, QLatin1Char('b'))}, {"expires_at", 0}, {"expired", false},
                                           {"url", "http://127.0.0.1:9/7f1c2b4e/clip.mp4"}});
    messages << file << video;
    state.insert("messages", messages);
    return state;
}

// The counters stay at 512 of 1024 whatever the status, "complete" included. The three transfer
// fixtures therefore differ only in status and error text, and the button each row clicks has to
// follow from these.
QJsonObject transfer(const char* status, const char* error = "")
{
    return {{"visible", true}, {"name", "фото.png"}, {"direction", "upload"}, {"status", status}, {"done", 512}, {"total", 1024},
            {"error", error}};
}

// Each fixture: the state to show and the messages that come after it.
struct Fixture
{
    // Posted first and as a whole; what follows in messages builds on it.
    QJsonObject state;
    // Posted one by one in this order, for things the client tells the page apart from its state:
    // an open file player, a player mode, a file's own window.
    QList<QJsonObject> messages;
};

// Starts from one common state and changes what the name asks for. "main" has no branch and is
// that common state, which also means that a misspelt name quietly shows "main" instead of
// failing.
Fixture fixture(const QString& name)
{
    PageFixture base;
    // Forty messages have the ids 1000 to 1039. The rows for replying, copying and deleting and
    // the edit test name 1039, the newest, and the reading test takes 1000 to 1039 as its range,
    // so a change here has to be carried to all of them.
    base.messages = 40;
    // Set before state() is called, since the JSON is built from the fixture's fields at that
    // moment; a later change to base would not reach it.
    if (name == "disconnected" || name == "first")
        base.connected = false;
    QJsonObject state = base.state();
    QList<QJsonObject> messages;
    if (name == "first") {
        // Without a nickname the page greets its user with the welcome form. "disconnected" keeps
        // the name, and its row finds the connect button in the voice bar instead.
        state.insert("name", "");
        state.insert("displayName", "");
    } else if (name == "update") {
        state.insert("update", QJsonObject{{"enabled", true}, {"checking", false}, {"available", true}, {"version", "2.3.0"},
                                           {"currentVersion", "2.2.1"}, {"error", ""}, {"lastChecked", 0}, {"canInstall", true}});
    } else if (name == "history") {
        // The loaded messages end before the newest one, which gives the buttons for newer and
        // latest messages something to do. The first unread message, 1020, lies in the middle of
        // 1000 to 1039.
        state.insert("latest", false);
        state.insert("firstUnread", "1020");
    } else if (name == "attachments") {
        state = withAttachments(state);
    } else if (name == "transferRunning") {
        state.insert("transfer", transfer("transferring"));
    } else if (name == "transferFailed") {
        state.insert("transfer", transfer("failed", "Файл недоступен"));
    } else if (name == "transferDone") {
        state.insert("transfer", transfer("complete"));
    } else if (name == "player" || name == "playerPlaying") {
        // Position and volume start away from the ends of their sliders, 1000 of 60000 and 70 of
        // 100, so that pressing End changes both values and the page has something to send.
        messages << QJsonObject{{"type", "filePlayer"}, {"open", true}, {"title", "песня.mp3"}, {"duration", 60000}, {"position", 1000},
                                {"playing", name == "playerPlaying"}, {"volume", 70}, {"muted", false}, {"fullscreen", false}, {"error", ""}};
    } else if (name == "musicOther" || name == "musicMine") {
        // Two sides of one broadcast. In "musicOther" it is member01's and the user here asks for
        // play or the next track; in "musicMine" it is the user's own, with member02 holding the
        // control that the revoke row takes back.
        const bool mine = name == "musicMine";
        state.insert("music", QJsonObject{{"type", "music_state"}, {"owner", mine ? "me" : "member01"}, {"generation", "00"},
                                          {"owners", QJsonArray{"member01"}}, {"controller", mine ? "member02" : ""}, {"volume", 65},
                                          {"muted", false}, {"available", true}, {"supported", true},
                                          {"track", QJsonObject{{"title", "Песня"}, {"artist", "Группа"}, {"playing", false},
                                                                {"position", 10}, {"duration", 200}, {"available", true}}}});
    } else if (name == "sharing") {
        // The rows on this fixture use both sides of an own broadcast: the tile named "me" and the
        // voice bar's button under the label it has while sharing.
        state.insert("sharing", true);
        QJsonArray streams = state.value("streams").toArray();
        streams.append(pageStream("me", true, true));
        state.insert("streams", streams);
    } else if (name == "inline") {
        // The inline flag is all that sets this apart from "viewer" below: with it the stream
        // fills the stage inside the main window, without it the page acts as the stream's own
        // window.
        messages << QJsonObject{{"type", "playerMode"}, {"name", "member00"}, {"inline", true}};
    } else if (name == "viewer") {
        messages << QJsonObject{{"type", "playerMode"}, {"name", "member00"}};
    } else if (name == "popout") {
        messages << QJsonObject{{"type", "mediaPopout"}, {"title", "клип.mp4"}, {"url", "http://127.0.0.1:9/x/clip.mp4"}, {"id", "1301"},
                                {"position", 12.5}};
    }
    return {state, messages};
}

// One line of the table. The fixture name is read as Latin-1 and must stay ASCII; the steps become
// QString from UTF-8 before they get here, so Cyrillic labels are fine in them. The expected JSON
// is parsed while the table is built.
void row(const char* name, const char* fixtureName, const QStringList& steps, const char* expected)
{
    QTest::newRow(name) << QString::fromLatin1(fixtureName) << steps << parse(expected);
}

// The full set of voice options as the page sends them when nothing in the dialog was touched:
// saving sends all of them, not only the changed ones. The rows that start a microphone check,
// with and without listening, and the one that updates it spell out the same set, so a new option
// or another default has to be entered in all four places.
const char* SavedVoice =
    R"({"action":"saveVoice","options":{"startupSound":true,"transmissionMode":0,"autoSensitivity":true,"voiceThreshold":-45,)"
    R"("pttKey":"AltRight","pttRelease":200,"noise":2,"noiseStrength":50,"agc":true,"echo":false,"limiter":true,"notifyLeave":true,)"
    R"("notifyStream":true,"notificationVolume":20,"micGain":100,"outputGain":100,"notifications":false,"input":"","output":""}})";

} // namespace

// Puts the page into a named fixture, or returns false when the page does not reload or take the
// state. Every case begins here and takes its mark afterwards, which keeps the actions of loading
// and of the first state out of its own.
bool TestPageControls::show(const QString& name)
{
    // A fresh load closes the dialogs, menus and players the last case left open, so a case does
    // not depend on the one before it.
    if (!page.reload())
        return false;
    const Fixture f = fixture(name);
    if (!page.postState(f.state))
        return false;
    // After the state, because these messages may name what it holds: playerMode for member00
    // needs that stream to be known.
    for (const QJsonObject& m : f.messages)
        page.post(m);
    return true;
}

// Counts every action since the mark, also those sent on the way to the one a case is about, such
// as beginVoice when a row only passes through the settings. It looks at names alone; whether the
// contents are right is for the case to compare.
void TestPageControls::note(qsizetype from)
{
    for (const QJsonObject& a : page.actionsSince(from))
        sent.insert(a.value("action").toString());
}

// The last action of that name since the mark, or an empty object when none came, which then fails
// the comparison. The last one counts because a control may send several: a click on a slider can
// report the value under the pointer before End reports the final 200.
QJsonObject TestPageControls::last(const QString& name, qsizetype from)
{
    page.waitAction(name, from);
    // waitAction() is content with the first action of the name; settling lets the later ones
    // arrive before the log is read.
    page.settle();
    QJsonObject found;
    for (const QJsonObject& a : page.actionsSince(from))
        if (a.value("action").toString() == name)
            found = a;
    return found;
}

void TestPageControls::initTestCase()
{
    QVERIFY(page.start());
    // The cases take their marks after the page has loaded, so an action sent while loading does
    // not reach note(). This one is entered by hand once start() has succeeded.
    sent.insert("ready");
}

// A step is a verb and its argument, carried out in order by pagesteps::run(). Most arguments are
// a selector, optionally ending in text= with the visible label; type and key go to whatever has
// the focus, wait takes a script condition, and post hands the page a message as the client would.
// The expected action is compared whole, so a field too many fails as well as one missing.
void TestPageControls::controls_data()
{
    // Names and types of the columns have to match the QFETCH lines of controls(); a mismatch
    // shows only when the test runs.
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QJsonObject>("expected");

    // the window
    row("title bar drags", "main", {"press .titlebar .appName"}, R"({"action":"drag"})");
    // A bare press on the title sends drag, as the row above shows. Should a double click send
    // that too, the row still holds, because last() looks only for the expected name.
    row("title bar maximises on a double click", "main", {"dblclick .titlebar .appName"}, R"({"action":"maximize"})");
    row("maximise button", "main", {"click .titlebar [aria-label='Развернуть']"}, R"({"action":"maximize"})");
    row("minimise button", "main", {"click .titlebar [aria-label='Свернуть']"}, R"({"action":"minimize"})");
    row("close button", "main", {"click .titlebar [aria-label='Закрыть']"}, R"({"action":"close"})");
    row("menu: to the tray", "main", {"click [aria-label='Меню']", "click .menu text=Свернуть в трей"}, R"({"action":"tray"})");
    row("menu: quit", "main", {"click [aria-label='Меню']", "click .menu text=Выйти из Quorlane"}, R"({"action":"exit"})");
    // The edge numbers agree with the flags of Qt::Edge, top 1, left 2, right 4 and bottom 8: the
    // south-east corner is 8 + 4 = 12, the top edge 1, and the viewer's south-west corner 8 + 2 =
    // 10.
    row("corner resizes", "main", {"press .edge.se"}, R"({"action":"resize","edge":12})");
    row("top edge resizes", "main", {"press .edge.n"}, R"({"action":"resize","edge":1})");
    row("update banner installs", "update", {"click .updateBanner text=Установить"}, R"({"action":"installUpdate"})");

    // rooms
    row("room joins", "main", {"click .room[data-room=games] .roomJoin"}, R"({"action":"channel","id":"games"})");
    // Reading a room's chat is not joining it: the button inside the room's row must send
    // previewChannel and not the channel action of the row itself.
    row("room chat is read", "main", {"hover .room[data-room=games]", "click .room[data-room=games] [aria-label='Читать чат комнаты']"},
        R"({"action":"previewChannel","id":"games"})");
    // The way back appears once the client says that the chat shown is another room's, so the
    // posted state plays that answer: chat of "games", user in "lobby". Two previewChannel actions
    // are sent here; last() takes the second, which must name "lobby".
    row("back to the own room's chat", "main",
        {"hover .room[data-room=games]", "click .room[data-room=games] [aria-label='Читать чат комнаты']",
         R"(post {"type":"state","chatRoom":"games","chatRoomName":"Игры","room":"lobby","name":"me","displayName":"me","connected":true})",
         "click .chatHead text=Вернуться к своей комнате"},
        R"({"action":"previewChannel","id":"lobby"})");
    row("room log", "main", {"hover .room[data-room=lobby]", "click .room[data-room=lobby] [aria-label='Журнал комнаты']"},
        R"({"action":"channelHistory","id":"lobby","before":"0"})");
    // The first request asks with before "0". The posted answer holds entry 77 and says there is
    // more, so the next request must ask for what lies before 77.
    row("room log pages back", "main",
        {"hover .room[data-room=lobby]", "click .room[data-room=lobby] [aria-label='Журнал комнаты']",
         R"(post {"type":"channelHistory","room":"lobby","more":true,"entries":[{"id":"77","nickname":"ann","text":"зашла","created_at":1700000000000}]})",
         "click .modal text=Показать раньше"},
        R"({"action":"channelHistory","id":"lobby","before":"77"})");
    // No click on the title field: the dialog has to give it the focus by itself for the typed
    // name to land there.
    row("room is created", "main", {"click [aria-label='Новая комната']", "type Кино", "key Return"},
        R"({"action":"createChannel","title":"Кино"})");
    // The step has two spaces after type: the first ends the verb, the second belongs to the text,
    // which makes "Игры" into "Игры 2". The untouched description and bitrate are sent along.
    row("room is edited", "main",
        {"hover .room[data-room=games]", "click .room[data-room=games] [aria-label='Настроить комнату']", "key End", "type  2",
         "click .modalFoot text=Сохранить"},
        R"({"action":"editChannel","id":"games","title":"Игры 2","description":"","voiceBitrate":32})");
    // Deleting takes two clicks, the second to confirm. The action carries the room's title,
    // description and bitrate besides its id.
    row("room is deleted", "main",
        {"hover .room[data-room=games]", "click .room[data-room=games] [aria-label='Настроить комнату']",
         "click .modalFoot text=Удалить комнату", "click .modalFoot text=Удалить"},
        R"({"action":"deleteChannel","id":"games","title":"Игры","description":"","voiceBitrate":32})");

    // members
    row("member menu", "main", {"rclick .member[data-name=member01] .memberRow"}, R"({"action":"userMenu","name":"member01"})");
    row("member alias", "main",
        {"click .member[data-name=member01] .memberRow", "click .member[data-name=member01] [aria-label='Псевдоним']", "type Бобик",
         "key Return"},
        R"({"action":"memberAlias","name":"member01","alias":"Бобик"})");
    row("member muted for me", "main", {"click .member[data-name=member01] .memberRow", "click .member text=Заглушить для меня"},
        R"({"action":"memberMute","name":"member01","muted":true})");
    // The click gives the slider the focus and may itself move it; End then takes it to its
    // maximum, 200, whatever the click did.
    row("member volume", "main",
        {"click .member[data-name=member01] .memberRow", "click .memberSettings input[type=range]", "key End"},
        R"({"action":"memberVolume","name":"member01","value":200})");
    row("member woken", "main", {"click .member[data-name=member01] .memberRow", "click .member text=Позвать"},
        R"({"action":"pingUser","name":"member01"})");
    // Clicking the field's label puts the focus on the list of rooms, and Down chooses "games"
    // there; the action goes out with the button.
    row("member moved", "main",
        {"click .member[data-name=member01] .memberRow", "click .moveRow .fieldName", "key Down",
         "click .moveRow text=Переместить"},
        R"({"action":"moveUser","name":"member01","room":"games"})");

    // chat
    row("message is sent", "main", {"click .messageField", "type Привет, мир", "key Return"},
        R"({"action":"send","text":"Привет, мир","replyTo":"0"})");
    // The message field is not clicked: answering must put the focus there. A message that answers
    // nothing has replyTo "0", this one the id of the answered message.
    row("reply is sent", "main",
        {"hover li.message[data-id='1039']", "click li.message[data-id='1039'] [aria-label='Ответить']", "type да", "key Return"},
        R"({"action":"send","text":"да","replyTo":"1039"})");
    // Only the id is sent, not the text, so the copying is left to the client.
    row("message text is copied", "main",
        {"hover li.message[data-id='1039']", "click li.message[data-id='1039'] [aria-label='Копировать текст']"},
        R"({"action":"copy","id":"1039"})");
    // The first click only asks; the confirming button appears among the same message's tools, and
    // that one sends the action.
    row("message is deleted", "main",
        {"hover li.message[data-id='1039']", "click li.message[data-id='1039'] [aria-label='Удалить']",
         "click li.message[data-id='1039'] .messageTools text=Удалить"},
        R"({"action":"deleteMessage","id":"1039"})");
    row("files are attached", "main", {"click [aria-label='Прикрепить файлы']"}, R"({"action":"attach"})");
    row("older history", "main", {"click .messages text=Показать более ранние сообщения"}, R"({"action":"older"})");
    row("newer history", "history", {"click .messages text=Показать более новые"}, R"({"action":"newer"})");
    row("to the latest", "history", {"click .messages text=К последним"}, R"({"action":"chatLatest"})");
    row("to the first unread", "history", {"click .unreadBar"}, R"({"action":"unread"})");
    // The page hands the address to the client instead of following the link itself.
    row("link opens through the client", "attachments", {"click li.message[data-id='1300'] .link"},
        R"({"action":"link","url":"https://example.com/a"})");
    row("file opens", "attachments", {"hover li.message[data-id='1300']", "click li.message[data-id='1300'] [aria-label='Открыть']"},
        R"({"action":"file","id":"1300"})");
    row("file downloads", "attachments", {"click li.message[data-id='1300'] [aria-label='Скачать']"},
        R"({"action":"downloadFile","id":"1300"})");
    row("file is shown in its folder", "attachments", {"click li.message[data-id='1300'] [aria-label='Показать в папке']"},
        R"({"action":"reveal","id":"1300"})");
    // The position is where playback stands, 0 here since no step plays the video.
    row("video in its own window", "attachments", {"click li.message[data-id='1301'] [aria-label='Открыть в окне']"},
        R"({"action":"mediaPopout","id":"1301","position":0})");
    row("video over the whole window", "attachments", {"click li.message[data-id='1301'] [aria-label='Во весь экран']"},
        R"({"action":"mediaFullscreen","enabled":true})");
    // Entering and leaving send the same action with a different flag. last() takes the later one,
    // so this row sees false and not the true of its first step.
    row("whole-window video is left", "attachments",
        {"click li.message[data-id='1301'] [aria-label='Во весь экран']", "click .mediaFull [aria-label='Выйти из полноэкранного режима']"},
        R"({"action":"mediaFullscreen","enabled":false})");
    row("transfer is cancelled", "transferRunning", {"click .transfer text=Отменить"}, R"({"action":"cancelTransfer"})");
    row("transfer is retried", "transferFailed", {"click .transfer text=Повторить"}, R"({"action":"retryTransfer"})");
    row("transfer is hidden", "transferDone", {"click .transfer text=Скрыть"}, R"({"action":"hideTransfer"})");

    // file player
    row("player plays", "player", {"click .filePlayer [aria-label='Воспроизвести']"}, R"({"action":"filePlayer","command":"play"})");
    row("player pauses", "playerPlaying", {"click .filePlayer [aria-label='Пауза']"}, R"({"action":"filePlayer","command":"pause"})");
    // End means the end of the file: the value is the fixture's duration, 60000. On the volume
    // slider in the next row it is 100.
    row("player seeks", "player", {"click .filePlayer .seek", "key End"}, R"({"action":"filePlayer","command":"seek","value":60000})");
    row("player volume", "player", {"click .filePlayer .volume input", "key End"}, R"({"action":"filePlayer","command":"volume","value":100})");
    row("player mutes", "player", {"click .filePlayer [aria-label='Выключить звук']"}, R"({"action":"filePlayer","command":"mute","value":true})");
    row("player full screen", "player", {"click .filePlayer [aria-label='Во весь экран']"},
        R"({"action":"filePlayer","command":"fullscreen","value":true})");
    // The label speaks of showing the file in its folder, but the command behind it is "download".
    row("player shows the file", "player", {"click .filePlayer [aria-label='Показать в папке']"},
        R"({"action":"filePlayer","command":"download"})");
    row("player closes", "player", {"click .filePlayer [aria-label='Закрыть']"}, R"({"action":"filePlayer","command":"close"})");

    // music
    row("music player opens", "main", {"click .music text=Плеер"}, R"({"action":"musicOpen"})");
    row("music volume", "main", {"click .music input[type=range]", "key End"}, R"({"action":"musicVolume","value":100})");
    row("music muted here", "main", {"click .music [aria-label='Выключить музыку у себя']"}, R"({"action":"musicMute","muted":true})");
    // The fixture's track stands at 10, yet play and next both carry position 0.
    row("music plays", "musicOther", {"click .music [aria-label='Играть']"}, R"({"action":"musicControl","command":"play","position":0})");
    row("music next track", "musicOther", {"click .music [aria-label='Следующий трек']"},
        R"({"action":"musicControl","command":"next","position":0})");
    row("music stops", "musicMine", {"click .music text=Остановить трансляцию"}, R"({"action":"musicStop"})");
    row("music control revoked", "musicMine", {"click .music text=Отозвать управление"}, R"({"action":"musicRevoke"})");

    // voice and connection
    row("microphone", "main", {"click .voiceBar [aria-label='Выключить микрофон']"}, R"({"action":"mic"})");
    row("sound", "main", {"click .voiceBar [aria-label='Выключить звук']"}, R"({"action":"deafen"})");
    row("leave", "main", {"click .voiceBar text=Отключиться"}, R"({"action":"disconnect"})");
    // Connecting has no action of its own: it sends the same channel action as a click on the
    // room.
    row("connect", "disconnected", {"click .voiceBar text=Подключиться"}, R"({"action":"channel","id":"lobby"})");

    // settings
    row("settings open", "main", {"click .voiceBar [aria-label='Настройки']"}, R"({"action":"beginVoice"})");
    row("settings cancelled", "main", {"click .voiceBar [aria-label='Настройки']", "click .modalFoot text=Отмена"}, R"({"action":"cancelVoice"})");
    // Escape has to end the dialog just as its cancel button does, so that the client hears of it
    // either way.
    row("settings closed with Escape", "main", {"click .voiceBar [aria-label='Настройки']", "key Escape"}, R"({"action":"cancelVoice"})");
    row("settings saved whole", "main", {"click .voiceBar [aria-label='Настройки']", "click .modalFoot text=Сохранить"}, SavedVoice);
    // The label focuses its slider and End takes it to 200. Both gains are sent though only one
    // moved, and they go out while the dialog is still open, before anything is saved.
    row("trial gains", "main", {"click .voiceBar [aria-label='Настройки']", "click .slider text=Громкость микрофона", "key End"},
        R"({"action":"previewGains","output":100,"input":200})");
    row("microphone check", "main", {"click .voiceBar [aria-label='Настройки']", "click .micCheck text=Проверить микрофон"},
        R"({"action":"startVoiceMonitor","options":{"startupSound":true,"transmissionMode":0,"autoSensitivity":true,"voiceThreshold":-45,"pttKey":"AltRight","pttRelease":200,"noise":2,"noiseStrength":50,"agc":true,"echo":false,"limiter":true,"notifyLeave":true,"notifyStream":true,"notificationVolume":20,"micGain":100,"outputGain":100,"notifications":false,"input":"","output":""}})");
    row("microphone check with listening", "main", {"click .voiceBar [aria-label='Настройки']", "click .micCheck text=Проверить и слушать себя"},
        R"({"action":"voiceTest","options":{"startupSound":true,"transmissionMode":0,"autoSensitivity":true,"voiceThreshold":-45,"pttKey":"AltRight","pttRelease":200,"noise":2,"noiseStrength":50,"agc":true,"echo":false,"limiter":true,"notifyLeave":true,"notifyStream":true,"notificationVolume":20,"micGain":100,"outputGain":100,"notifications":false,"input":"","output":""}})");
    // Whether a check is running is for the client to say, so the posted message stands for its
    // answer. Its listening flag decides how the one stop button ends the check: stopVoiceMonitor
    // without listening, stopVoiceTest with it, as in the next row.
    row("microphone check stops", "main",
        {"click .voiceBar [aria-label='Настройки']", R"(post {"type":"voiceMonitorState","active":true,"listening":false})",
         "click .micCheck text=Остановить проверку"},
        R"({"action":"stopVoiceMonitor"})");
    row("listening check stops", "main",
        {"click .voiceBar [aria-label='Настройки']", R"(post {"type":"voiceMonitorState","active":true,"listening":true})",
         "click .micCheck text=Остановить проверку"},
        R"({"action":"stopVoiceTest"})");
    // While a check runs, a changed option is sent at once, without saving. The set is the default
    // one except for echo, which the switch turned to true.
    row("running check follows the options", "main",
        {"click .voiceBar [aria-label='Настройки']", R"(post {"type":"voiceMonitorState","active":true,"listening":false})",
         "click .switch text=Убирать эхо"},
        R"({"action":"updateVoiceMonitor","options":{"startupSound":true,"transmissionMode":0,"autoSensitivity":true,"voiceThreshold":-45,"pttKey":"AltRight","pttRelease":200,"noise":2,"noiseStrength":50,"agc":true,"echo":true,"limiter":true,"notifyLeave":true,"notifyStream":true,"notificationVolume":20,"micGain":100,"outputGain":100,"notifications":false,"input":"","output":""}})");
    // The volume sent is the dialog's notification volume, 20 in the default options.
    row("sound is tried", "main", {"click .voiceBar [aria-label='Настройки']", "click .tabs text=Звуки", "click tr[data-sound=leave] text=Прослушать"},
        R"({"action":"previewSound","sound":"leave","volume":20})");
    row("own sound is chosen", "main", {"click .voiceBar [aria-label='Настройки']", "click .tabs text=Звуки", "click tr[data-sound=ping] text=Выбрать WAV…"},
        R"({"action":"chooseSound","sound":"ping"})");
    row("built-in sound is restored", "main", {"click .voiceBar [aria-label='Настройки']", "click .tabs text=Звуки", "click tr[data-sound=join] text=Стандартный"},
        R"({"action":"resetSound","sound":"join"})");
    row("games are listed", "main", {"click .voiceBar [aria-label='Настройки']", "click .tabs text=Оверлей"}, R"({"action":"overlayGames"})");
    // The tab lists nothing until the client answers with the games, hence the posted list. In
    // these raw strings the doubled backslash is JSON's escape for a single one. The profile is
    // stored under the game's id, and switching the game on leaves its other fields at their
    // starting values.
    row("overlay is saved", "main",
        {"click .voiceBar [aria-label='Настройки']", "click .tabs text=Оверлей",
         R"(post {"type":"overlayGames","games":[{"id":"c:\\games\\game.exe","name":"Игра","window":"123"}]})",
         "click .game .switch", "click .tabFoot text=Сохранить оверлей"},
        R"({"action":"saveOverlay","profiles":{"c:\\games\\game.exe":{"enabled":true,"position":2,"scale":100,"backgroundTransparency":10,"participantsTransparency":0,"onlySpeaking":false,"hotkey":""}}})");
    row("downloads folder", "main", {"click .voiceBar [aria-label='Настройки']", "click .tabs text=Файлы", "click .folderRow text=Изменить…"},
        R"({"action":"downloads"})");
    row("updates are checked", "main", {"click .voiceBar [aria-label='Настройки']", "click .tabs text=Обновления", "click .tabFoot text=Проверить обновления"},
        R"({"action":"checkUpdates"})");

    // profile
    row("profile opens", "main", {"click .meButton"}, R"({"action":"beginProfile"})");
    row("avatar is picked", "main", {"click .meButton", "click .modal text=Изменить аватар…"}, R"({"action":"editAvatar"})");
    row("avatar is removed", "main", {"click .meButton", "click .modal text=Убрать аватар"}, R"({"action":"resetAvatar"})");
    // End puts the caret behind "me", so typing 2 gives "me2"; the text about the user is sent
    // along unchanged.
    row("profile is saved", "main", {"click .meButton", "click .modal [aria-label='Никнейм']", "key End", "type 2", "click .modalFoot text=Сохранить"},
        R"({"action":"saveProfile","name":"me2","about":"привет"})");

    // streams
    row("stream is watched", "main", {"click .stream[data-stream=member01] .watchOverlay"}, R"({"action":"watch","name":"member01"})");
    row("stream is watched from its button", "main", {"click .stream[data-stream=member02] .streamTools text=Смотреть"},
        R"({"action":"watch","name":"member02"})");
    row("stream from the member list", "main", {"click .member[data-name=member03] .memberRow", "click .member text=Смотреть экран"},
        R"({"action":"watch","name":"member03"})");
    // In the common state member00 is the stream being watched, so the rows for leaving it, its
    // volume and its window use that tile. The rows that begin watching use the other members.
    row("stream is left", "main", {"click .stream[data-stream=member00] [aria-label='Не смотреть']"}, R"({"action":"unwatch","name":"member00"})");
    row("stream in its own window", "main", {"click .stream[data-stream=member00] [aria-label='В отдельном окне']"},
        R"({"action":"popout","name":"member00"})");
    row("stream over the window", "main", {"click .stream[data-stream=member00] [aria-label='Во весь экран']"},
        R"({"action":"fullscreen","name":"member00"})");
    row("stream over the window by a double click", "main", {"dblclick .stream[data-stream=member00] .streamPicture"},
        R"({"action":"fullscreen","name":"member00"})");
    row("stream volume", "main", {"click .stream[data-stream=member00] .streamVolume input", "key End"},
        R"({"action":"volume","name":"member00","value":200})");
    row("own stream stops", "sharing", {"click .stream[data-stream=me] text=Остановить"}, R"({"action":"stopStream"})");
    // End moves the bitrate to 20 and the rest is sent as it stands. There is no "screen" field,
    // unlike in startStream: a running stream keeps its source.
    row("own stream changes", "sharing",
        {"click .stream[data-stream=me] text=Настроить", "click .streamOptions .slider text=Битрейт", "key End", "click .modalFoot text=Применить"},
        R"({"action":"updateStream","options":{"fps":60,"bitrate":20,"quality":2,"audio":false,"audioMode":"application"}})");
    row("own stream stops from its dialog", "sharing", {"click .voiceBar [aria-label='Трансляция экрана']", "click .modalFoot text=Остановить трансляцию"},
        R"({"action":"stopStream"})");
    row("sources are listed", "main", {"click .voiceBar [aria-label='Показать экран']"}, R"({"action":"captureSources"})");
    // No click follows the list: its arrival alone makes the page ask for a picture of the window.
    // The request names the window by its number, 77, not by the source id "window:77".
    row("window preview is asked", "main",
        {"click .voiceBar [aria-label='Показать экран']",
         R"(post {"type":"captureSources","sources":[{"id":"HDMI-1","kind":"screen","label":"Экран 1","width":1920,"height":1080,"image":""},{"id":"window:77","kind":"window","window":"77","label":"Редактор","width":800,"height":600}]})"},
        R"({"action":"capturePreview","window":"77"})");
    row("screen is shared", "main",
        {"click .voiceBar [aria-label='Показать экран']",
         R"(post {"type":"captureSources","sources":[{"id":"HDMI-1","kind":"screen","label":"Экран 1","width":1920,"height":1080,"image":""}]})",
         "click .source[data-source=HDMI-1]", "click .modalFoot text=Начать трансляцию"},
        R"({"action":"startStream","options":{"screen":"HDMI-1","fps":60,"bitrate":0,"quality":2,"audio":false,"audioMode":"application","encoder":"auto"}})");
    // A window's source id travels in the same "screen" field as a monitor's. Only the source and
    // the sound differ from the row above.
    row("window is shared with its sound", "main",
        {"click .voiceBar [aria-label='Показать экран']",
         R"(post {"type":"captureSources","sources":[{"id":"window:77","kind":"window","window":"77","label":"Редактор","width":800,"height":600}]})",
         "click .source[data-source='window:77']", "click .switch text=Транслировать звук", "click .modalFoot text=Начать трансляцию"},
        R"({"action":"startStream","options":{"screen":"window:77","fps":60,"bitrate":0,"quality":2,"audio":true,"audioMode":"application","encoder":"auto"}})");
    row("inline fullscreen is left", "inline", {"click .stage [aria-label='Выйти из полноэкранного режима']"}, R"({"action":"leaveFullscreen"})");
    // A click names the element it needs, Escape does not. Without the wait the key could arrive
    // before the stage is drawn and would leave nothing.
    row("inline fullscreen is left with Escape", "inline", {"wait !!document.querySelector('.stage')", "key Escape"}, R"({"action":"leaveFullscreen"})");
    row("inline stream to its own window", "inline", {"click .stage [aria-label='В отдельном окне']"}, R"({"action":"popout","name":"member00"})");

    // a stream's own window
    row("viewer drags", "viewer", {"press .stageBar .stageTitle"}, R"({"action":"drag"})");
    row("viewer minimises", "viewer", {"click .stage [aria-label='Свернуть']"}, R"({"action":"minimize"})");
    row("viewer maximises", "viewer", {"click .stage [aria-label='Развернуть']"}, R"({"action":"maximize"})");
    row("viewer full screen", "viewer", {"click .stage [aria-label='Во весь экран']"}, R"({"action":"fullscreen","name":"member00"})");
    // Closing a stream's window sends the same popout action that opened it, with the stream's
    // name. A chat file's window, further down, sends close instead.
    row("viewer closes", "viewer", {"click .stage [aria-label='Закрыть окно']"}, R"({"action":"popout","name":"member00"})");
    row("viewer resizes", "viewer", {"press .stage .edge.sw"}, R"({"action":"resize","edge":10})");
    row("viewer volume", "viewer", {"click .stage .streamVolume input", "key Home"}, R"({"action":"volume","name":"member00","value":0})");

    // a chat file's own window
    row("popout drags", "popout", {"press .stageBar .stageTitle"}, R"({"action":"drag"})");
    row("popout full screen", "popout", {"click .stage [aria-label='Во весь экран']"}, R"({"action":"mediaFullscreen","enabled":true})");
    row("popout closes", "popout", {"click .stage [aria-label='Закрыть']"}, R"({"action":"close"})");
}

// Runs one row: show the fixture, carry out the steps, then compare the last action of the
// expected name with the expected object.
void TestPageControls::controls()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, steps);
    QFETCH(QJsonObject, expected);
    QVERIFY(show(fixture));
    const qsizetype from = page.mark();
    // Empty when every step could be done, otherwise what could not be.
    const QString failed = pagesteps::run(page, steps);
    // For finding out why a step failed: PAGE_DEBUG holds a script expression, evaluated while the
    // page is still in the state that stopped the step.
    if (!failed.isEmpty() && qEnvironmentVariableIsSet("PAGE_DEBUG"))
        qWarning("%s", qPrintable(page.eval(qEnvironmentVariable("PAGE_DEBUG")).toString()));
    QVERIFY2(failed.isEmpty(), qPrintable("could not: " + failed));
    const QJsonObject got = last(expected.value("action").toString(), from);
    // Before the comparison, so that an action with wrong contents fails its own row only and is
    // not reported as unsent by everyActionIsSent() too.
    note(from);
    QCOMPARE(text(got), text(expected));
    // An action can be right although a script on the page failed, so errors fail the row as well.
    const QStringList errors = page.pageErrors();
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

// A new user names themself and joins: the profile starts from the stored one (its avatar kept),
// the nickname is saved, then the client connects to its room.
void TestPageControls::firstStartJoins()
{
    QVERIFY(show("first"));
    const qsizetype from = page.mark();
    QVERIFY(page.exists(".welcome"));
    // Typed without a click, so the greeting must already have the focus. The space makes this
    // nickname invalid, and the first Return has to be refused.
    page.type("Маша Иванова");
    page.key(Qt::Key_Return, {}, "\r");
    QVERIFY(page.waitFor("!!document.querySelector('.welcome .error')"));
    QCOMPARE(page.textOf(".welcome .error"), QStringLiteral("Никнейм: 1–32 символа без пробелов и управляющих знаков"));
    // The refusal has to stay in the page: the client must not be asked to save a name the page
    // calls wrong.
    QVERIFY(page.noAction("saveProfile", from));
    // Takes away the space and the seven letters after it, eight of the twelve characters, and
    // leaves the four of the valid name.
    for (int i = 0; i < 8; ++i)
        page.key(Qt::Key_Backspace);
    page.settle();
    QCOMPARE(page.eval("document.activeElement.value").toString(), QStringLiteral("Маша"));
    page.key(Qt::Key_Return, {}, "\r");
    // The channel action ends the sequence, so once it is here the two before it are in the log.
    page.waitAction("channel", from);
    // Only the three actions of interest are kept, in the order they were sent. Others in between
    // do not disturb the comparison, but a repeated one would show.
    QStringList sequence;
    for (const QJsonObject& a : page.actionsSince(from))
        if (QStringList{"beginProfile", "saveProfile", "channel"}.contains(a.value("action").toString()))
            sequence << text(a);
    // These literals are compared as text and therefore have their keys in alphabetical order. The
    // text about the user comes from the stored profile and must survive the first save.
    QCOMPARE(sequence, (QStringList{R"({"action":"beginProfile"})", R"({"about":"привет","action":"saveProfile","name":"Маша"})",
                                    R"({"action":"channel","id":"lobby"})"}));
    note(from);
}

// An edit sends the new text and deletes the old message only once the new one has arrived.
void TestPageControls::editReplacesTheMessage()
{
    QVERIFY(show("main"));
    const qsizetype from = page.mark();
    QVERIFY(page.hover("li.message[data-id='1039']"));
    QVERIFY(page.click("li.message[data-id='1039'] [aria-label='Изменить']"));
    // The field takes the text and the focus on the page's next render, later on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(page.eval("document.activeElement.value").toString(), QStringLiteral("Сообщение номер 39"), 10000);
    // The caret goes behind the old text, so that the exclamation mark is added at its end.
    page.key(Qt::Key_End);
    page.type("!");
    page.key(Qt::Key_Return, {}, "\r");
    QCOMPARE(text(page.waitAction("send", from)), QStringLiteral(R"({"action":"send","replyTo":"0","text":"Сообщение номер 39!"})"));
    // The new text has been sent but no state has brought it back yet. Deleting now would lose the
    // message if the sending failed.
    QVERIFY(page.noAction("deleteMessage", from));
    // Builds the state of "main" again and adds the one message the client would bring: id 1040,
    // from the user, with the text just sent. The old message 1039 is still in it, as it would be
    // until the deletion.
    PageFixture base;
    base.messages = 40;
    QJsonObject state = base.state();
    QJsonArray messages = state.value("messages").toArray();
    messages.append(chatMessage(1040, "me", "Сообщение номер 39!"));
    state.insert("messages", messages);
    QVERIFY(page.postState(state));
    // The id is the old message's, not that of its replacement.
    QCOMPARE(text(page.waitAction("deleteMessage", from)), QStringLiteral(R"({"action":"deleteMessage","id":"1039"})"));
    note(from);
}

// Scrolling reports the message being read; reaching the newest message marks the chat read.
void TestPageControls::readingIsReported()
{
    QVERIFY(show("main"));
    qsizetype from = page.mark();
    PageFixture base;
    base.messages = 40;
    QJsonObject state = base.state();
    QJsonArray messages = state.value("messages").toArray();
    // From another member, so it is something the user has yet to read.
    messages.append(chatMessage(1040, "member05", "новое"));
    state.insert("messages", messages);
    QVERIFY(page.postState(state));
    // The newest message is read once it is drawn at the end of the view.
    QVERIFY(testsupport::waitUntil([&] {
        // Compares whole actions instead of taking the first chatRead, since an earlier one may
        // have reported a lower id.
        for (const QJsonObject& a : page.actionsSince(from))
            if (text(a) == QLatin1String(R"({"action":"chatRead","through":"1040"})"))
                return true;
        return false;
    }, 10000));
    note(from);
    // A new mark, so that a viewport report from before the wheel turned is not taken for its
    // result.
    from = page.mark();
    page.wheel(".messages", 3);
    const QJsonObject viewport = page.waitAction("chatViewport", from);
    const qlonglong id = viewport.value("id").toString().toLongLong();
    // After the scroll the message being read must be one of the forty older ones, 1000 to 1039,
    // and no longer the newest, 1040. The id travels as a string and is turned into a number for
    // this.
    QVERIFY2(id >= 1000 && id < 1040, qPrintable(text(viewport)));
    note(from);
}

// Pasting a picture into the message field hands the paste to the client for the shown room.
void TestPageControls::pastedFilesGoToTheShownRoom()
{
    QVERIFY(show("main"));
    const qsizetype from = page.mark();
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    // The picture goes to the application's real clipboard, and Ctrl+V reaches the page as a key
    // press, so the page's own paste handling is at work.
    QGuiApplication::clipboard()->setImage(picture);
    QVERIFY(page.click(".messageField"));
    page.key(Qt::Key_V, Qt::ControlModifier);
    // The action tells only the room; it carries no picture data.
    QCOMPARE(text(page.waitAction("pasteFiles", from)), QStringLiteral(R"({"action":"pasteFiles","room":"lobby"})"));
    // The paste must leave nothing in the field itself, or it would go out with the next message.
    QCOMPARE(page.eval("document.querySelector('.messageField').value").toString(), QString());
    note(from);
}

// The client's one "startup" asks for the startup sound.
void TestPageControls::startupPlaysTheSound()
{
    QVERIFY(show("main"));
    const qsizetype from = page.mark();
    page.post({{"type", "startup"}});
    QCOMPARE(text(page.waitAction("startupSound", from)), QStringLiteral(R"({"action":"startupSound"})"));
    // The same message again within one page load must stay without effect; the settling after it
    // gives a second request time to show up before they are counted.
    page.post({{"type", "startup"}});
    page.settle();
    int sounds = 0;
    for (const QJsonObject& a : page.actionsSince(from))
        sounds += a.value("action").toString() == QLatin1String("startupSound");
    QCOMPARE(sounds, 1);
    note(from);
}

// Once a second the page reports what it displays of each watched stream, not of the others.
void TestPageControls::shownStreamsReportTheirRate()
{
    QVERIFY(show("main"));
    const qsizetype from = page.mark();
    QImage frame(64, 36, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    // Both members get a frame, but only member00 is watched in this state. The frame for member01
    // is there to show that it brings no report.
    page.view().sendFrame("member00", frame);
    page.view().sendFrame("member01", frame);
    // The page reports on its own clock, also while a frame's bytes are still on their way (long
    // on a busy machine): the report that tells of the frame is the first one after its draw.
    QVERIFY(page.waitFor("window.quorlaneFrames.stats('member00').painted > 0"));
    // The mark is taken here, after the draw, so a report from before the frame was painted cannot
    // be picked up; its painted count would still be 0.
    const QJsonObject report = page.waitAction("displayFps", page.mark(), 5000);
    QCOMPARE(report.value("name").toString(), QStringLiteral("member00"));
    // Each figure must be there as a number: a missing field or null is not isDouble() and fails
    // under the field's name.
    for (const char* key : {"fps", "received", "replaced", "painted", "uploadMs", "maxUploadMs", "maxPaintGapMs", "decodedFps", "decodeMs",
                            "loss", "jitter", "pending", "buffer", "dropped"})
        QVERIFY2(report.value(QLatin1String(key)).isDouble(), key);
    QCOMPARE(report.value("decodedFps").toDouble(), 60.0);
    // Exactly one frame was sent for member00, so one was painted.
    QCOMPARE(report.value("painted").toDouble(), 1.0);
    // Waits for a further report, which gives a wrong one for member01 time to appear before the
    // whole log since the first mark is searched.
    page.waitAction("displayFps", page.mark(), 3000);
    for (const QJsonObject& a : page.actionsSince(from))
        QVERIFY(a.value("action").toString() != QLatin1String("displayFps") || a.value("name").toString() == QLatin1String("member00"));
    note(from);
    sent.insert("frameConsumed"); // taken by the page host itself: both frames went out and were answered
}

// The page sends every page action the client knows and every music action.
void TestPageControls::everyActionIsSent()
{
    // All the missing names are collected before the check, so one failure lists every action
    // without a control. A new action has to be added to AllActions by hand to be asked for here.
    QStringList missing;
    for (const QString& name : AllActions)
        if (!sent.contains(name))
            missing << name;
    QVERIFY2(missing.isEmpty(), qPrintable("not sent by any control: " + missing.join(", ")));
}

QUORLANE_WEB_TEST_MAIN(TestPageControls)
#include "tst_page_controls.moc"
