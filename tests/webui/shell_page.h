#pragma once

// The shell with its web half on a scripted browser, on the fake datagram and chat servers: page
// actions go in through the page's own channel, page messages are read off the browser. The
// native dialogs are a script's: each call takes the next answer and may first run `during`,
// which turns the event loop while the "dialog" is open.
#include "tests/support/fake_web_host.h"
#include "tests/ui/shell_rig.h"

#include "ui/native_dialogs.h"
#include "webui/quorlane_web_view.h"

#include <QQueue>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

namespace testsupport {

class ScriptedDialogs final : public NativeDialogs
{
public:
    struct Call
    {
        QString kind; // "folder", "file", "crop", "menu", "warning"
        QString caption;
        QString filter;
        QString subject; // the crop's path, the menu's nickname, the warning's text
    };

    QQueue<QString> files;      // answers of chooseFile and chooseFolder; none left: cancelled
    QQueue<QByteArray> crops;   // answers of cropAvatar; none left: cancelled
    QList<Call> calls;
    std::function<void()> during; // runs once inside the next dialog, then is cleared

    QString chooseFolder(QWidget*, const QString& caption, const QString&) override
    {
        calls.append({QStringLiteral("folder"), caption, {}, {}});
        runDuring();
        return files.isEmpty() ? QString() : files.dequeue();
    }
    QString chooseFile(QWidget*, const QString& caption, const QString&, const QString& filter) override
    {
        calls.append({QStringLiteral("file"), caption, filter, {}});
        runDuring();
        return files.isEmpty() ? QString() : files.dequeue();
    }
    QByteArray cropAvatar(QWidget*, const QString& path) override
    {
        calls.append({QStringLiteral("crop"), {}, {}, path});
        runDuring();
        return crops.isEmpty() ? QByteArray() : crops.dequeue();
    }
    void userMenu(MainWindow&, const QString& nickname, bool streaming, const QPoint&) override
    {
        calls.append({QStringLiteral("menu"), streaming ? QStringLiteral("streaming") : QString(), {}, nickname});
        runDuring();
    }
    void warning(QWidget*, const QString& title, const QString& text) override
    {
        calls.append({QStringLiteral("warning"), title, {}, text});
    }

private:
    void runDuring()
    {
        if (auto work = std::exchange(during, {}))
            work();
    }
};

struct ShellPage
{
    std::unique_ptr<FakeWebHost> host;
    std::unique_ptr<ShellRig> rig;
    ScriptedDialogs* dialogs = nullptr;
    FakeWebBrowser* page = nullptr;
    QuorlaneShell* shell = nullptr;
    MainWindow* window = nullptr;

    ShellPage()
    {
        auto scripted = std::make_unique<ScriptedDialogs>();
        dialogs = scripted.get();
        installNativeDialogs(std::move(scripted));
    }
    ~ShellPage()
    {
        rig.reset();
        host.reset();
        installNativeDialogs(nullptr);
    }

    // With devices, the controller opens the test audio server's microphone and speakers.
    bool open(bool devices = false, bool realTime = false)
    {
        host = std::make_unique<FakeWebHost>();
        rig = std::make_unique<ShellRig>();
        rig->widgetFace = false;
        if (!rig->start(devices, {}, realTime))
            return false;
        shell = rig->shell;
        window = rig->window.get();
        window->quitApplication = [] {};
        if (!shell->webView || !QTest::qWaitFor([this] { return host->last() && shell->webView->ready(); }, 5000))
            return false;
        page = host->last();
        page->pageSends({{"action", "ready"}});
        page->posted.clear();
        return true;
    }

    bool connectAs(const QString& name) { return rig->connectAs(name) && rig->waitForChatReady(); }

    // One page action as the page posts it.
    void act(const QJsonObject& action) { page->pageSends(action); }

    QList<QJsonObject> posts(const QString& type) const { return page->postedOfType(type); }
    QStringList notices() const
    {
        QStringList texts;
        for (const QJsonObject& notice : posts(QStringLiteral("notice")))
            texts << notice.value(QStringLiteral("text")).toString();
        return texts;
    }
};

} // namespace testsupport
