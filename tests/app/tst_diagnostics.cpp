/*
 * Compares the report object from Diagnostics::snapshot() with what Qt says in the same process,
 * then checks the file that Diagnostics::writeReport() makes of it. The screen list comes from
 * QGuiApplication, so the tests run under the GUI main. The write tests put a snapshot into a
 * temporary folder and look at the bytes and at the folder's listing, so leftovers of a failed
 * write show up too.
 */
#include "app/diagnostics.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/temp_folders.h"
#include "video/encoder_diagnostics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QScreen>

using testsupport::TemporaryFolder;

class TestDiagnostics : public QObject
{
    Q_OBJECT

private slots:
    void snapshotHasExactlyTheReportKeys()
    {
        // Encoder failures are state of the process, so this one has to be recorded before the
        // snapshot is taken for the last check to find it.
        EncoderDiagnostics::failed(QStringLiteral("h264_qsv"), QStringLiteral("no device"));
        const QJsonObject report = Diagnostics::snapshot();
        // QJsonObject gives its keys sorted, hence the alphabetical list; a key added to the
        // report or dropped from it fails here.
        QCOMPARE(report.keys(), (QStringList{"architecture", "audio_inputs", "audio_outputs", "automatic_updates", "build", "os",
                                             "protocol", "qt", "schema", "screens", "utc", "version", "video_encoder",
                                             "video_format"}));
        QCOMPARE(report.value("schema"), QJsonValue(1));
        QCOMPARE(report.value("version"), QJsonValue("2.2.1"));
        QCOMPARE(report.value("build"), QJsonValue("998c9092"));
        QCOMPARE(report.value("protocol"), QJsonValue(2));
        QCOMPARE(report.value("video_format"), QJsonValue("H.264"));
        QCOMPARE(report.value("automatic_updates"), QJsonValue(true));
        QCOMPARE(report.value("qt").toString(), QString::fromLatin1(qVersion()));
        QCOMPARE(report.value("architecture").toString(), QSysInfo::currentCpuArchitecture());
        QVERIFY(report.value("os").isString());
        QVERIFY(report.value("audio_inputs").isArray());
        QVERIFY(report.value("audio_outputs").isArray());
        for (const QJsonValue& device : report.value("audio_inputs").toArray())
            QVERIFY(device.isString());

        const QDateTime utc = QDateTime::fromString(report.value("utc").toString(), Qt::ISODate);
        QVERIFY(report.value("utc").toString().endsWith(QLatin1Char('Z')));
        QVERIFY(qAbs(utc.secsTo(QDateTime::currentDateTimeUtc())) < 600);

        const QJsonObject encoder = report.value("video_encoder").toObject();
        QVERIFY(encoder.value("failures").toArray().contains(QJsonValue("h264_qsv: no device")));
    }

    void screensAreLogical()
    {
        const QJsonArray screens = Diagnostics::snapshot().value("screens").toArray();
        const QList<QScreen*> expected = QGuiApplication::screens();
        QCOMPARE(screens.size(), expected.size());
        // Entries are paired by index, so the report has to keep the order of
        // QGuiApplication::screens().
        for (qsizetype i = 0; i < screens.size(); ++i) {
            const QJsonObject screen = screens.at(i).toObject();
            QCOMPARE(screen.keys(), (QStringList{"height", "scale", "width"}));
            // geometry() is in device-independent pixels: 3840 physical pixels at a scale of 2 are
            // reported as 1920.
            QCOMPARE(screen.value("width").toInt(), expected.at(i)->geometry().width());
            QCOMPARE(screen.value("height").toInt(), expected.at(i)->geometry().height());
            QCOMPARE(screen.value("scale").toDouble(), expected.at(i)->devicePixelRatio());
        }
    }

    void reportIsIndentedJson()
    {
        TemporaryFolder folder;
        const QJsonObject report = Diagnostics::snapshot();
        QVERIFY(Diagnostics::writeReport(folder.filePath("report.json"), report));
        const QByteArray bytes = folder.readFile("report.json");
        QVERIFY(bytes.startsWith("{\n    \"architecture\": "));
        QCOMPARE(QJsonDocument::fromJson(bytes).object(), report);
        QCOMPARE(folder.files(), QStringList{"report.json"});
    }

    void failedReportLeavesNothing()
    {
        TemporaryFolder folder;
        // The parent folder is absent, and a failed write must not create it on the way.
        QVERIFY(!Diagnostics::writeReport(folder.filePath("missing/report.json"), Diagnostics::snapshot()));
        QVERIFY(!QFileInfo::exists(folder.filePath("missing")));
        QVERIFY(QDir(folder.path()).mkdir("taken"));
        QVERIFY(!Diagnostics::writeReport(folder.filePath("taken"), Diagnostics::snapshot()));
        QVERIFY(QFileInfo(folder.filePath("taken")).isDir());
        // Empty although "taken" exists, since files() does not name folders; a leftover temporary
        // file would be listed.
        QCOMPARE(folder.files(), QStringList());
    }
};

QUORLANE_GUI_TEST_MAIN(TestDiagnostics)
#include "tst_diagnostics.moc"
