// The classic window's form and how the constructor rearranges it: the widgets and their texts,
// the three columns (rooms rail, channel sidebar with the members, chat), the style sheet shared
// with the classic settings dialog, and what the window shows before any server speaks.
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/main_window_style.h"
#include "ui/mainwindow.h"
#include "ui/user_list_widget.h"
#include "ui_mainwindow.h"

#include "tests/support/classic_form.h"
#include "tests/support/gui_test_main.h"
#include "tests/support/pellwick_controller_test_access.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTabWidget>

namespace {

// The names of the widgets of a layout in order ("|" for a spacer), hidden ones marked "-".
QStringList order(QLayout* layout)
{
    QStringList names;
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* widget = layout->itemAt(i)->widget();
        if (!widget)
            names << QStringLiteral("|");
        else
            names << (widget->isHidden() ? QStringLiteral("-") : QString()) + widget->objectName();
    }
    return names;
}

} // namespace

class TestMainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    void formAsDesigned()
    {
        QMainWindow plain;
        Ui::MainWindow form;
        form.setupUi(&plain);
        QCOMPARE(plain.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(plain.size(), QSize(1240, 780));
        QCOMPARE(plain.windowTitle(), QStringLiteral("Wendtrop • общий"));
        QCOMPARE(form.nickNameEdit->maxLength(), 32);
        QCOMPARE(form.nickNameEdit->placeholderText(), QStringLiteral("Ваш никнейм"));
        QCOMPARE(form.activeChannel->text(), QStringLiteral("#   общий"));
        QCOMPARE(form.voiceChannel->text(), QStringLiteral("◉   Общая комната"));
        QCOMPARE(form.channelHint->text(),
                 QStringLiteral("Подключение по никнейму.\nЧат, голос и экран в одной комнате."));
        QCOMPARE(form.serverRail->minimumWidth(), 68);
        QCOMPARE(form.channelSidebar->maximumWidth(), 250);
        QCOMPARE(form.membersPanel->minimumWidth(), 240);
        QCOMPARE(form.railLayout->spacing(), 16);
        QCOMPARE(form.sidebarLayout->contentsMargins(), QMargins(12, 12, 12, 12));
        QCOMPARE(form.muteLayout->spacing(), 6);
        QCOMPARE(form.verticalLayout->spacing(), 14);
        QCOMPARE(order(form.rootLayout),
                 (QStringList{"serverRail", "channelSidebar", "chatPanel", "membersPanel"}));
        QCOMPARE(order(form.connectionLayout),
                 (QStringList{"connectionStatus", "nickNameEdit", "ConnectButton", "startStreamButton"}));
        QCOMPARE(order(form.voiceLayout), (QStringList{"audioStateLabel", "muteButtons", "AudioSettingsButton"}));

        // A window that already has a name keeps it.
        QMainWindow named;
        named.setObjectName(QStringLiteral("elsewhere"));
        Ui::MainWindow again;
        again.setupUi(&named);
        QCOMPARE(named.objectName(), QStringLiteral("elsewhere"));
    }

    void arrangedIntoThreeColumns()
    {
        MainWindow window(nullptr, PellwickControllerTestAccess::create(false, {}), true, QString());
        Ui::MainWindow& ui = *window.ui;
        QCOMPARE(window.minimumSize(), QSize(1060, 720));
        QCOMPARE(window.styleSheet(), mainWindowStyleSheet());
        QCOMPARE(window.styleSheet().count(QLatin1Char('}')), 46);

        // The rail in its scroll area, with the room, "+", and the settings button at the bottom.
        auto* scroll = testsupport::classicWidget<QScrollArea>(window, QStringLiteral("roomScroll"));
        QVERIFY(scroll);
        QCOMPARE(scroll->widget(), ui.serverRail);
        QCOMPARE(scroll->minimumWidth(), 86);
        QCOMPARE(scroll->maximumWidth(), 86);
        QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(ui.rootLayout->indexOf(scroll), 0);
        QCOMPARE(order(ui.railLayout), (QStringList{"-brandBadge", "room_lobby", "createRoom", "|",
                                                    "configurationButton", "railFooter"}));
        QPushButton* settings = ui.AudioSettingsButton;
        QCOMPARE(settings->text(), QStringLiteral("⚙"));
        QCOMPARE(settings->toolTip(), QStringLiteral("Настройки"));
        QCOMPARE(settings->accessibleName(), QStringLiteral("Настройки"));
        QCOMPARE(settings->size(), QSize(48, 48));
        QCOMPARE(window.createRoomButton->text(), QStringLiteral("+"));
        QCOMPARE(window.createRoomButton->toolTip(), QStringLiteral("Создать комнату"));

        // The sidebar holds the members; the members panel is gone from view.
        QCOMPARE(order(ui.sidebarLayout),
                 (QStringList{"serverTitle", "serverSubtitle", "-textChannelsTitle", "-activeChannel",
                              "-voiceChannelsTitle", "-voiceChannel", "membersTitle", "-membersHint",
                              window.userList->objectName(), "-channelHint", "|", "connectionPanel", "voiceControls"}));
        QCOMPARE(ui.sidebarLayout->stretch(ui.sidebarLayout->indexOf(window.userList)), 1);
        QVERIFY(ui.membersPanel->isHidden());
        QCOMPARE(ui.verticalLayout->count(), 0);

        // The chat sits in the workspace tabs where the form's text browser was.
        QCOMPARE(ui.horizontalLayout_3->count(), 1);
        QCOMPARE(ui.horizontalLayout_3->itemAt(0)->widget(), window.workspaceTabs);
        QCOMPARE(window.workspaceTabs->widget(0), window.chatView);
        QCOMPARE(window.workspaceTabs->tabText(0), QStringLiteral("Чат"));

        // Texts and states set on the way.
        QVERIFY(ui.channelHint->wordWrap());
        QCOMPARE(ui.connectionStatus->textFormat(), Qt::PlainText);
        QCOMPARE(ui.nickNameEdit->accessibleName(), QStringLiteral("Ваш никнейм"));
        QCOMPARE(ui.MuteMicButton->toolTip(), QStringLiteral("Отключить только свой микрофон"));
        QCOMPARE(ui.startStreamButton->toolTip(), QStringLiteral("Выбрать экран, качество и частоту кадров"));
        QVERIFY(ui.startStreamButton->isCheckable());
        QVERIFY(!ui.startStreamButton->isEnabled());
        QVERIFY(ui.MuteMicButton->isCheckable() && ui.MuteAllButton->isCheckable());
        QCOMPARE(ui.membersTitle->text(), QStringLiteral("В КОМНАТЕ — 0"));
        QCOMPARE(ui.membersHint->text(), QStringLiteral("Ожидание состава комнаты…"));
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Quorlane  •  Общий чат, голос и трансляции"));
        auto* diagnostics = window.findChild<QPushButton*>(QStringLiteral("diagnosticsButton"));
        QVERIFY(diagnostics && diagnostics->parentWidget() == window.statusBar());

        // Before any server: one room, and the chat panel and the controller in it.
        QCOMPARE(window.roomId, QStringLiteral("lobby"));
        QCOMPARE(window.roomName, QStringLiteral("Wendtrop"));
        QCOMPARE(window.rooms.size(), 1);
        QVERIFY(!window.shell);
        QVERIFY(!window.trayIcon);

        // Shown, with the style sheet applied: the rail's buttons are squares of 48.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 10000));
        for (QPushButton* button : {settings, window.createRoomButton, window.roomButtons.first()})
            QCOMPARE(button->size(), QSize(48, 48));
    }

    // The classic settings dialog wears the window's style sheet.
    void settingsDialogSharesTheStyleSheet()
    {
        MainWindow window(nullptr, PellwickControllerTestAccess::create(false, {}), true, QString());
        window.openConfiguration();
        QWidget* page = nullptr;
        for (QWidget* child : window.findChildren<QWidget*>())
            if (child->inherits("AudioSettingsPage"))
                page = child;
        QVERIFY(page);
        QCOMPARE(page->styleSheet(), mainWindowStyleSheet());
        QVERIFY(page->isWindow());
    }
};

QUORLANE_GUI_TEST_MAIN(TestMainWindowForm)
#include "tst_mainwindow_form.moc"
