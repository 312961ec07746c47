// The native half of the page state: one pass of QuorlaneShell::publishWebState that changed
// (a full room: 50 members, 200 messages, 4 streams, one new message each pass), beside building
// the same object from plain data and writing it as text, which is the floor a pass can reach;
// and the rate of cheap page actions through the host's receive checks and webAction.
#include "bench/bench_main.h"

#include "chat/chat_view.h"
#include "platform/web_host.h"
#include "session/pellwick_controller.h"
#include "ui/user_list_widget.h"
#include "webui/quorlane_web_view.h"
#include "tests/ui/shell_rig.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <memory>
#include <variant>
#include <vector>

namespace {

// A browser that only takes messages: what the page does with them is not part of the pass.
class SilentBrowser final : public platform::WebBrowser
{
public:
    // A null widget and null shared buffers are enough for a pass: nothing is drawn, and messages
    // arrive through postJson, which only counts their bytes.
    QWidget* widget() override { return nullptr; }
    QUrl mapFolder(const QString& host, const QString&) override { return QUrl(QStringLiteral("https://%1/").arg(host)); }
    void navigate(const QUrl& address) override { page = address; }
    void postJson(const QByteArray& json) override { postedBytes += json.size(); }
    std::unique_ptr<platform::WebSharedBuffer> createSharedBuffer(qsizetype) override { return nullptr; }
    bool postSharedBuffer(platform::WebSharedBuffer&, const QByteArray&) override { return false; }
    void runScript(const QString&) override {}
    bool addScriptOnDocumentCreated(const QString&) override { return true; }
    bool addResourceResponder(const QUrl&, std::function<std::optional<platform::WebResponse>(const QUrl&)>) override
    {
        return true;
    }
    void setMuted(bool) override {}
    void setZoomFactor(double) override {}
    QImage grab() override { return {}; }

    // Raises the message as though the page had sent it, with the address last navigated to as its
    // source. Before the first navigate that source is an empty URL, so the receive checks would
    // have no page address to compare.
    void pageSends(const QString& json) { messageReceived(platform::WebMessage{page, json, {}, false}); }

    QUrl page;
    qint64 postedBytes = 0;
};

// Installs itself as the web host for as long as it lives and puts the earlier one back on
// destruction. It therefore has to exist before the shell asks for a browser and has to outlive
// that shell.
class SilentHost final : public platform::WebHost
{
public:
    SilentHost() : previous(platform::setWebHost(this)) {}
    ~SilentHost() override { platform::setWebHost(previous); }
    quint32 createBrowser(QWidget*, const QString&, Completion done) override
    {
        // The browser is delivered from the event loop, after createBrowser has returned 0. A
        // caller that needs it must let events run first, which prepare does by waiting.
        QTimer::singleShot(0, [this, done = std::move(done)] {
            auto made = std::make_unique<SilentBrowser>();
            browser = made.get();
            done(0, std::move(made));
        });
        return 0;
    }
    // Not owned: the completion receives the unique_ptr, and this pointer stays valid only while
    // its receiver keeps the browser. It is null until the timer has fired.
    SilentBrowser* browser = nullptr;

private:
    platform::WebHost* previous;
};

// A JSON value as plain data, to build the same object again without reading the client.
struct Plain
{
    // The monostate alternative stands for null. Members are kept as a vector of pairs in the
    // order they were read, so walking them needs no lookup.
    std::variant<std::monostate, bool, double, QString, std::vector<Plain>, std::vector<std::pair<QString, Plain>>> value;
};

// Copies the tree by recursion, so {"id":"7","on":true} becomes two pairs, one holding a QString
// and one a bool. Null and undefined both end in the default branch as an empty Plain.
Plain toPlain(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return {value.toBool()};
    case QJsonValue::Double:
        return {value.toDouble()};
    case QJsonValue::String:
        return {value.toString()};
    case QJsonValue::Array: {
        std::vector<Plain> items;
        for (const QJsonValue& item : value.toArray())
            items.push_back(toPlain(item));
        return {std::move(items)};
    }
    case QJsonValue::Object: {
        std::vector<std::pair<QString, Plain>> members;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            members.emplace_back(it.key(), toPlain(it.value()));
        return {std::move(members)};
    }
    default:
        return {};
    }
}

// The inverse of toPlain. Each get_if tests one alternative, and a value that matches none is the
// monostate, written back as null. Numbers return as doubles, the way toPlain took them.
QJsonValue fromPlain(const Plain& plain)
{
    if (const auto* b = std::get_if<bool>(&plain.value))
        return *b;
    if (const auto* d = std::get_if<double>(&plain.value))
        return *d;
    if (const auto* s = std::get_if<QString>(&plain.value))
        return *s;
    if (const auto* items = std::get_if<std::vector<Plain>>(&plain.value)) {
        QJsonArray array;
        for (const Plain& item : *items)
            array.append(fromPlain(item));
        return array;
    }
    if (const auto* members = std::get_if<std::vector<std::pair<QString, Plain>>>(&plain.value)) {
        QJsonObject object;
        for (const auto& [key, member] : *members)
            object.insert(key, fromPlain(member));
        return object;
    }
    return QJsonValue(QJsonValue::Null);
}

// main resets these two by hand, the rig first, rather than leaving them to static destruction,
// which would come after the application is gone.
std::unique_ptr<SilentHost> host;
std::unique_ptr<testsupport::ShellRig> rig;
qint64 nextMessage = 1000;

// Puts a message straight into the view's store, with no network in between. Id 1000 gives 1000 %
// 49 + 1 = 21, so its author is "member21", one of the 49 names prepare adds.
void addMessage()
{
    ChatView* chat = rig->window->chatView;
    const qint64 id = nextMessage++;
    chat->store.insert(id, QJsonObject{{QStringLiteral("id"), QString::number(id)},
                                       {QStringLiteral("nickname"), QStringLiteral("member%1").arg(id % 49 + 1, 2, 10, QLatin1Char('0'))},
                                       {QStringLiteral("body"), QStringLiteral("Сообщение номер %1, обычной длины для чата.").arg(id)},
                                       {QStringLiteral("created_at"), double(1700000000000 + id * 1000)}});
    // Once the store is full, each insertion pushes one entry off the front, so the number of
    // messages in a pass stays the same.
    while (chat->store.size() > ChatView::MaxStored)
        chat->store.erase(chat->store.begin());
}

// Builds the room the benchmarks share. The host goes in before the rig, since starting the shell
// is what asks it for a browser.
void prepare()
{
    host = std::make_unique<SilentHost>();
    rig = std::make_unique<testsupport::ShellRig>();
    rig->widgetFace = false;
    // Both conditions depend on the event loop: the browser comes from a timer and the view
    // becomes ready after it. Without either within 10 seconds, qFatal ends the program, so the
    // benchmarks can use both pointers unchecked.
    if (!rig->start() || !rig->shell->webView ||
        !QTest::qWaitFor([] { return host->browser && rig->shell->webView->ready(); }, 10000))
        qFatal("the shell's page did not come up");
    // Cuts the signals from the chat client to the window, so that nothing the client reports
    // changes the room while it is being measured.
    QObject::disconnect(rig->window->chatClient, nullptr, rig->window.get(), nullptr);
    rig->nickField()->setText(QStringLiteral("ann"));
    // These 49 names and the user's own "ann" make the 50 members. The two-digit padding matches
    // the authors that addMessage writes.
    for (int i = 1; i < 50; ++i) {
        const QString name = QStringLiteral("member%1").arg(i, 2, 10, QLatin1Char('0'));
        rig->window->members.insert(name);
        rig->window->userList->Add_User(name, false);
    }
    for (int i = 1; i <= 4; ++i)
        rig->window->userList->Set_Streaming(QStringLiteral("member%1").arg(i, 2, 10, QLatin1Char('0')), true);
    // Fills the store to its limit, so that already the first measured pass replaces a message
    // instead of adding to a growing list.
    for (int i = 0; i < ChatView::MaxStored; ++i)
        addMessage();
    host->browser->pageSends(QStringLiteral("{\"action\":\"ready\"}"));
}

void BM_ChangedPass(benchmark::State& state)
{
    QuorlaneShell* shell = rig->shell;
    for (auto _ : state) {
        // The insertion is kept out of the time. It is still needed in each iteration, because a
        // pass over an unchanged room would not measure a changed state.
        state.PauseTiming();
        addMessage();
        state.ResumeTiming();
        shell->publishWebState();
    }
    // The counters are read from the text last published, so they show what a pass really wrote
    // and reveal a room that was not filled as intended.
    const QJsonObject last = QJsonDocument::fromJson(shell->lastState).object();
    state.counters["users"] = double(last.value(QStringLiteral("users")).toArray().size());
    state.counters["messages"] = double(last.value(QStringLiteral("messages")).toArray().size());
    state.counters["streams"] = double(last.value(QStringLiteral("streams")).toArray().size());
    state.counters["bytes"] = double(shell->lastState.size());
}
BENCHMARK(BM_ChangedPass)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor: the same object built from plain data and written as compact text.
void BM_SameObjectFromPlainData(benchmark::State& state)
{
    // The parse and the copy happen once, before the loop. What is timed is building the JSON
    // object and writing it as text.
    const Plain plain = toPlain(QJsonDocument::fromJson(rig->shell->lastState).object());
    for (auto _ : state) {
        const QJsonObject built = fromPlain(plain).toObject();
        QByteArray text = QJsonDocument(built).toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SameObjectFromPlainData)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Actions that change nothing: the host's checks, the parse, the dispatch and the handler's reads.
void BM_CheapActions(benchmark::State& state)
{
    // Four actions in turn, so their costs are mixed evenly. The copy names an id far above those
    // handed out from 1000 on, and the last action is one with an unknown name.
    const QString actions[] = {QStringLiteral("{\"action\":\"copy\",\"id\":\"99999999\"}"),
                               QStringLiteral("{\"action\":\"chatViewport\",\"id\":\"1200\"}"),
                               QStringLiteral("{\"action\":\"resize\",\"edge\":0}"),
                               QStringLiteral("{\"action\":\"unknownAction\"}")};
    size_t next = 0;
    for (auto _ : state)
        host->browser->pageSends(actions[next++ % std::size(actions)]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheapActions)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // The rig goes before the host, because the shell uses the browser the host made, and the
    // host's destructor then restores the previous host.
    return runBenchmarks<QApplication>(argc, argv, prepare, [] {
        rig.reset();
        host.reset();
    });
}
