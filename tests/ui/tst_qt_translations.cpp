// Qt's own dialogs speak the window's language: the catalogs of the toolkit follow the system
// locale, Russian where Qt has none for it, and the chat's file picker opened by a click on
// the attach button shows its labels and buttons in Russian.
#include "app/qt_translations.h"
#include "chat/chat_view.h"
#include "tests/chat/chat_view_fixture.h"

#include "tests/support/private_display_main.h"
#include "tests/support/xtest_keys.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QTranslator>

using namespace testsupport;

namespace {

bool notBlank(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    return colours.size() > 8;
}

void saveScreenshot(const QImage& image, const QString& name)
{
    const QString folder = QDir::currentPath() + QStringLiteral("/screenshots");
    if (QDir().mkpath(folder))
        image.save(folder + QLatin1Char('/') + name);
}

} // namespace

class TestQtTranslations : public QObject
{
    Q_OBJECT

    QTranslator* installed = nullptr;

private slots:
    void cleanup()
    {
        if (installed) {
            QCoreApplication::removeTranslator(installed);
            delete installed;
            installed = nullptr;
        }
    }

    void catalogFollowsTheSystemLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("Russian") << "ru_RU" << "Отмена";
        QTest::newRow("Ukrainian") << "uk_UA" << "Скасувати";
        QTest::newRow("German") << "de_DE" << "Abbrechen";
        QTest::newRow("English") << "en_US" << "Cancel";
        // No language named: the window's.
        QTest::newRow("C") << "C" << "Отмена";
    }

    void catalogFollowsTheSystemLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, cancel);
        installed = installQtTranslations(QLocale(locale));
        QVERIFY(installed);
        QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QCOMPARE(box.button(QDialogButtonBox::Cancel)->text(), cancel);
    }

    // The user's path: Russian locale, the chat panel, a click on the attach button.
    void filePickerSpeaksRussian()
    {
        if (!privateDisplay())
            QSKIP("no private display");
        installed = installQtTranslations(QLocale(QLocale::Russian, QLocale::Russia));
        QVERIFY(installed);

        // Attaching takes a chat session: the stand-in chat server gives one.
        ChatViewFixture chat;
        QVERIFY(chat.start());
        QVERIFY(chat.openSession());
        ChatView& view = *chat.view;
        view.resize(900, 640);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view, 10000));
        auto* attach = view.findChild<QPushButton*>(QStringLiteral("chatAttach"));
        QVERIFY(attach);
        QTRY_VERIFY_WITH_TIMEOUT(attach->isEnabled() && attach->isVisible() && !attach->visibleRegion().isEmpty(), 10000);

        // The picker runs modally inside the click: it is looked at, pictured and cancelled from a
        // timer of the nested event loop.
        QStringList labels;
        QStringList buttons;
        QImage shot;
        bool seen = false;
        QTimer watcher;
        watcher.setInterval(50);
        connect(&watcher, &QTimer::timeout, this, [&] {
            auto* picker = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!picker || !picker->windowHandle() || !picker->windowHandle()->isExposed())
                return;
            watcher.stop();
            QTest::qWait(200); // let it paint before the picture
            for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
                if (auto* label = picker->findChild<QLabel*>(QLatin1String(name)))
                    labels.append(label->text());
            for (QPushButton* button : picker->findChild<QDialogButtonBox*>()->findChildren<QPushButton*>())
                buttons.append(button->text());
            const QRect area = picker->frameGeometry();
            shot = picker->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
            seen = true;
            picker->reject();
        });
        watcher.start();
        const QPoint centre = attach->mapToGlobal(attach->rect().center());
        xtestClick(privateDisplay()->name(), centre.x(), centre.y());
        QTRY_VERIFY_WITH_TIMEOUT(seen, 20000);
        watcher.stop();
        watcher.disconnect();

        saveScreenshot(shot, QStringLiteral("file-picker-ru.png"));
        QVERIFY(notBlank(shot));
        QCOMPARE(labels, (QStringList{"Перейти к:", "&Имя файла:", "Типы файлов:"}));
        QCOMPARE(QSet<QString>(buttons.begin(), buttons.end()), (QSet<QString>{"&Открыть", "Отмена"}));
    }
};

QUORLANE_PRIVATE_DISPLAY_TEST_MAIN(TestQtTranslations, false)
#include "tst_qt_translations.moc"
