/*
 * Runs the process-wide Logger against real files, with a folder for each test function and data
 * row that init() sets beforehand. Lines go in through Logger::Log() and are read back from the
 * folder to check format, file names, removal of old files, rotation by size, recovery after a
 * failed start and writes from several threads. The serial in the file names runs on from test to
 * test, so tests compare it relatively, and the test that freezes the clock puts it back.
 */
#include "app/logger.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

class TestLogger : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    // Only the name is set by init(), and the folder is left to the Logger: one test relies on it
    // not existing, another puts a plain file in its place.
    QString m_dir;

    QStringList logFiles() const
    {
        return QDir(m_dir).entryList({QStringLiteral("log_*.txt")}, QDir::Files, QDir::Name);
    }

    QString readAll(const QString& name) const
    {
        QFile f(m_dir + QLatin1Char('/') + name);
        // A file that cannot be opened reads as empty, so a check that some text is absent needs a
        // check for expected text before it.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    void init()
    {
        // The data tag keeps the rows of one test apart, as files of an earlier row would spoil
        // the file counts. Without rows the tag is null and adds nothing.
        m_dir = m_root.path() + QStringLiteral("/run_") + QString::fromLatin1(QTest::currentTestFunction()) +
                QString::fromLatin1(QTest::currentDataTag());
        Logger::setDirectoryForTesting(m_dir);
    }

    // Moves the logger's folder setting away before m_root deletes the temporary folders with the
    // test object.
    void cleanupTestCase() { Logger::setDirectoryForTesting({}); }

    void lineFormatAndLevelWords_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("word");
        QTest::newRow("debug") << 0 << "debug";
        QTest::newRow("info") << 1 << "info";
        QTest::newRow("error") << 2 << "error";
        // A level above the known ones is still written, with the word "unknown"; only a negative
        // one is dropped, as the next test shows.
        QTest::newRow("other") << 7 << "unknown";
    }

    void lineFormatAndLevelWords()
    {
        QFETCH(int, level);
        QFETCH(QString, word);
        // The line break has to come through as it is, and the dash outside ASCII shows that the
        // file is UTF-8.
        Logger::Log(QStringLiteral("[void X::f()] — hello\nsecond"), static_cast<LogMessageTypes>(level));
        const QStringList files = logFiles();
        QCOMPARE(files.size(), 1);
        // Date, time to the millisecond and serial, joined by "_". The other tests take the serial
        // from this form, so they depend on it too.
        QVERIFY(QRegularExpression(QStringLiteral("^log_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-\\d{3}_\\d+\\.txt$"))
                    .match(files.first())
                    .hasMatch());
        const QString text = readAll(files.first());
        const QRegularExpression line(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| ") + word +
                                      QStringLiteral(" \\| \\[void X::f\\(\\)\\] — hello\nsecond\n$"));
        QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
    }

    void negativeLevelWritesNothing()
    {
        Logger::Log(QStringLiteral("nothing"), static_cast<LogMessageTypes>(-1));
        // Not even the folder appears, so the level has to be checked before anything is opened.
        QVERIFY(!QDir(m_dir).exists());
    }

    void serialCountsFilesOfTheRun()
    {
        Logger::Log(QStringLiteral("a"), LogInfo);
        Logger::setFileName();
        Logger::Log(QStringLiteral("b"), LogInfo);
        const QStringList files = logFiles();
        QCOMPARE(files.size(), 2);
        // Takes what follows the last "_" and cuts it at the dot: a name ending in "_7.txt" gives
        // "7.txt" and then 7.
        auto serialOf = [](const QString& name) { return name.section(QLatin1Char('_'), -1).section(QLatin1Char('.'), 0, 0).toULongLong(); };
        QCOMPARE(serialOf(files.at(1)), serialOf(files.at(0)) + 1);
    }

    void keepsFourNewestOlderFiles()
    {
        QVERIFY(QDir().mkpath(m_dir));
        // A day back makes the new file surely the newest, and steps of a minute keep the order
        // clear on file systems with coarse times.
        const QDateTime base = QDateTime::currentDateTime().addDays(-1);
        for (int i = 0; i < 6; ++i) {
            QFile f(m_dir + QStringLiteral("/log_old%1.txt").arg(i));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
            // The data must be written out before the time is set, or a later write would bring
            // the time back to now.
            f.flush();
            f.setFileTime(base.addSecs(i * 60), QFileDevice::FileModificationTime);
        }
        QFile other(m_dir + QStringLiteral("/notes.txt"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();

        Logger::Log(QStringLiteral("new"), LogInfo);
        QStringList files = logFiles();
        // Of the six old files 0 and 1 go; the four newest of them and the new file make 5.
        QCOMPARE(files.size(), 5);
        for (int i : {2, 3, 4, 5})
            QVERIFY(files.contains(QStringLiteral("log_old%1.txt").arg(i)));
        QVERIFY(QFile::exists(m_dir + QStringLiteral("/notes.txt")));
    }

    void rotatesOnlyBeyondTheSizeLimit()
    {
        Logger::Log(QStringLiteral("first"), LogInfo);
        const QString name = logFiles().first();
        // Grow the open file to exactly the limit: the next line still goes into it.
        {
            QFile f(m_dir + QLatin1Char('/') + name);
            // The size changes behind the logger's back, so it has to look at the real file size
            // and not just count the bytes it wrote.
            QVERIFY(f.resize(10485759));
        }
        Logger::Log(QStringLiteral("fits"), LogInfo);
        QCOMPARE(logFiles().size(), 1);
        // Now it is beyond the limit: the next line starts a new file.
        Logger::Log(QStringLiteral("moves"), LogInfo);
        const QStringList files = logFiles();
        QCOMPARE(files.size(), 2);
        const QString newest = files.at(0) == name ? files.at(1) : files.at(0);
        QVERIFY(readAll(newest).contains(QStringLiteral("moves")));
        QVERIFY(!readAll(newest).contains(QStringLiteral("fits")));
    }

    void unwritableFolderThenWritable()
    {
        // A plain file where the folder should be: creating the folder fails.
        QFile blocker(m_dir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Logger::Log(QStringLiteral("lost"), LogError);
        QVERIFY(QFileInfo(m_dir).isFile());

        // With the obstacle gone the next line must try again to create the folder; a failed start
        // may not switch logging off for good.
        QVERIFY(QFile::remove(m_dir));
        Logger::Log(QStringLiteral("kept"), LogError);
        const QStringList files = logFiles();
        QCOMPARE(files.size(), 1);
        const QString text = readAll(files.first());
        QVERIFY(text.contains(QStringLiteral("kept")));
        QVERIFY(!text.contains(QStringLiteral("lost")));
    }

    // Two clients started in the same millisecond come to the same name (the serial counts per
    // process). The later one must start a file of its own, never append to the other's.
    void aNameAnotherClientTookIsNeverJoined()
    {
        Logger::Log(QStringLiteral("mine before"), LogInfo);
        const QString first = logFiles().first();
        // Lets the test foresee the next names: if the serial is 5, the name with 6 is taken by
        // the other client and the logger has to move on to 7.
        const quint64 serial = first.section(QLatin1Char('_'), -1).section(QLatin1Char('.'), 0, 0).toULongLong();

        // A fixed time makes the next name predictable, and a day ahead keeps it apart from the
        // first file's.
        const QDateTime frozen = QDateTime::currentDateTime().addDays(1);
        Logger::setClockForTesting([frozen] { return frozen; });
        const QString stamp = frozen.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss-zzz"));
        const QString taken = QStringLiteral("log_%1_%2.txt").arg(stamp).arg(serial + 1);
        {
            QFile other(m_dir + QLatin1Char('/') + taken);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("other client\n");
        }

        Logger::setFileName();
        Logger::Log(QStringLiteral("mine after"), LogInfo);
        // Done before the checks, because a failing QCOMPARE leaves the function and the frozen
        // clock would stay for the tests after it.
        Logger::setClockForTesting({});

        QCOMPARE(readAll(taken), QStringLiteral("other client\n"));
        const QString own = QStringLiteral("log_%1_%2.txt").arg(stamp).arg(serial + 2);
        QStringList expected{first, taken, own};
        QStringList found = logFiles();
        expected.sort();
        found.sort();
        QCOMPARE(found, expected);
        QVERIFY(readAll(own).endsWith(QStringLiteral("| info | mine after\n")));
    }

    void concurrentLinesNeverInterleave()
    {
        constexpr int threads = 4;
        constexpr int perThread = 200;
        QList<QThread*> workers;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value, since the loop goes on changing it while the threads run.
            workers << QThread::create([t] {
                for (int i = 0; i < perThread; ++i)
                    Logger::Log(QStringLiteral("t%1-%2-payload").arg(t).arg(i), LogDebug);
            });
            workers.last()->start();
        }
        for (QThread* w : workers) {
            // The time limit turns a deadlock into a failure instead of a hang, and a QThread may
            // be deleted only once it has finished.
            QVERIFY(w->wait(30000));
            delete w;
        }
        const QStringList lines = readAll(logFiles().first()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // 4 * 200 = 800 lines: a lost line or two lines run together change the count, and the
        // pattern below catches mixed ones.
        QCOMPARE(lines.size(), threads * perThread);
        const QRegularExpression shape(QStringLiteral("^[^|]+ \\| debug \\| t\\d-\\d+-payload$"));
        for (const QString& l : lines)
            QVERIFY2(shape.match(l).hasMatch(), qPrintable(l));
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestLogger)
#include "tst_logger.moc"
