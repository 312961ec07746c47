// Page actions as a misbehaving page may send them, one JSON text per line, through the main
// page's host into QuorlaneShell::webAction on a test-mode window with the scripted browser: no
// network, links and files asked of nobody, native dialogs answered in turn from a fixed set of
// files (a WAV, text named .wav, a folder, a FIFO, an oversized file, nothing) and crops. Besides crashes it checks
// that every action ran the row its name names (or none), and that everything the page was sent
// is an object with a "type".

#include "app/logger.h"
#include "chat/chat_view.h"
#include "platform/file_reveal.h"
#include "tests/support/fake_web_host.h"
#include "ui/mainwindow.h"
#include "ui/native_dialogs.h"
#include "ui/quorlane_shell.h"
#include "webui/quorlane_web_view.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sanitizer/lsan_interface.h>
#include <sys/stat.h>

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

// Every dialog returns at once, never running the event loop; answers go round in turn.
class AnsweringDialogs final : public NativeDialogs
{
public:
    explicit AnsweringDialogs(const QString& folder)
    {
        auto write = [&folder](const char* name, const QByteArray& bytes) {
            QFile file(folder + QLatin1Char('/') + QLatin1String(name));
            if (file.open(QIODevice::WriteOnly))
                file.write(bytes);
            return file.fileName();
        };
        QByteArray wav("RIFF\x2c\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\xbb\0\0\0\x77\x01\0\x02\0\x10\0data\x08\0\0\0", 44);
        wav.append(8, '\x01');
        QByteArray large(10485761, '\0');
        large.replace(0, wav.size(), wav);
        files = {QString(), write("sound.wav", wav), write("text.wav", "not audio"), folder, folder + QStringLiteral("/missing.wav"),
                 write("large.wav", large), folder + QStringLiteral("/fifo.wav")};
        ::mkfifo(QFile::encodeName(files.last()).constData(), 0600);
        crops = {QByteArray(), QByteArray("GIF89a", 6), QByteArray("\x89PNG\r\n\x1a\n", 8)};
    }
    QString chooseFolder(QWidget*, const QString&, const QString&) override { return next(files); }
    QString chooseFile(QWidget*, const QString&, const QString&, const QString&) override { return next(files); }
    QByteArray cropAvatar(QWidget*, const QString&) override { return next(crops); }
    void userMenu(MainWindow&, const QString&, bool, const QPoint&) override {}
    void warning(QWidget*, const QString&, const QString&) override {}

private:
    template<typename T>
    T next(const QList<T>& answers)
    {
        return answers.at(turn++ % answers.size());
    }
    QStringList files;
    QList<QByteArray> crops;
    int turn = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    // No audio server: device lists stay empty, players fail to open, and no server's threads
    // run beside the inputs.
    qputenv("PULSE_SERVER", QFile::encodeName(data.filePath(QStringLiteral("no-audio-server"))).prepend("unix:"));
    // What the window and the media backends allocate once at start and keep unreachable (GStreamer's
    // device provider drops its failed server connection) is no input's leak.
    __lsan_disable();
    static QApplication app(*argc, *argv);
    // libFuzzer ends a finished run with exit(0); the window and the application then would be
    // torn down by static destructors in no good order (Qt's GL thread storage crashes there).
    // Failures end through _Exit and keep their codes.
    std::atexit([] {
        std::fflush(nullptr);
        std::_Exit(0);
    });
    static QTemporaryDir logs;
    Logger::setDirectoryForTesting(logs.path());

    client = new Client;
    client->host.holdStarts = true;
    platform::setFileRevealer(&client->revealer);
    client->window = new MainWindow(nullptr, nullptr, true, QString());
    client->window->quitApplication = [] {};
    client->shell = new QuorlaneShell(client->window);
    client->shell->chooseFolder = [](QWidget*, const QString&, const QString&) { return QString(); };
    static QTemporaryDir chosen;
    installNativeDialogs(std::make_unique<AnsweringDialogs>(chosen.path()));
    // A test-mode window has no notification sounds; silent ones let the sound actions run whole.
    for (QSoundEffect** effect : {&client->window->joinEffect, &client->window->leaveEffect, &client->window->streamEffect,
                                  &client->window->pingEffect})
        *effect = new QSoundEffect(client->window);
    client->shell->enableWebInterface();
    client->host.completeStarts();
    client->page = client->host.last();
    check(client->page && client->shell->webView && client->shell->webView->ready());
    // Something for the chat and member rows to find: members of the directory, and a page of
    // messages (ids 1 to 24) of which every fourth carries a file.
    client->window->directory = QJsonArray{QJsonObject{{"nickname", "bob"}}, QJsonObject{{"nickname", "carol"}}};
    const char* names[] = {"tone.wav", "clip.mp4", "photo.png", "notes.txt"};
    for (qint64 id = 1; id <= 24; ++id) {
        QJsonObject message{{"id", QString::number(id)}, {"nickname", id % 2 ? "bob" : "carol"},
                            {"body", QStringLiteral("message %1").arg(id)}, {"created_at", 1700000000000 + id}};
        if (id % 4 == 0)
            message.insert("attachment", QJsonObject{{"id", QStringLiteral("6f1c2b4e-8a9d-4c3b-9e2f-0a1b2c3d4e%1").arg(id, 2, 10, QLatin1Char('0'))},
                                                     {"name", names[(id / 4) % 4]}, {"size", 2048},
                                                     {"sha256", QString(64, QLatin1Char('a'))}, {"expires_at", 0}, {"expired", false}});
        client->window->chatView->store.insert(id, message);
    }
    // Links and attachments would reach the desktop's browser and the network.
    QObject::disconnect(client->window->chatView->messageView, &QTextBrowser::anchorClicked, client->window->chatView,
                        nullptr);
    __lsan_enable();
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
        // The page's channel carries text: bytes that are no UTF-8 arrive as replacement
        // characters, and the expectation is read from what arrived.
        const QString text = QString::fromUtf8(line);
        page->pageSendsText(text);
        const QJsonObject action = QJsonDocument::fromJson(text.toUtf8()).object();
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
