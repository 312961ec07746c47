#include "app/logger.h"
#include "app/thread_check.h"

#include "tests/support/test_main.h"
#include "tests/support/thread_check_probe.h"

#include <QTest>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace testsupport;

namespace {

const char* const ChildVariable = "QUORLANE_THREAD_CHECK_CHILD_LOG";

class BoundObject : public QObject
{
    Q_OBJECT

public:
    int calls = 0;
    void entryPoint()
    {
        checkOwnThread(this);
        ++calls;
    }
};

// The child: one call from the wrong thread under the default handler, which must end the
// process before the call goes on.
int runChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Logger::setDirectoryForTesting(qEnvironmentVariable(ChildVariable));
    BoundObject object;
    QThread* thread = QThread::create([&object] { object.entryPoint(); });
    thread->start();
    thread->wait();
    std::fprintf(stderr, "the wrong-thread call went on (%d calls)\n", object.calls);
    return 0;
}

} // namespace

class TestThreadCheck : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        if (!ThreadCheck::Enabled)
            QSKIP("built without QUORLANE_THREAD_CHECKS");
    }

    // The check follows the object: on its own thread nothing is reported, from any other
    // thread the entry point's signature is, also after the object moved to a thread of its own.
    // (A report on this thread would abort the test: the default handler is in place here.)
    void callsFromAnotherThreadAreReported()
    {
        BoundObject object;
        object.entryPoint();
        const QStringList wrong = threadCheckFailuresOf([&object] { object.entryPoint(); });
        QCOMPARE(wrong, QStringList{QStringLiteral("BoundObject::entryPoint")});
        QCOMPARE(object.calls, 2); // a recording handler lets the call go on

        QThread home;
        home.start();
        object.moveToThread(&home);
        QThread* const here = QThread::currentThread();
        QMetaObject::invokeMethod(
            &object,
            [&object, here] {
                object.entryPoint();
                object.moveToThread(here);
            },
            Qt::BlockingQueuedConnection);
        QCOMPARE(object.calls, 3);
        home.quit();
        QVERIFY(home.wait(60000));

        QCOMPARE(threadCheckFailuresOf([&object] { object.entryPoint(); }).size(), 1);
        QVERIFY(threadCheckFailuresOf([] {}).isEmpty());
    }

    // An object whose thread does not run (not started yet, or ended) can be called from
    // anywhere: nothing runs there to race the call, as blocking calls into such a thread assume.
    void callsWhileTheObjectsThreadDoesNotRunPass()
    {
        QThread idle;
        BoundObject object;
        object.moveToThread(&idle);
        QVERIFY(threadCheckFailuresOf([&object] { object.entryPoint(); }).isEmpty());
        object.entryPoint();
        QCOMPARE(object.calls, 2);

        idle.start();
        QCOMPARE(threadCheckFailuresOf([&object] { object.entryPoint(); }).size(), 1);
        idle.quit();
        QVERIFY(idle.wait(60000));
        QVERIFY(threadCheckFailuresOf([&object] { object.entryPoint(); }).isEmpty());
    }

    // Without a replacement the failure is logged and the process aborts before the call goes
    // on: a child process makes the call and the parent reads how it ended.
    void defaultHandlerLogsAndAborts()
    {
        QTemporaryDir logDir;
        QVERIFY(logDir.isValid());
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(ChildVariable), logDir.path());
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), testsupport::ownTestArguments());
        QVERIFY(child.waitForFinished(60000));
        const QByteArray errors = child.readAllStandardError();
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY2(errors.contains("thread check failed: ") && errors.contains("BoundObject::entryPoint"), errors.constData());
        QVERIFY2(!errors.contains("went on"), errors.constData());

        const QStringList logs = QDir(logDir.path()).entryList({QStringLiteral("log_*.txt")}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        QFile log(logDir.filePath(logs.first()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(text.contains(QLatin1String("BoundObject::entryPoint")) && text.contains(QLatin1String("called on thread ")),
                 qPrintable(text));
    }
};

QUORLANE_TEST_ENTRY(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(ChildVariable))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestThreadCheck test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_thread_check.moc"
