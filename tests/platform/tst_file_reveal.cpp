/*
 * Tests that revealing a file either asks a file manager over D-Bus or, failing that, opens the
 * containing folder through QDesktopServices. Both ends are intercepted: a private dbus-daemon
 * carries the D-Bus calls, and a URL handler records file URLs that would otherwise reach the
 * desktop. The daemon, its address and the recorded URLs are shared by the test functions, so the
 * bus starts before the first and the URL list is emptied before each. The last test checks the
 * process-wide revealer setting instead and needs no bus.
 */
#include "platform/file_reveal.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/temp_folders.h"

#include <QMutex>
#include <QTest>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

using testsupport::TemporaryFolder;

// Stands in for the file manager on a private bus; lives on a thread of its own so the
// revealer's blocking call from the test's thread gets its answer.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList calls() const
    {
        // ShowItems runs on the service's thread while the test reads from its own, so both lock
        // and this returns a copy.
        QMutexLocker lock(&mutex);
        return received;
    }

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        QMutexLocker lock(&mutex);
        // One string per call: the URIs joined by '|', then '#', then the startup id. One URI with
        // an empty id is recorded as "uri#".
        received.append(uris.join(QLatin1Char('|')) + QLatin1Char('#') + startupId);
    }

private:
    mutable QMutex mutex;
    QStringList received;
};

// Whatever QDesktopServices is asked to open with a file URL.
class OpenedUrls : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.append(url); }
};

class TestFileReveal : public QObject
{
    Q_OBJECT

private:
    QProcess daemon;
    QString address;
    OpenedUrls opened;

    // A bus daemon of the test's own, so nothing reaches the desktop of whoever runs the tests.
    bool startBus()
    {
        daemon.setProgram(QStringLiteral("dbus-daemon"));
        // Without forking, the daemon stays the QProcess child that cleanupTestCase can terminate;
        // descriptor 1 puts the bus address on the stdout read below.
        daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        daemon.start();
        if (!daemon.waitForStarted(10000))
            return false;
        QByteArray line;
        // The address may arrive in pieces, so reading goes on until the newline that ends it, for
        // at most 100 waits of 100 ms, about 10 s.
        for (int i = 0; i < 100 && !line.contains('\n'); ++i) {
            daemon.waitForReadyRead(100);
            line += daemon.readAllStandardOutput();
        }
        address = QString::fromUtf8(line.trimmed());
        return !address.isEmpty();
    }

    QString sampleFile(const TemporaryFolder& folder)
    {
        // Characters a shell or a URI would read as syntax.
        const QString name = QStringLiteral("a b;$(x) 'q\"#%?.txt");
        folder.writeFile(name, "x");
        return folder.filePath(name);
    }

private slots:
    void initTestCase()
    {
        // File URLs now go to the "open" slot by name, so the folder fallback can be checked
        // without launching anything.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
        QVERIFY2(startBus(), "dbus-daemon did not start");
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        daemon.terminate();
        if (!daemon.waitForFinished(5000))
            daemon.kill();
    }

    void init() { opened.urls.clear(); }

    void onlyAnExistingFileIsRevealed()
    {
        TemporaryFolder folder;
        folder.writeFile(QStringLiteral("sub/file.txt"), "x");
        // No connection was ever made under this name, so the object is a disconnected one and no
        // D-Bus call can succeed through it.
        platform::DesktopFileRevealer revealer(QDBusConnection(QStringLiteral("no bus")));
        QVERIFY(!revealer.reveal(folder.filePath(QStringLiteral("missing.txt"))));
        // Existing is not enough: a directory is refused too, and a refusal must not open the
        // folder either.
        QVERIFY(!revealer.reveal(folder.filePath(QStringLiteral("sub"))));
        QVERIFY(!revealer.reveal(QString()));
        QCOMPARE(opened.urls, QList<QUrl>());
    }

    void withoutABusTheFolderOpens()
    {
        TemporaryFolder folder;
        const QString path = sampleFile(folder);
        platform::DesktopFileRevealer revealer(QDBusConnection(QStringLiteral("no bus")));
        QVERIFY(revealer.reveal(path));
        QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(folder.path())});
    }

    void theFileManagerGetsTheFileUri()
    {
        const QString serviceName = QStringLiteral("file-manager");
        // Service and caller get separate named connections to the same daemon, so the request
        // really crosses the bus.
        QDBusConnection service = QDBusConnection::connectToBus(address, serviceName);
        QVERIFY(service.isConnected());
        QThread thread;
        FakeFileManager manager;
        manager.moveToThread(&thread);
        thread.start();
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                       QDBusConnection::ExportAllSlots));
        // The name is claimed after the object is registered, so a caller that finds the service
        // also finds its object.
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));

        TemporaryFolder folder;
        const QString path = sampleFile(folder);
        QDBusConnection caller = QDBusConnection::connectToBus(address, QStringLiteral("caller"));
        platform::DesktopFileRevealer revealer(caller);
        // The result is only stored here: a failing QVERIFY returns at once, which would skip the
        // teardown below and destroy a QThread that is still running.
        const bool revealed = revealer.reveal(path);

        service.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        service.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        // Home again from its own thread, before that thread ends.
        QThread* home = QThread::currentThread();
        // An object can only be pushed to another thread from the one it lives in, so the move
        // runs there; blocking makes sure it is done before quit ends that event loop.
        QMetaObject::invokeMethod(&manager, [&] { manager.moveToThread(home); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
        QDBusConnection::disconnectFromBus(serviceName);

        QVERIFY(revealed);
        const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
        // In the encoded URI, '#' becomes %23 and '?' becomes %3F; left bare they would start a
        // fragment or a query and cut the file name short.
        QVERIFY(uri.contains(QLatin1String("%23")) && uri.contains(QLatin1String("%3F")) && !uri.contains(QLatin1Char(' ')));
        QCOMPARE(manager.calls(), QStringList{uri + QLatin1Char('#')});
        QCOMPARE(opened.urls, QList<QUrl>());

        // No file manager on the bus: the call fails and the folder opens instead.
        QVERIFY(revealer.reveal(path));
        // The list was still empty after the first reveal, so this single entry comes from the
        // second.
        QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(folder.path())});
        QDBusConnection::disconnectFromBus(QStringLiteral("caller"));
    }

    void aFakeTakesTheBackendsPlace()
    {
        platform::FakeFileRevealer fake;
        fake.result = false;
        platform::setFileRevealer(&fake);
        QVERIFY(!platform::fileRevealer().reveal(QStringLiteral("/x")));
        // The fake lives on this function's stack, so it must be uninstalled before returning; the
        // last check shows that null brings back a different revealer.
        platform::setFileRevealer(nullptr);
        QCOMPARE(fake.revealed, QStringList{QStringLiteral("/x")});
        QVERIFY(&platform::fileRevealer() != &fake);
    }
};

QUORLANE_GUI_TEST_MAIN(TestFileReveal)
#include "tst_file_reveal.moc"
