// Page actions as a misbehaving page may send them, one JSON text per line, through the main
// page's host into QuorlaneShell::webAction on a test-mode window with the scripted browser: no
// network, native dialogs cancelled, links and files asked of nobody. Besides crashes it checks
// that every action ran the row its name names (or none), and that everything the page was sent
// is an object with a "type".

#include "app/logger.h"
#include "chat/chat_view.h"
#include "platform/file_reveal.h"
#include "tests/support/fake_web_host.h"
#include "ui/mainwindow.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include <QApplication>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Client
{
    testsupport::FakeWebHost host;
    platform::FakeFileRevealer revealer;
    MainWindow* window = nullptr;
    QuorlaneShell* shell = nullptr;
    testsupport::FakeWebBrowser* page = nullptr;
};

Client* client = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QUORLANE_WEB_INTERFACE", "1");
    static QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    static QApplication app(*argc, *argv);
    static QTemporaryDir logs;
    Logger::setDirectoryForTesting(logs.path());

    client = new Client;
    client->host.holdStarts = true;
    platform::setFileRevealer(&client->revealer);
    client->window = new MainWindow(nullptr, nullptr, true, QString());
    client->window->quitApplication = [] {};
    client->shell = new QuorlaneShell(client->window);
    client->shell->chooseFolder = [](QWidget*, const QString&, const QString&) { return QString(); };
    client->shell->enableWebInterface();
    client->host.completeStarts();
    client->page = client->host.last();
    check(client->page && client->shell->webView && client->shell->webView->ready());
    // Links and attachments would reach the desktop's browser and the network.
    QObject::disconnect(client->window->chatView->messageView, &QTextBrowser::anchorClicked, client->window->chatView,
                        nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuorlaneShell* shell = client->shell;
    testsupport::FakeWebBrowser* page = client->page;
    const QList<QByteArray> lines = QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\n');
    for (const QByteArray& line : lines) {
        shell->lastActionRow = -1;
        page->posted.clear();
        page->pageSendsText(QString::fromUtf8(line));
        const QJsonObject action = QJsonDocument::fromJson(line).object();
        const QJsonValue name = action.value(QLatin1String("action"));
        if (shell->lastActionRow != -1) {
            const int row = QuorlaneShell::actionRow(name.toString());
            check(shell->lastActionRow == row || shell->lastActionRow == 0);
            check(name.isString() || shell->lastActionRow == 0);
        }
        for (const QJsonObject& message : std::as_const(page->posted))
            check(message.value(QLatin1String("type")).isString());
        QCoreApplication::sendPostedEvents();
    }
    // The window may have been closed by "exit": it stays, shown again for the next input.
    client->window->exitRequested = false;
    return 0;
}
