// The workspace: the tab widget that holds the chat and the docked streams, the own preview's
// tab and the widget shell.
#include "ui/mainwindow.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "session/pellwick_controller.h"
#include "ui/quorlane_shell.h"
#include "ui/quorlane_shell_toolkit.h"
#include "ui/user_list_widget.h"
#include "ui_mainwindow.h"
#include "video/stream_display_widget.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

// Puts the tab widget in the chat view's place in the layout and makes the chat its first tab. The
// tabs must exist before the controller receives them as the stream host.
void MainWindow::setupWorkspace()
{
    workspaceTabs = new QTabWidget(this);
    workspaceTabs->setObjectName(QStringLiteral("workspaceTabs"));
    workspaceTabs->setDocumentMode(true);
    workspaceTabs->setTabsClosable(true);
    // replaceWidget hands the old layout item to the caller, who must delete it. It returns null
    // if the chat view isn't in this layout, and the tabs are then appended.
    if (QLayoutItem* item = ui->horizontalLayout_3->replaceWidget(chatView, workspaceTabs))
        delete item;
    else
        ui->horizontalLayout_3->addWidget(workspaceTabs);
    withoutEarlyLayout(chatView, [this] { workspaceTabs->addTab(chatView, QStringLiteral("Чат")); });
    // The chat tab can't be closed. The style decides which side carries the close button, so both
    // sides are cleared.
    workspaceTabs->tabBar()->setTabButton(0, QTabBar::LeftSide, nullptr);
    workspaceTabs->tabBar()->setTabButton(0, QTabBar::RightSide, nullptr);
    controller->setStreamHost(workspaceTabs);
    connect(workspaceTabs, &QTabWidget::tabCloseRequested, this, &MainWindow::onWorkspaceTabClose);
    connect(controller, &Pellwick_Controller::PreviewFrame, this, [this](const QImage& frame, qlonglong timestamp) {
        if (!ownPreview)
            return;
        // The last argument keeps only the low 32 bits of the timestamp: 4294967301 becomes 5.
        if (auto* display = ownPreview->findChild<Stream_Display_Widget*>())
            display->enqueueFrame(frame, timestamp, int(quint32(timestamp)));
    });
    createTrayIcon();
}

void MainWindow::onWorkspaceTabClose(int index)
{
    QWidget* tab = workspaceTabs->widget(index);
    // Covers an index without a page as well as the chat, which must stay.
    if (!tab || tab == chatView)
        return;
    if (ownPreview && ownPreview == tab) {
        // setChecked doesn't emit clicked, so the signal is emitted by hand to run the button's
        // handlers as a real click would. The tab isn't removed here.
        ui->startStreamButton->setChecked(false);
        emit ui->startStreamButton->clicked(false);
        return;
    }
    // The watcher is the session's own nickname: the field may hold a name edited since.
    controller->onStopWatching(tab->property("streamer").toString(), controller->nickname);
}

void MainWindow::closeOwnPreview()
{
    if (!ownPreview)
        return;
    QWidget* preview = ownPreview;
    // Cleared before the tab is removed, so handlers that run during the removal, and later
    // preview frames, find no preview.
    ownPreview = nullptr;
    if (const int index = workspaceTabs->indexOf(preview); index >= 0)
        workspaceTabs->removeTab(index);
    // removeTab takes the page out without deleting it, so the widget is released here, even if it
    // was in no tab.
    preview->deleteLater();
}

void MainWindow::shutdownShell()
{
    if (shell)
        shell->shutdown();
}

