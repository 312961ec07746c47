// A client with the page as its face, playing and capturing on an audio server of the test's
// own, while devices are added and taken away: it prints nothing from GLib about them (what a
// user sees in the terminal of every running client), and a file asked for still plays.
#include "tests/webui/shell_page.h"

#include "session/pellwick_controller.h"
#include "webui/file_player.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_devices.h"

#include <QFile>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Sends what the process writes to its standard error into a file until restored.
class StderrToFile
{
public:
    explicit StderrToFile(const QString& path)
    {
        std::fflush(stderr);
        const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0)
            return;
        saved = ::dup(STDERR_FILENO);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StderrToFile() { restore(); }
    void restore()
    {
        if (saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        saved = -1;
    }
    bool active() const { return saved >= 0; }

private:
    int saved = -1;
};

bool listed(const QList<QAudioDevice>& devices, const QByteArray& id)
{
    return !findAudioDevice(devices, id).isNull();
}

} // namespace

class TestShellDeviceRemoval : public QObject
{
    Q_OBJECT

    PrivatePulse pulse;
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        if (!pulse.start()) {
            if (devicesRequired())
                QFAIL("no audio server for the test");
            QSKIP("no audio server");
        }
    }

    void cleanupTestCase() { pulse.kill(); }

    void removalsPrintNothing()
    {
        ShellPage s;
        QVERIFY(s.open(true));
        emit s.rig->controller->EnableAudioCapture();
        emit s.rig->controller->EnableAudioPlayback();

        const QString log = dir.filePath(QStringLiteral("stderr.txt"));
        StderrToFile capture(log);
        QVERIFY(capture.active());
        for (int round = 0; round < 2; ++round) {
            const QString sink = pulse.loadSink(QStringLiteral("gonesink"));
            const QString mic = pulse.loadMic(QStringLiteral("gonemic"), QStringLiteral("gonesink"));
            QVERIFY(!sink.isEmpty() && !mic.isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(listed(QMediaDevices::audioOutputs(), "gonesink"), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(listed(QMediaDevices::audioInputs(), "gonemic"), 10000);
            pulse.pactl({QStringLiteral("unload-module"), mic});
            pulse.pactl({QStringLiteral("unload-module"), sink});
            QTRY_VERIFY_WITH_TIMEOUT(!listed(QMediaDevices::audioOutputs(), "gonesink"), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!listed(QMediaDevices::audioInputs(), "gonemic"), 10000);
        }
        // Whatever the libraries make of the removals reaches this thread's loop by now.
        QTest::qWait(1000);
        capture.restore();
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString printed = QString::fromLocal8Bit(file.readAll());
        QVERIFY2(!printed.contains(QLatin1String("CRITICAL")), qPrintable(printed));

        // A file asked for still gets its player.
        const QString clip = dir.filePath(QStringLiteral("clip.wav"));
        QVERIFY(writeToneWav(clip, 440, 1));
        emit s.window->chatView->mediaRequested(clip);
        QVERIFY(s.shell->filePlayer);
        QTRY_VERIFY_WITH_TIMEOUT(s.shell->filePlayer->player.duration() > 0, 10000);
        QVERIFY(!s.posts(QStringLiteral("filePlayer")).isEmpty());
        emit s.rig->controller->DisableAudioCapture();
        emit s.rig->controller->DisableAudioPlayback();
    }
};

QUORLANE_GUI_TEST_MAIN(TestShellDeviceRemoval)
#include "tst_shell_device_removal.moc"
