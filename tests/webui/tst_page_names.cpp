// The page's names against the protocol's: every page action of the protocol is sent by some
// control of the page, and every page message is handled, read from the page's own modules in the
// source tree (those that "quorlane.html" loads, followed through their imports). In reverse, the
// page sends no action and handles no message that the protocol does not know: a misspelt name
// would otherwise be dropped in silence by the client or never arrive.
//
// The page's scripts are read with a small lexer that knows comments, strings, template
// literals and regular expressions, so a name in a comment or a string that is no argument of
// send() does not count.
#include "tests/support/test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

// The page actions of the protocol: the dispatch table in its test order, the actions the
// dispatch hands to the room music, and those that the frame channel and the file drop take
// before the dispatch.
const QStringList DispatchActions = {
    "chooseSound", "resetSound", "mediaFullscreen", "mediaPopout", "captureSources", "capturePreview",
    "filePlayer", "downloadFile", "cancelTransfer", "retryTransfer", "hideTransfer", "ready", "startupSound",
    "checkUpdates", "installUpdate", "minimize", "maximize", "close", "exit", "tray", "copy", "drag", "resize",
    "mic", "deafen", "disconnect", "previewChannel", "pingUser", "channelHistory", "channel", "editChannel",
    "deleteChannel", "createChannel", "send", "attach", "pasteFiles", "older", "newer", "chatLatest", "unread",
    "chatViewport", "deleteMessage", "chatRead", "memberAlias", "memberMute", "memberVolume", "moveUser",
    "userMenu", "file", "reveal", "link", "watch", "unwatch", "displayFps", "fullscreen", "leaveFullscreen",
    "popout", "volume", "stopStream", "updateStream", "startStream", "editAvatar", "beginProfile",
    "resetAvatar", "saveProfile", "downloads", "voiceTest", "startVoiceMonitor", "stopVoiceTest",
    "stopVoiceMonitor", "updateVoiceMonitor", "previewSound", "previewGains", "beginVoice", "cancelVoice",
    "overlayGames", "saveOverlay", "saveVoice"};
const QStringList MusicActions = {"musicOpen", "musicVolume", "musicMute", "musicControl", "musicStop", "musicRevoke"};
const QStringList FrameChannelActions = {"frameConsumed"};
// Sent for the page by the browser layer when files are dropped on it; no script sends it.
const QString DropAction = QStringLiteral("dropFiles");

// The page messages of the protocol.
const QStringList PageMessages = {
    "state", "avatar", "media", "videoBuffer", "videoFrame", "clearFrameBuffers", "userPing", "channelHistory",
    "speaking", "microphoneLevel", "notice", "startup", "filePlayer", "playerMode", "mediaPopout",
    "captureSources", "capturePreview", "voiceMonitorState", "editedAvatar", "overlayGames"};

struct Token
{
    enum Kind { Name, Text, Punct };
    Kind kind;
    QString value;
};

// Tokens of a script: names, string and template texts (a template's text parts joined; its
// expressions are tokens of their own), and punctuation one character at a time. Comments and
// regular expressions leave nothing. Unterminated constructs end the text.
class Lexer
{
public:
    explicit Lexer(const QString& source) : s(source) {}

    QList<Token> run()
    {
        scan(false);
        return out;
    }

private:
    const QString s;
    qsizetype i = 0;
    QList<Token> out;

    QChar at(qsizetype k) const { return k < s.size() ? s.at(k) : QChar(); }

    // A slash starts a regular expression where a value may begin.
    bool valueMayBegin() const
    {
        if (out.isEmpty())
            return true;
        const Token& last = out.last();
        if (last.kind == Token::Name)
            return last.value == QLatin1String("return") || last.value == QLatin1String("typeof") ||
                   last.value == QLatin1String("case");
        if (last.kind == Token::Text)
            return false;
        return !QStringLiteral(")]}").contains(last.value);
    }

    QString quoted(QChar quote)
    {
        QString text;
        ++i;
        while (i < s.size() && s.at(i) != quote) {
            if (s.at(i) == QLatin1Char('\\'))
                ++i;
            if (i < s.size())
                text += s.at(i);
            ++i;
        }
        ++i;
        return text;
    }

    void skipRegex()
    {
        ++i;
        bool inClass = false;
        while (i < s.size()) {
            const QChar c = s.at(i);
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char('['))
                inClass = true;
            else if (c == QLatin1Char(']'))
                inClass = false;
            else if (c == QLatin1Char('/') && !inClass)
                break;
            ++i;
        }
        ++i;
        while (at(i).isLetter())
            ++i;
        out.append({Token::Text, QString()}); // a value: a slash after it divides
    }

    // Up to the end of the text, or with `inTemplate` up to the "}" closing a "${".
    void scan(bool inTemplate)
    {
        int depth = 0;
        while (i < s.size()) {
            const QChar c = s.at(i);
            if (c.isSpace()) {
                ++i;
            } else if (c == QLatin1Char('/') && at(i + 1) == QLatin1Char('/')) {
                while (i < s.size() && s.at(i) != QLatin1Char('\n'))
                    ++i;
            } else if (c == QLatin1Char('/') && at(i + 1) == QLatin1Char('*')) {
                const qsizetype end = s.indexOf(QStringLiteral("*/"), i + 2);
                i = end < 0 ? s.size() : end + 2;
            } else if (c == QLatin1Char('/') && valueMayBegin()) {
                skipRegex();
            } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
                out.append({Token::Text, quoted(c)});
            } else if (c == QLatin1Char('`')) {
                scanTemplate();
            } else if (c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$')) {
                const qsizetype start = i;
                while (i < s.size() && (s.at(i).isLetterOrNumber() || s.at(i) == QLatin1Char('_') || s.at(i) == QLatin1Char('$')))
                    ++i;
                out.append({Token::Name, s.mid(start, i - start)});
            } else {
                if (inTemplate && c == QLatin1Char('{'))
                    ++depth;
                if (inTemplate && c == QLatin1Char('}') && depth-- == 0) {
                    ++i;
                    return;
                }
                out.append({Token::Punct, QString(c)});
                ++i;
            }
        }
    }

    void scanTemplate()
    {
        ++i;
        QString text;
        while (i < s.size() && s.at(i) != QLatin1Char('`')) {
            if (s.at(i) == QLatin1Char('\\')) {
                text += at(i + 1);
                i += 2;
            } else if (s.at(i) == QLatin1Char('$') && at(i + 1) == QLatin1Char('{')) {
                i += 2;
                out.append({Token::Punct, QStringLiteral("(")});
                scan(true);
                out.append({Token::Punct, QStringLiteral(")")});
            } else {
                text += s.at(i++);
            }
        }
        ++i;
        out.append({Token::Text, text});
    }
};

bool isPunct(const Token& t, const char* p)
{
    return t.kind == Token::Punct && t.value == QLatin1String(p);
}
bool isName(const Token& t, const char* n)
{
    return t.kind == Token::Name && t.value == QLatin1String(n);
}

// Index just past the bracket that closes the one at `open`.
qsizetype closing(const QList<Token>& tokens, qsizetype open)
{
    int depth = 0;
    for (qsizetype k = open; k < tokens.size(); ++k) {
        if (isPunct(tokens[k], "(") || isPunct(tokens[k], "[") || isPunct(tokens[k], "{"))
            ++depth;
        else if ((isPunct(tokens[k], ")") || isPunct(tokens[k], "]") || isPunct(tokens[k], "}")) && --depth == 0)
            return k + 1;
    }
    return tokens.size();
}

struct SendCalls
{
    QSet<QString> names;
    int unnamed = 0; // calls whose action is not written out
};

// Calls of the function `send` (not of a method of that name, not its definition): the texts in
// the first argument are the names it may send (a choice such as `a ? 'x' : 'y'` gives both).
SendCalls sendCalls(const QList<Token>& tokens)
{
    SendCalls calls;
    for (qsizetype k = 0; k + 1 < tokens.size(); ++k) {
        if (!isName(tokens[k], "send") || !isPunct(tokens[k + 1], "("))
            continue;
        if (k > 0 && (isPunct(tokens[k - 1], ".") || isName(tokens[k - 1], "function")))
            continue;
        const qsizetype end = closing(tokens, k + 1);
        int depth = 0;
        bool named = false;
        for (qsizetype a = k + 2; a < end - 1; ++a) {
            const Token& t = tokens[a];
            if (isPunct(t, "(") || isPunct(t, "[") || isPunct(t, "{"))
                ++depth;
            else if (isPunct(t, ")") || isPunct(t, "]") || isPunct(t, "}"))
                --depth;
            else if (depth == 0 && isPunct(t, ","))
                break;
            else if (t.kind == Token::Text && !t.value.isEmpty()) {
                calls.names.insert(t.value);
                named = true;
            }
        }
        if (!named)
            ++calls.unnamed;
    }
    return calls;
}

// Keys of the object literal whose "{" is at `open`, at its own level.
QSet<QString> objectKeys(const QList<Token>& tokens, qsizetype open)
{
    QSet<QString> keys;
    const qsizetype end = closing(tokens, open);
    int depth = 0;
    for (qsizetype k = open; k < end; ++k) {
        const Token& t = tokens[k];
        if (isPunct(t, "(") || isPunct(t, "[") || isPunct(t, "{"))
            ++depth;
        else if (isPunct(t, ")") || isPunct(t, "]") || isPunct(t, "}"))
            --depth;
        else if (depth == 1 && (t.kind == Token::Name || t.kind == Token::Text) && k + 1 < end &&
                 (isPunct(tokens[k + 1], ":") || (t.kind == Token::Name && isPunct(tokens[k + 1], "("))) &&
                 (isPunct(tokens[k - 1], "{") || isPunct(tokens[k - 1], ",")))
            keys.insert(t.value); // `key: value`, or a method `key() {}`
    }
    return keys;
}

// One module of the page.
struct Module
{
    QString path;
    QList<Token> tokens;
    QHash<QString, QString> namespaces; // `import * as x from 'p'`: x -> resolved path
    QStringList imports;                // resolved paths

    // Keys of `export const <name> = { ... }`.
    QSet<QString> exportedObject(const char* name) const
    {
        for (qsizetype k = 0; k + 4 < tokens.size(); ++k)
            if (isName(tokens[k], "export") && isName(tokens[k + 1], "const") && isName(tokens[k + 2], name) &&
                isPunct(tokens[k + 3], "=") && isPunct(tokens[k + 4], "{"))
                return objectKeys(tokens, k + 4);
        return {};
    }
};

Module readModule(const QString& path)
{
    Module module;
    module.path = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return module;
    module.tokens = Lexer(QString::fromUtf8(file.readAll())).run();
    const QDir folder = QFileInfo(path).dir();
    const QList<Token>& t = module.tokens;
    for (qsizetype k = 0; k < t.size(); ++k) {
        // `from 'p'`, `import 'p'` and `import('p')`, relative paths only.
        const bool fromClause = isName(t[k], "from") && k + 1 < t.size() && t[k + 1].kind == Token::Text;
        const bool bare = isName(t[k], "import") && k + 1 < t.size() && t[k + 1].kind == Token::Text;
        const bool dynamic = isName(t[k], "import") && k + 2 < t.size() && isPunct(t[k + 1], "(") &&
                             t[k + 2].kind == Token::Text;
        if (!fromClause && !bare && !dynamic)
            continue;
        const QString target = t[k + (dynamic ? 2 : 1)].value;
        if (!target.startsWith(QLatin1String("./")) && !target.startsWith(QLatin1String("../")))
            continue;
        const QString resolved = QDir::cleanPath(folder.filePath(target));
        module.imports << resolved;
        if (fromClause && k >= 3 && isPunct(t[k - 3], "*") && isName(t[k - 2], "as") && t[k - 1].kind == Token::Name)
            module.namespaces.insert(t[k - 1].value, resolved);
    }
    return module;
}

// The page: "quorlane.html"'s module scripts and everything they import.
struct Page
{
    QHash<QString, Module> modules;
    QString entry;
    QString error;

    static Page read(const QString& webFolder)
    {
        Page page;
        QFile html(QDir(webFolder).filePath(QStringLiteral("quorlane.html")));
        if (!html.open(QIODevice::ReadOnly)) {
            page.error = QStringLiteral("no quorlane.html in ") + webFolder;
            return page;
        }
        const QRegularExpression script(QStringLiteral("<script[^>]*type=\"module\"[^>]*src=\"([^\"]+)\""));
        QStringList queue;
        for (const auto& match : script.globalMatch(QString::fromUtf8(html.readAll())))
            queue << QDir::cleanPath(QDir(webFolder).filePath(match.captured(1)));
        if (queue.isEmpty()) {
            page.error = QStringLiteral("quorlane.html loads no module");
            return page;
        }
        page.entry = queue.first();
        while (!queue.isEmpty()) {
            const QString path = queue.takeFirst();
            if (page.modules.contains(path))
                continue;
            if (!QFileInfo::exists(path)) {
                page.error = QStringLiteral("imported but missing: ") + path;
                return page;
            }
            page.modules.insert(path, readModule(path));
            queue << page.modules.value(path).imports;
        }
        return page;
    }

    SendCalls sends() const
    {
        SendCalls all;
        for (const Module& m : modules) {
            const SendCalls calls = sendCalls(m.tokens);
            all.names.unite(calls.names);
            all.unnamed += calls.unnamed;
        }
        return all;
    }

    // The message types of the handler table the entry module gives to listen(): its inline
    // object literals and the `handlers` tables of the modules it names.
    QSet<QString> handled() const
    {
        QSet<QString> types;
        const Module& main = modules.value(entry);
        const QList<Token>& t = main.tokens;
        for (qsizetype k = 0; k + 1 < t.size(); ++k) {
            if (!isName(t[k], "listen") || !isPunct(t[k + 1], "(") || (k > 0 && isName(t[k - 1], "function")))
                continue;
            const qsizetype end = closing(t, k + 1);
            for (qsizetype a = k + 2; a < end; ++a) {
                if (isPunct(t[a], "{") && (isPunct(t[a - 1], "(") || isPunct(t[a - 1], ","))) {
                    types.unite(objectKeys(t, a));
                    a = closing(t, a) - 1;
                } else if (t[a].kind == Token::Name && a + 2 < end && isPunct(t[a + 1], ".") &&
                           isName(t[a + 2], "handlers") && main.namespaces.contains(t[a].value)) {
                    types.unite(modules.value(main.namespaces.value(t[a].value)).exportedObject("handlers"));
                }
            }
        }
        return types;
    }
};

QString webFolder()
{
    return QStringLiteral(QUORLANE_SOURCE_DIR "/web");
}

QString sourceOf(const QString& relative)
{
    QFile file(QStringLiteral(QUORLANE_SOURCE_DIR "/") + relative);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList protocolActions()
{
    return DispatchActions + MusicActions + FrameChannelActions;
}

} // namespace

class TestPageNames : public QObject
{
    Q_OBJECT

private:
    Page page;

private slots:
    void initTestCase()
    {
        page = Page::read(webFolder());
        QVERIFY2(page.error.isEmpty(), qPrintable(page.error));
        // The page is its modules: more than the entry alone.
        QVERIFY(page.modules.size() > 5);
    }

    // What the reading takes as a sent action and as a handled message.
    void readingTheScripts_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<int>("unnamed");
        QTest::newRow("call") << "send('a', { x: 1 });" << QStringList{"a"} << 0;
        QTest::newRow("double quotes") << "send(\"a\")" << QStringList{"a"} << 0;
        QTest::newRow("choice") << "send(v ? 'a' : 'b', {})" << QStringList{"a", "b"} << 0;
        QTest::newRow("field texts are no names") << "send('a', { name: 'b' })" << QStringList{"a"} << 0;
        QTest::newRow("line comment") << "// send('a')\nsend('b')" << QStringList{"b"} << 0;
        QTest::newRow("block comment") << "/* send('a') */ send('b')" << QStringList{"b"} << 0;
        QTest::newRow("in a string") << "const t = \"send('a')\"; send('b')" << QStringList{"b"} << 0;
        QTest::newRow("regex with slashes") << "if (/^ws:\\/\\/x\\//.test(u)) send('a');" << QStringList{"a"} << 0;
        QTest::newRow("division is no regex") << "const r = a / b; send('a'); const q = c / d;" << QStringList{"a"} << 0;
        QTest::newRow("template expression") << "html`<b onClick=${() => send('a')}>${'x'}</b>`" << QStringList{"a"} << 0;
        QTest::newRow("method of another object") << "ws.send('a'); socket.send(buffer)" << QStringList{} << 0;
        QTest::newRow("the definition") << "export function send(action, fields) {}" << QStringList{} << 0;
        QTest::newRow("computed name") << "send(name)" << QStringList{} << 1;
    }

    void readingTheScripts()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, sent);
        QFETCH(int, unnamed);
        const SendCalls calls = sendCalls(Lexer(script).run());
        QCOMPARE(calls.names, QSet<QString>(sent.begin(), sent.end()));
        QCOMPARE(calls.unnamed, unnamed);
    }

    void readingTheHandlerTable()
    {
        const QList<Token> tokens = Lexer(QStringLiteral(
            "export const handlers = { a: m => f({ inner: 1 }), 'b': g, c(m) { }, d: x ? { e: 1 } : null };")).run();
        Module module;
        module.tokens = tokens;
        QCOMPARE(module.exportedObject("handlers"), (QSet<QString>{"a", "b", "c", "d"}));
    }

    void everyActionIsSentBySomeControl_data()
    {
        QTest::addColumn<QString>("action");
        for (const QString& name : protocolActions())
            QTest::newRow(qPrintable(name)) << name;
    }

    void everyActionIsSentBySomeControl()
    {
        QFETCH(QString, action);
        QVERIFY2(page.sends().names.contains(action), qPrintable(QStringLiteral("the page never sends \"%1\"").arg(action)));
    }

    // The drop is the browser layer's: it posts the action, with the files, as the page's own.
    void droppedFilesArriveAsThePagesAction()
    {
        QVERIFY(sourceOf(QStringLiteral("platform/web_host.cpp")).contains(QStringLiteral("{\\\"action\\\":\\\"%1\\\"}").arg(DropAction)));
        QVERIFY(!page.sends().names.contains(DropAction));
    }

    void everySendNamesAKnownAction()
    {
        const SendCalls calls = page.sends();
        QCOMPARE(calls.unnamed, 0);
        const QStringList known = protocolActions();
        QStringList unknown;
        for (const QString& name : calls.names)
            if (!known.contains(name))
                unknown << name;
        unknown.sort();
        QVERIFY2(unknown.isEmpty(), qPrintable(QStringLiteral("sent but unknown to the client: ") + unknown.join(", ")));
    }

    void everyMessageIsHandled_data()
    {
        QTest::addColumn<QString>("type");
        for (const QString& name : PageMessages)
            QTest::newRow(qPrintable(name)) << name;
    }

    void everyMessageIsHandled()
    {
        QFETCH(QString, type);
        QVERIFY2(page.handled().contains(type), qPrintable(QStringLiteral("the page has no handler for \"%1\"").arg(type)));
    }

    void everyHandlerIsForAKnownMessage()
    {
        const QSet<QString> handled = page.handled();
        QStringList unknown;
        for (const QString& type : handled)
            if (!PageMessages.contains(type))
                unknown << type;
        unknown.sort();
        QVERIFY2(unknown.isEmpty(), qPrintable(QStringLiteral("handled but never sent: ") + unknown.join(", ")));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestPageNames)
#include "tst_page_names.moc"
