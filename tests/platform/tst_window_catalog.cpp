/*
 * Checks the catalog's rules on a made-up window table: what is offered, what may be captured, how
 * titles are cut and how previews are sized. Each test hands a whole table to setWindows() and
 * then asks sources(), valid() or preview(). Calling setWindows() again replaces the table, which
 * stands for windows changing between two questions. The fake also counts its renders, so a
 * preview refused beforehand can be told from one that was rendered.
 */
#include "platform/window_catalog.h"

#include "tests/support/fake_window_catalog.h"
#include "tests/support/test_main.h"

#include <QTest>

using platform::CatalogWindow;
using testsupport::FakeWindowCatalog;

// The data table stores its cells by meta-type, so addColumn and QFETCH need this type to be
// known.
Q_DECLARE_METATYPE(CatalogWindow)

class TestWindowCatalog : public QObject
{
    Q_OBJECT

private slots:
    // Which windows are offered as sources, and which may be captured (a window offered is
    // always valid; an owned window is valid but not offered).
    void filter_data()
    {
        QTest::addColumn<CatalogWindow>("window");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("valid");

        // Each row below copies this window and changes one field, so a failing row points at one
        // rule. Its handle 7 is the one filter() looks for.
        const CatalogWindow base = FakeWindowCatalog::normal(7, QStringLiteral("Редактор"));
        QTest::newRow("normal") << base << true << true;
        CatalogWindow w = base;
        w.answered = false;
        QTest::newRow("did not answer in time") << w << false << false;
        w = base;
        w.viewable = false;
        QTest::newRow("not shown") << w << false << false;
        w = base;
        w.minimised = true;
        QTest::newRow("minimised") << w << false << false;
        w = base;
        w.otherDesktop = true;
        QTest::newRow("other desktop") << w << false << false;
        w = base;
        // Unlike an owned, tool or untitled window, one of the own process may not even be
        // captured.
        w.pid = FakeWindowCatalog::OwnPid;
        QTest::newRow("own process") << w << false << false;
        w = base;
        w.owner = 99;
        QTest::newRow("owned dialog") << w << false << true;
        w = base;
        w.tool = true;
        QTest::newRow("tool window") << w << false << true;
        w = base;
        w.title.clear();
        QTest::newRow("untitled") << w << false << true;
        w = base;
        // An unknown process is not taken for the own one, so the window stays on offer.
        w.pid = -1;
        QTest::newRow("process unknown") << w << true << true;
    }

    void filter()
    {
        QFETCH(CatalogWindow, window);
        QFETCH(bool, listed);
        QFETCH(bool, valid);
        FakeWindowCatalog catalog;
        // A window that always qualifies stands first in the table. It shows that refusing the
        // second one leaves the rest alone, and that the table's order is kept.
        const CatalogWindow other = FakeWindowCatalog::normal(3, QStringLiteral("Другое"));
        catalog.setWindows({other, window});
        QList<quint64> handles;
        for (const CatalogWindow& w : catalog.sources())
            handles << w.handle;
        const QList<quint64> expected = listed ? QList<quint64>{3, 7} : QList<quint64>{3};
        QCOMPARE(handles, expected);
        QCOMPARE(catalog.valid(7), valid);
        QVERIFY(!catalog.valid(0));
        QVERIFY(!catalog.valid(12345)); // not in the table
    }

    void atMost64InStackingOrder()
    {
        FakeWindowCatalog catalog;
        QList<CatalogWindow> table;
        for (quint64 h = 1; h <= 100; ++h)
            table << FakeWindowCatalog::normal(h, QStringLiteral("Окно %1").arg(h));
        // With handle 1 out, 99 windows qualify. The first 64 of them are handles 2 to 65, and 66
        // to 100 are dropped. Had the skipped one counted, the list would have ended at 64 with
        // only 63 entries.
        table[0].minimised = true; // skipped ones do not count
        catalog.setWindows(table);
        const QList<CatalogWindow> sources = catalog.sources();
        QCOMPARE(sources.size(), 64);
        QCOMPARE(sources.first().handle, quint64(2));
        QCOMPARE(sources.last().handle, quint64(65));
    }

    void titlesCutTo511Units_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("listed");
        const QString long600(600, QLatin1Char('a'));
        QTest::newRow("600 units") << long600 << long600.left(511);
        QTest::newRow("511 units") << long600.left(511) << long600.left(511);
        // A pair that the cut would halve goes whole.
        const QString pair = QString::fromUtf8("\xF0\x9F\x8E\xAE");
        // The 510 letters leave one unit of room, but the pair takes two UTF-16 units, numbers 511
        // and 512. Cutting at 511 would leave a lone surrogate, so the title ends at 510.
        const QString straddling = QString(510, QLatin1Char('b')) + pair + QStringLiteral("tail");
        QTest::newRow("pair across the cut") << straddling << QString(510, QLatin1Char('b'));
    }

    void titlesCutTo511Units()
    {
        QFETCH(QString, title);
        QFETCH(QString, listed);
        FakeWindowCatalog catalog;
        catalog.setWindows({FakeWindowCatalog::normal(5, title)});
        const QList<CatalogWindow> sources = catalog.sources();
        QCOMPARE(sources.size(), 1);
        QCOMPARE(sources.first().title, listed);
    }

    void previewSizes_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QSize>("preview"); // 0 x 0: no picture
        QTest::newRow("1920x1080") << QSize(1920, 1080) << QSize(640, 360);
        // Previews keep the window's shape inside 640x360, and the tighter side decides. Here the
        // height does: 360 / 1000 = 0.36, and 500 * 0.36 = 180.
        QTest::newRow("500x1000") << QSize(500, 1000) << QSize(180, 360);
        // Small windows are enlarged: the factors are 640 / 320 = 2 and 360 / 200 = 1.8, and the
        // smaller gives 576x360.
        QTest::newRow("small is fitted too") << QSize(320, 200) << QSize(576, 360);
        QTest::newRow("1x500 too thin") << QSize(1, 500) << QSize(0, 0);
        QTest::newRow("2x2 smallest") << QSize(2, 2) << QSize(360, 360);
        QTest::newRow("8000x6000 over the limit") << QSize(8000, 6000) << QSize(0, 0);
        // The factor is 360 / 5000 = 0.072, and 7000 * 0.072 = 504.
        QTest::newRow("7000x5000 under it") << QSize(7000, 5000) << QSize(504, 360);
    }

    void previewSizes()
    {
        QFETCH(QSize, window);
        QFETCH(QSize, preview);
        FakeWindowCatalog catalog;
        catalog.setWindows({FakeWindowCatalog::normal(9, QStringLiteral("x"), window)});
        const QImage picture = catalog.preview(9);
        // A null QImage has the size 0x0, so this line covers the refused rows as well.
        QCOMPARE(picture.size(), preview);
        // Refused before anything is rendered.
        QCOMPARE(catalog.renders(), preview.isEmpty() ? 0 : 1);
        // The fake's colour depends on the handle, so the middle pixel shows that the right window
        // was rendered. A null picture has no pixel to read.
        if (!picture.isNull())
            QCOMPARE(picture.pixel(picture.width() / 2, picture.height() / 2), FakeWindowCatalog::colourOf(9).rgb());
    }

    void previewRechecksTheWindow()
    {
        FakeWindowCatalog catalog;
        CatalogWindow w = FakeWindowCatalog::normal(9, QStringLiteral("x"));
        catalog.setWindows({w});
        QVERIFY(!catalog.preview(9).isNull());
        w.minimised = true;
        catalog.setWindows({w});
        QVERIFY(catalog.preview(9).isNull());
        catalog.setWindows({});
        QVERIFY(catalog.preview(9).isNull());
        // Only the first preview was rendered. The minimised window and the one gone from the
        // table were both turned down before that step, although the same handle had worked a
        // moment earlier.
        QCOMPARE(catalog.renders(), 1);
    }
};

QUORLANE_GUILESS_TEST_MAIN(TestWindowCatalog)
#include "tst_window_catalog.moc"
