// The file player against real media files made by the test: what it tells the page, how its
// commands read their values, the deafen and mute interplay, and the window's full screen.
#include "webui/file_player.h"

#include "tests/support/gui_test_main.h"
#include "tests/support/media_samples.h"

#include <QFile>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>
#include <QSignalSpy>
#include <QTest>

// Each test builds its own player on a plain widget, sends commands through action() as the page
// would, and reads the JSON objects the state signal carries. Commands publish before they return,
// while loading, playback and errors come later through the event loop; that decides which checks
// compare at once and which wait.
class TestFilePlayer : public QObject
{
    Q_OBJECT

private:
    // The folder and the sample files in it last as long as the test object and are removed with
    // it.
    QTemporaryDir folder;
    QString wav;
    QString mp4;

    // Without a value the key is left out altogether, which is not the same as sending null.
    static QJsonObject command(const QString& name, const QJsonValue& value = QJsonValue::Undefined)
    {
        QJsonObject action{{"action", "filePlayer"}, {"command", name}};
        if (!value.isUndefined())
            action.insert("value", value);
        return action;
    }

    // Opens the file and waits until the player knows its duration.
    static bool openAndWait(FilePlayer& player, const QString& path)
    {
        // Loading is asynchronous, and a seek is limited by the duration, so tests that need a
        // real range wait here. False means that no duration came within 15 seconds.
        player.open(path);
        return QTest::qWaitFor([&player] { return player.player.duration() > 0; }, 15000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        wav = folder.filePath("tone.wav");
        mp4 = folder.filePath("clip.mp4");
        QString error;
        // The sound lasts 60000 milliseconds, the end that the seek rows are limited to.
        QVERIFY2(testsupport::writeMediaSample(wav, {"wav", nullptr, "pcm_s16le", 60000}, &error), qPrintable(error));
        QVERIFY2(testsupport::writeMediaSample(mp4, {"mp4", "libx264", "aac", 2000}, &error), qPrintable(error));
    }

    void openingPublishesBeforePlaying()
    {
        QWidget window;
        FilePlayer player(&window);
        QSignalSpy states(&player, &FilePlayer::state);
        // A file that does not exist changes nothing: no state is published and the timer stays
        // off.
        player.open(folder.filePath("missing.wav"));
        QCOMPARE(states.count(), 0);
        QVERIFY(!player.timer.isActive());

        player.open(wav);
        // Counted before the event loop turns, so open() itself must publish exactly one state,
        // still with playing false. The page can then show the player before any sound starts.
        QCOMPARE(states.count(), 1);
        const QJsonObject first = states.first().first().toJsonObject();
        QCOMPARE(first.value("type").toString(), QString("filePlayer"));
        QCOMPARE(first.value("open").toBool(), true);
        QCOMPARE(first.value("playing").toBool(), false);
        QCOMPARE(first.value("title").toString(), QString("tone.wav"));
        QCOMPARE(first.value("volume").toInt(), 70);
        QVERIFY(player.timer.isActive());
        QCOMPARE(player.timer.interval(), 200);
        QVERIFY(states.wait(5000));
        // Playing may not yet be true in the next state that arrives, so the latest one is read
        // until it is.
        QVERIFY(QTest::qWaitFor([&states] {
            return states.last().first().toJsonObject().value("playing").toBool();
        }, 15000));
    }

    // A download keeps its attachment's id in its file name; the title is the name it was sent under.
    void titleIsTheNameGiven()
    {
        QWidget window;
        FilePlayer player(&window);
        QSignalSpy states(&player, &FilePlayer::state);
        const QString stored = folder.filePath("77c36b9b-4a1e-4c1e-9d53-5f0b1f4e2a10-tone.wav");
        QVERIFY(QFile::copy(wav, stored));
        player.open(stored, QStringLiteral("тон.wav"));
        QCOMPARE(states.last().first().toJsonObject().value("title").toString(), QStringLiteral("тон.wav"));
        player.action(command("close"));
        QCOMPARE(states.last().first().toJsonObject().value("title").toString(), QString());
        // Another file without a name given shows its own.
        player.open(wav);
        // The name given with the earlier file must not survive into this one.
        QCOMPARE(states.last().first().toJsonObject().value("title").toString(), QStringLiteral("tone.wav"));
        player.action(command("close"));
    }

    void videoFramesReachThePage()
    {
        QWidget window;
        FilePlayer player(&window);
        QSignalSpy frames(&player, &FilePlayer::frame);
        player.open(mp4);
        // A frame needs the clip loaded and decoded, so the first one is waited for.
        QVERIFY(frames.wait(15000));
        const QImage image = frames.first().first().value<QImage>();
        QCOMPARE(image.size(), QSize(64, 48));
        player.action(command("close"));
        frames.clear();
        QTest::qWait(0);
        QVERIFY(player.path.isEmpty());
    }

    // Whole numbers outside the range are brought to its nearest end: 90000 becomes 60000 and 150
    // becomes 100. Anything that is not a whole number an integer can hold reads as 0, without
    // rounding or parsing: 1500.5, the text "1500", 1e308 and a missing value all give 0, and a
    // volume of 50.5 is silence.
    void seekAndVolumeRead_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("seek beyond the end") << "seek" << QJsonValue(90000) << qint64(60000);
        QTest::newRow("seek negative") << "seek" << QJsonValue(-5) << qint64(0);
        QTest::newRow("seek fraction") << "seek" << QJsonValue(1500.5) << qint64(0);
        QTest::newRow("seek as text") << "seek" << QJsonValue("1500") << qint64(0);
        QTest::newRow("seek missing") << "seek" << QJsonValue(QJsonValue::Undefined) << qint64(0);
        QTest::newRow("seek 1e308") << "seek" << QJsonValue(1e308) << qint64(0);
        QTest::newRow("seek inside") << "seek" << QJsonValue(1500) << qint64(1500);
        QTest::newRow("volume above") << "volume" << QJsonValue(150) << qint64(100);
        QTest::newRow("volume negative") << "volume" << QJsonValue(-3) << qint64(0);
        QTest::newRow("volume fraction") << "volume" << QJsonValue(50.5) << qint64(0);
        QTest::newRow("volume object") << "volume" << QJsonValue(QJsonObject{{"a", 1}}) << qint64(0);
        QTest::newRow("volume inside") << "volume" << QJsonValue(35) << qint64(35);
    }
    void seekAndVolumeRead()
    {
        QFETCH(QString, name);
        QFETCH(QJsonValue, value);
        QFETCH(qint64, expected);
        QWidget window;
        FilePlayer player(&window);
        // Before the duration is known every seek would end at 0, and the rows for 1500 and 90000
        // would fail.
        QVERIFY(openAndWait(player, wav));
        // While playing, the position moves on by itself and an exact comparison could miss it.
        player.action(command("pause"));
        // The spy starts after the pause, so the single state counted below belongs to the command
        // under test.
        QSignalSpy states(&player, &FilePlayer::state);
        player.action(command(name, value));
        QCOMPARE(states.count(), 1);
        const QJsonObject state = states.first().first().toJsonObject();
        if (name == "volume") {
            QCOMPARE(qint64(state.value("volume").toInt()), expected);
        } else {
            // The volume is read from the published state, but the media backend may take a seek
            // up later, so the position is waited for.
            QVERIFY(QTest::qWaitFor([&player, expected] { return player.player.position() == expected; }, 5000));
        }
    }

    // With no file open the duration is 0, so the allowed range is only 0 to 0 and 5000 ends at 0.
    void seekBeforeTheDurationIsKnownGoesToZero()
    {
        QWidget window;
        FilePlayer player(&window);
        player.action(command("seek", 5000));
        QCOMPARE(player.player.position(), qint64(0));
    }

    // The sound is off when either the member's own mute or the deafening from setOutput() asks
    // for it, yet the state reports only the mute. Lifting one must leave the other as it was.
    void muteAndDeafenStayApart()
    {
        QWidget window;
        FilePlayer player(&window);
        QSignalSpy states(&player, &FilePlayer::state);
        player.setOutput(true, {});
        player.action(command("mute", true));
        player.setOutput(false, {});
        // The deafening has ended, but the mute set while it lasted still holds.
        QVERIFY(player.output.isMuted());
        QCOMPARE(states.last().first().toJsonObject().value("muted").toBool(), true);

        player.action(command("mute", false));
        player.setOutput(true, {});
        QVERIFY(player.output.isMuted());
        // Publishes by hand so that the state read next is surely one made while deafened: the
        // output is silent, but the page must not show the mute as on.
        player.publish();
        QCOMPARE(states.last().first().toJsonObject().value("muted").toBool(), false);
        player.setOutput(false, {});
        QVERIFY(!player.output.isMuted());

        // "true" as text is no bool: the mute reads as false.
        player.action(command("mute", "true"));
        QVERIFY(!player.muted);
    }

    void unknownDeviceKeepsTheOutput()
    {
        QWidget window;
        FilePlayer player(&window);
        const QAudioDevice before = player.output.device();
        player.setOutput(false, QByteArray("no such device"));
        // The id is remembered even though no such device exists, while the output stays on the
        // device it had. Asking for the same id again must not change that either.
        QCOMPARE(player.outputDeviceId, QByteArray("no such device"));
        QCOMPARE(player.output.device(), before);
        player.setOutput(false, QByteArray("no such device"));
        QCOMPARE(player.output.device(), before);
    }

    void fullscreenSavesOnceAndCloseRestores()
    {
        QWidget window;
        window.setGeometry(100, 120, 640, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Read only once the window is on screen, since a window manager may give it another place
        // or size than asked for.
        const QRect normal = window.geometry();
        FilePlayer player(&window);
        QVERIFY(openAndWait(player, wav));
        player.action(command("fullscreen", true));
        QVERIFY(window.isFullScreen());
        player.action(command("fullscreen", true));
        // The second command finds the window already full screen; saving again would replace the
        // normal geometry with the full-screen one, and close could not restore it.
        QCOMPARE(player.savedGeometry, normal);

        QSignalSpy states(&player, &FilePlayer::state);
        player.action(command("close"));
        QVERIFY(!window.isFullScreen());
        QCOMPARE(window.geometry(), normal);
        // Leaving full screen and closing are told to the page in one state, not two. No event
        // loop turn is needed between the command and this count.
        QCOMPARE(states.count(), 1);
        const QJsonObject closed = states.first().first().toJsonObject();
        QCOMPARE(closed.value("open").toBool(), false);
        QCOMPARE(closed.value("fullscreen").toBool(), false);
        QCOMPARE(closed.value("title").toString(), QString());
        QVERIFY(!player.timer.isActive());
    }

    // Command names are matched with their case, so "Play" is as unknown as "rewind"; a missing
    // name or a number is no command either.
    void unknownCommandStillPublishes_data()
    {
        QTest::addColumn<QJsonObject>("action");
        QTest::newRow("unknown") << QJsonObject{{"action", "filePlayer"}, {"command", "rewind"}};
        QTest::newRow("missing") << QJsonObject{{"action", "filePlayer"}};
        QTest::newRow("number") << QJsonObject{{"action", "filePlayer"}, {"command", 5}};
        QTest::newRow("other case") << QJsonObject{{"action", "filePlayer"}, {"command", "Play"}};
    }
    void unknownCommandStillPublishes()
    {
        QFETCH(QJsonObject, action);
        QWidget window;
        FilePlayer player(&window);
        QSignalSpy states(&player, &FilePlayer::state);
        player.action(action);
        // The page gets a state even for a command that does nothing, so what it shows can fall
        // back in line with the player.
        QCOMPARE(states.count(), 1);
        QCOMPARE(player.player.playbackState(), QMediaPlayer::StoppedState);
    }

    void unreadableFileReportsItsError()
    {
        const QString junk = folder.filePath("junk.mp4");
        QFile file(junk);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The name promises an MP4 but the bytes hold no media, so open() accepts the file and the
        // error comes only when the backend tries to load it.
        file.write(QByteArray(4096, 'x'));
        file.close();
        QWidget window;
        FilePlayer player(&window);
        QSignalSpy states(&player, &FilePlayer::state);
        player.open(junk);
        QVERIFY(QTest::qWaitFor([&player] { return !player.errorText.isEmpty(); }, 15000));
        QCOMPARE(states.last().first().toJsonObject().value("error").toString(), player.errorText);
        QVERIFY(!player.path.isEmpty()); // the page shows the error and offers "close"
        player.action(command("close"));
        // Closing keeps the error text; the next open() clears it at once, before the new file has
        // loaded.
        QVERIFY(!player.errorText.isEmpty());
        player.open(wav);
        QVERIFY(player.errorText.isEmpty());
    }
};

QUORLANE_GUI_TEST_MAIN(TestFilePlayer)
#include "tst_file_player.moc"
