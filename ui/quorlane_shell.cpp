/*
 * Puts a new interface over the existing main window. Its buttons click the hidden buttons of the
 * classic form and its labels copy the form's state, so actions still run through the form. A 300
 * ms timer calls refresh(), which pulls the current state and rebuilds the room list only when a
 * signature of its contents changes; slower timers run the thumbnail sweep, the profile requests
 * and the chat's paging buttons. Signals from the controller and the chat client keep the flags
 * behind the reconnect texts. shutdown() has to run while the controller still lives.
 */
#include "ui/quorlane_shell.h"

#include "chat/chat_client.h"
#include "chat/chat_view.h"
#include "audio/voice_monitor.h"
#include "chat/media_proxy.h"
#include "music/music_controller.h"
#include "platform/keep_awake.h"
#include "session/pellwick_controller.h"
#include "ui/avatar_crop.h"
#include "ui/game_overlay.h"
#include "ui/mainwindow.h"
#include "ui/native_dialogs.h"
#include "ui/quorlane_shell_cards.h"
#include "ui/quorlane_shell_toolkit.h"
#include "ui/user_list_widget.h"
#include "webui/capture_sources.h"
#include "webui/file_player.h"
#include "webui/quorlane_web_view.h"
#include "ui_mainwindow.h"

#include <QDateTime>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

const QString shellStyleSheet = QStringLiteral(
    "QWidget { background:#272a2f; color:#f0f1f5; font-family:'Segoe UI'; font-size:13px; }\n"
    "QWidget#orvSidebar {background:#23262b;} QWidget#orvStreams,QWidget#orvProfile {background:#1b1e23;}\n"
    "QLabel {background:transparent;border:0;} QLabel#muted {color:#a1a8b6;font-size:12px;}\n"
    "QPushButton,QToolButton {background:#353942;border:1px solid transparent;border-radius:7px;padding:8px;}\n"
    "QPushButton:hover,QToolButton:hover {background:#414653;}\n"
    "QPushButton:disabled {color:#737b89;background:#25282e;}\n"
    "QPushButton#primary,QPushButton#orvShare {background:#9290ff;color:#101326;font-weight:600;}\n"
    "QPushButton#channel {text-align:left;background:transparent;padding:12px;}\n"
    "QWidget#streamCard {border:1px solid #373c45;border-radius:8px;}\n"
    "QPushButton#channel:checked {background:#363a48;color:#fff;}\n"
    "QPushButton#live {background:#193c32;color:#71e0b0;font-size:11px;padding:3px 8px;}\n"
    "QPushButton#orvDisconnect {color:#f18b96;background:#4b2d35;}\n"
    "QPushButton#orvProfileName {background:transparent;text-align:left;padding:2px;}\n"
    "QLineEdit,QComboBox,QSpinBox,QDoubleSpinBox "
    "{background:#1b1e23;border:1px solid #393d46;border-radius:6px;padding:8px;}\n"
    "QComboBox QAbstractItemView {background:#24272e;selection-background-color:#46495b;}\n"
    "QTextBrowser {background:#272a2f;border:0;padding:0;}\n"
    "QScrollArea {border:0;background:transparent;}\n"
    "QScrollBar:vertical {background:transparent;width:7px;margin:0;}\n"
    "QScrollBar::handle:vertical {background:#4b505c;min-height:24px;border-radius:3px;}\n"
    "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical {height:0;}\n"
    "QSlider::groove:horizontal {height:5px;background:#4b4f5a;border-radius:2px;}\n"
    "QSlider::sub-page:horizontal {background:#9290ff;border-radius:2px;}\n"
    "QSlider::handle:horizontal {background:#aaa8ff;width:14px;margin:-5px 0;border-radius:7px;}\n"
    "QCheckBox {spacing:10px;padding:8px 0;}\n"
    "QCheckBox::indicator {width:18px;height:18px;border:1px solid #737986;border-radius:5px;background:#1b1e23;}\n"
    "QCheckBox::indicator:checked {background:#9290ff;}\n"
    "QDialog {background:#24272c;}");

// The radius of 15 is half the 30-pixel side that memberRow() gives these labels, which makes them
// round. onSpeaking() switches a label between this sheet and the next, so whatever the two share
// has to be changed in both.
const QString avatarStyle = QStringLiteral("background:#565d89;border-radius:15px;font-size:11px;");
const QString speakingAvatarStyle =
    QStringLiteral("background:#565d89;border:2px solid #68dca8;border-radius:15px;font-size:11px;");

// Case-insensitive order; names that differ only in case keep one fixed order between them, so
// the same members always give the same list.
bool caseInsensitiveLess(const QString& a, const QString& b)
{
    // "anna" and "Anna" compare as equal without case, so the second comparison decides: "A" sorts
    // before "a" and "Anna" comes first. Equal names give false both ways, as std::sort requires.
    const int order = a.compare(b, Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a < b;
}

// The length in front keeps neighbouring fields apart whatever characters they hold: "ab" and "c"
// give "2:ab1:c", while "a" and "bc" give "1:a2:bc". Plain joining would give "abc" for both, and
// a real change in the list could go unnoticed.
void appendField(QString& signature, const QString& field)
{
    signature += QString::number(field.size());
    signature += QLatin1Char(':');
    signature += field;
}

} // namespace

// Builds the whole widget tree before the first refresh(), which uses the labels and buttons
// without checking them for null. The clock, the one-shot timer and the folder chooser are kept as
// functions, and onSpeaking() goes through the first two instead of calling Qt itself.
QuorlaneShell::QuorlaneShell(MainWindow* window)
    : QObject(window)
    , wallClock([] { return QDateTime::currentMSecsSinceEpoch(); })
    , singleShot([](int ms, QObject* context, std::function<void()> work) {
        // Qt drops the work if `context` is destroyed before the time is up.
        QTimer::singleShot(ms, context, std::move(work));
    })
    , chooseFolder([](QWidget* parent, const QString& title, const QString& start) {
        return nativeDialogs().chooseFolder(parent, title, start);
    })
    , mainWindow(window)
    , keepAwakeBackend(platform::createKeepAwake(QStringLiteral("Quorlane")))
{
    connect(mainWindow, &MainWindow::updateStatusChanged, this, [this] { publishWebState(); });

    // The classic widgets leave the window for good, hidden: under it, every one of them would be
    // restyled by the shell's sheet and polished when the window shows, for nothing.
    classicForm.reset(mainWindow->takeCentralWidget());
    // Taking the central widget passes its ownership from the window to the shell. The code below
    // goes on reading and clicking widgets through mainWindow->ui, so the form is hidden and has
    // to stay alive.
    if (classicForm)
        classicForm->hide();
    shellWidget = new QWidget;
    shellWidget->setObjectName(QStringLiteral("orvShell"));
    mainWindow->setCentralWidget(shellWidget);

    mainWindow->setStyleSheet(shellStyleSheet);
    mainWindow->setWindowTitle(QStringLiteral("Quorlane"));
    mainWindow->setMinimumSize(960, 620);
    mainWindow->resize(1260, 800);
    mainWindow->statusBar()->hide();

    auto* grid = new QGridLayout(shellWidget);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    // Column 1 and row 1 take the spare space. The sidebar fills rows 0 and 1 of the left column
    // with the profile bar under it in row 2; the title spans columns 1 and 2, and the chat and
    // the streams stand below it over rows 1 and 2.
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);

    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("orvSidebar"));
    sidebar->setFixedWidth(245);
    grid->addWidget(sidebar, 0, 0, 2, 1);
    buildSidebar(sidebar);

    roomTitle = label(QString());
    roomTitle->setContentsMargins(18, 16, 18, 16);
    if (mainWindow->settingsProblem.isEmpty()) {
        grid->addWidget(roomTitle, 0, 1, 1, 2);
    } else {
        // Settings that could not be loaded are said above everything else for the whole run:
        // until the file is dealt with nothing is saved and no connection starts.
        auto* header = new QWidget;
        QVBoxLayout* headerColumn = column(header, 0);
        settingsProblemLabel = label(mainWindow->settingsProblem);
        settingsProblemLabel->setObjectName(QStringLiteral("orvSettingsProblem"));
        settingsProblemLabel->setWordWrap(true);
        settingsProblemLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        settingsProblemLabel->setStyleSheet(
            QStringLiteral("background:#4b2d35;color:#ffd9de;border-radius:7px;padding:10px;margin:12px 18px 0 18px;"));
        headerColumn->addWidget(settingsProblemLabel);
        headerColumn->addWidget(roomTitle);
        grid->addWidget(header, 0, 1, 1, 2);
    }
    if (mainWindow->chatView) {
        adoptChatView(mainWindow->chatView);
        grid->addWidget(mainWindow->chatView, 1, 1, 2, 1);
    }

    auto* streams = new QWidget;
    streams->setObjectName(QStringLiteral("orvStreams"));
    streams->setFixedWidth(280);
    grid->addWidget(streams, 1, 2, 2, 1);
    buildStreamColumn(streams);

    auto* profile = new QWidget;
    profile->setObjectName(QStringLiteral("orvProfile"));
    grid->addWidget(profile, 2, 0);
    buildProfileBar(profile);

    // A hidden status bar still emits its messages, and this is how they reach the shell. An empty
    // text hides the label, and so does one that begins with "Вы в комнате".
    connect(mainWindow->statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
        statusLabel->setText(text);
        statusLabel->setVisible(!text.isEmpty() && !text.startsWith(QStringLiteral("Вы в комнате")));
    });
    connect(mainWindow->controller, &Pellwick_Controller::PreviewFrame, this,
            [this](const QImage& frame, qlonglong) { onPreviewFrame(frame); });
    if (mainWindow->chatClient)
        connect(mainWindow->chatClient, &ChatClient::thumbnailReceived, this,
                [this](const QString& nickname, const QByteArray& jpeg) { onThumbnailReceived(nickname, jpeg); });
    thumbnailTimer = new QTimer(this);
    connect(thumbnailTimer, &QTimer::timeout, this, [this] { thumbnailSweep(); });
    thumbnailTimer->start(1500);
    refreshTimer = new QTimer(this);
    connect(refreshTimer, &QTimer::timeout, this, [this] { refresh(); });
    refreshTimer->start(300);
    connect(mainWindow->controller, &Pellwick_Controller::Speaking, this,
            [this](const QString& name) { onSpeaking(name); });

    // The server is out of reach from the automatic reconnect's first notice, or from the loss of
    // a chat session that was up, whichever comes first (the voice session notices its loss only
    // at its answer time-out), until the chat session is up again or the member leaves.
    connect(mainWindow->controller, &Pellwick_Controller::Reconnecting, this, [this] { serverAway = true; });
    if (ChatView* chat = mainWindow->chatView; chat && chat->chatClient)
        connect(chat->chatClient, &ChatClient::readyChanged, this, [this, client = chat->chatClient](bool ready) {
            // A session that only observes does not count as back, so it leaves serverAway as it
            // is. chatSessionUp is written last because the branch above needs its value from
            // before this signal: a chat that was never up cannot be lost, and a drop while not
            // connected is no outage either.
            if (ready && !client->observing)
                serverAway = false;
            else if (!ready && chatSessionUp && mainWindow->connected)
                serverAway = true;
            chatSessionUp = ready && !client->observing;
        });
    connect(mainWindow, &MainWindow::sendDisconnectRequest, this, [this] { serverAway = false; });
    // After the chat view's own handler: its status line says the same as the page.
    if (ChatView* chat = mainWindow->chatView; chat && chat->chatClient && chat->statusLine)
        connect(chat->chatClient, &ChatClient::error, chat->statusLine, [this, line = chat->statusLine](const QString& text) {
            // Slots run in the order they were connected, so this one can replace the text the
            // view has just set. The status line is the connection's context, which means the
            // captured pointer is not used after the label is gone.
            const QString shown = chatErrorText(text);
            if (shown != text)
                line->setText(shown);
        });

    refresh();
    if (!mainWindow->testMode)
        enableWebInterface();
}

QuorlaneShell::~QuorlaneShell()
{
    releaseKeepAwake();
}

// Builds the brand line, the channel heading and the scrolling room list, and starts the timer for
// profile requests. The list itself stays empty until refresh() finds a changed signature and
// calls rebuildRooms().
void QuorlaneShell::buildSidebar(QWidget* sidebar)
{
    QVBoxLayout* layout = column(sidebar, 10);
    QLabel* brand = label(QStringLiteral("Quorlane"));
    brand->setStyleSheet(QStringLiteral("font-size:17px;font-weight:600;padding:12px;"));
    layout->addWidget(brand);

    auto* heading = new QHBoxLayout;
    QLabel* channels = label(QStringLiteral("ГОЛОСОВЫЕ КАНАЛЫ"));
    channels->setObjectName(QStringLiteral("muted"));
    heading->addWidget(channels, 1);
    QPushButton* add = button(QStringLiteral("+"), QStringLiteral("orvAddChannel"));
    add->setToolTip(QStringLiteral("Создать канал"));
    heading->addWidget(add);
    layout->addLayout(heading);
    connect(add, &QPushButton::clicked, this, [this] {
        if (mainWindow->createRoomButton)
            mainWindow->createRoomButton->click();
    });

    profileTimer = new QTimer(this);
    connect(profileTimer, &QTimer::timeout, this, [this] { profileSweep(); });
    profileTimer->start(1500);
    // Back from an outage, the avatars are asked for at once rather than on the sweep's turn.
    if (mainWindow->chatClient)
        connect(mainWindow->chatClient, &ChatClient::readyChanged, this, [this](bool ready) {
            // A stopped timer means that sweeps are switched off, and then a chat session that
            // becomes ready must not start one either.
            if (ready && profileTimer->isActive())
                profileSweep();
        });

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    roomsWidget = new QWidget;
    // This outer layout stays for good and holds one page at a time. newRoomsPage() reaches it
    // through roomsWidget->layout(), so it has to exist before that call.
    column(roomsWidget, 0);
    newRoomsPage();
    scroll->setWidget(roomsWidget);
    layout->addWidget(scroll, 1);
}

void QuorlaneShell::adoptChatView(ChatView* chat)
{
    if (QTabWidget* tabs = mainWindow->workspaceTabs) {
        // removeTab() does not delete the page but leaves it hidden, which is why the view is
        // shown explicitly afterwards. A view that is not among the tabs gives -1 and is left
        // where it is.
        const int index = tabs->indexOf(chat);
        if (index >= 0)
            tabs->removeTab(index);
    }
    withoutEarlyLayout(chat, [chat] { chat->show(); });
    if (chat->layout())
        chat->layout()->setContentsMargins(16, 12, 16, 12);
    const QList<QLabel*> labels = chat->findChildren<QLabel*>();
    QLabel* bottomStatus = nullptr;
    // Several labels can carry the name chatStatus. The loop keeps overwriting bottomStatus, so
    // the last one found stays visible and the next loop hides the others together with the title.
    // With a single status label, only the title goes.
    for (QLabel* candidate : labels)
        if (candidate->objectName() == QStringLiteral("chatStatus"))
            bottomStatus = candidate;
    for (QLabel* candidate : labels)
        if (candidate->objectName() == QStringLiteral("chatTitle") ||
            (candidate->objectName() == QStringLiteral("chatStatus") && candidate != bottomStatus))
            candidate->hide();
    syncChatPaging();
    pagingTimer = new QTimer(this);
    connect(pagingTimer, &QTimer::timeout, this, [this] { syncChatPaging(); });
    pagingTimer->start(500);
    if (auto* attach = chat->findChild<QPushButton*>(QStringLiteral("chatAttach"))) {
        attach->setText(QStringLiteral("+"));
        attach->setFixedWidth(32);
    }
    if (auto* send = chat->findChild<QPushButton*>(QStringLiteral("chatSend"))) {
        send->setText(QStringLiteral("➤"));
        send->setFixedWidth(36);
    }
}

void QuorlaneShell::buildStreamColumn(QWidget* streams)
{
    QVBoxLayout* layout = column(streams, 10);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("orvStreamScroll"));
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    streamsWidget = new QWidget;
    streamsWidget->setObjectName(QStringLiteral("orvStreams"));
    streamsLayout = column(streamsWidget, 0);
    // Keeps the widget at least as large as its contents need, so a growing number of cards makes
    // the area scroll instead of squeezing them.
    streamsLayout->setSizeConstraint(QLayout::SetMinimumSize);
    // The stretch takes up the free height. A card has to be inserted before it to stay at the top
    // of the column.
    streamsLayout->addStretch();
    scroll->setWidget(streamsWidget);
    layout->addWidget(scroll, 1);

    statusLabel = label(QString());
    statusLabel->setObjectName(QStringLiteral("muted"));
    statusLabel->setWordWrap(true);
    statusLabel->hide();
    layout->addWidget(statusLabel);

    shareButton = button(QStringLiteral("Показать экран"), QStringLiteral("orvShare"));
    shareButton->setIcon(uiIcon(UiIcon::Screen, true));
    layout->addWidget(shareButton, 0, Qt::AlignHCenter);
    connect(shareButton, &QPushButton::clicked, this, [this] { mainWindow->ui->startStreamButton->click(); });
}

void QuorlaneShell::buildProfileBar(QWidget* profile)
{
    auto* row = new QHBoxLayout(profile);
    row->setContentsMargins(8, 10, 8, 10);
    row->setSpacing(3);

    ownAvatar = label(mainWindow->ui->nickNameEdit->text().left(2).toUpper());
    ownAvatar->setObjectName(QStringLiteral("orvOwnAvatar"));
    ownAvatar->setFixedSize(28, 28);
    ownAvatar->setAlignment(Qt::AlignCenter);
    ownAvatar->setStyleSheet(QStringLiteral("background:#565d89;border-radius:14px;font-size:10px;"));
    setAnimatedAvatar(ownAvatar, mainWindow->profileAvatar, 28);
    // Remembers the bytes already on display, so the first refreshOwnAvatar() finds no change and
    // does not load the same picture again.
    shownOwnAvatar = mainWindow->profileAvatar;
    row->addWidget(ownAvatar);

    profileButton = button(QString(), QStringLiteral("orvProfileName"));
    profileButton->setMinimumWidth(48);
    profileButton->setMaximumWidth(70);
    profileButton->setStyleSheet(QStringLiteral("padding:0;background:transparent;border:0;font-size:12px;"));
    row->addWidget(profileButton, 1);
    connect(profileButton, &QPushButton::clicked, mainWindow, &MainWindow::editProfile);

    // Holds `row` by reference, so it can be called only while buildProfileBar() is running.
    auto small = [&row](QPushButton* made, const QString& tip) {
        made->setToolTip(tip);
        made->setFixedSize(31, 34);
        made->setStyleSheet(QStringLiteral("padding:3px;"));
        row->addWidget(made);
        return made;
    };
    micButton = small(button(QString(), QStringLiteral("orvMic")), QStringLiteral("Микрофон"));
    headphonesButton = small(button(QString(), QStringLiteral("orvHeadphones")), QStringLiteral("Весь звук"));
    settingsButton = small(button(QString(), QStringLiteral("orvSettings")), QStringLiteral("Голос и настройки"));
    settingsButton->setIcon(uiIcon(UiIcon::Settings, true));
    disconnectButton =
        small(button(QString(), QStringLiteral("orvDisconnect")), QStringLiteral("Отключиться от канала"));
    disconnectButton->setIcon(uiIcon(UiIcon::Disconnect, true));

    // click() does nothing on a disabled button, so the form's own rules apply here too, even for
    // the headphones button, whose enabled state refresh() does not copy.
    connect(micButton, &QPushButton::clicked, this, [this] { mainWindow->ui->MuteMicButton->click(); });
    connect(headphonesButton, &QPushButton::clicked, this, [this] { mainWindow->ui->MuteAllButton->click(); });
    connect(settingsButton, &QPushButton::clicked, this, [this] { openVoiceSettings(); });
    connect(disconnectButton, &QPushButton::clicked, this, [this] {
        mainWindow->disconnectFromServer();
        refresh();
    });
}

void QuorlaneShell::refreshOwnAvatar(const QString& own)
{
    // A profile edit (the first one of a fresh profile too) shows at once; unchanged bytes leave
    // a running animation alone.
    const QByteArray& avatar = mainWindow->profileAvatar;
    if (avatar != shownOwnAvatar) {
        shownOwnAvatar = avatar;
        // The old picture or animation is dropped first. If setAnimatedAvatar() then sets neither,
        // the check below sees an empty label and fills in the initials.
        ownAvatar->clear();
        setAnimatedAvatar(ownAvatar, avatar, 28);
    }
    if (ownAvatar->pixmap().isNull() && !ownAvatar->movie()) {
        const QString initials = UserVolumeRow::badgeText(own);
        if (ownAvatar->text() != initials)
            ownAvatar->setText(initials);
    }
}

// serverAway counts only while the voice session is connected or trying to connect. With both
// flags false no reconnect is under way, and the texts that promise one would be wrong.
bool QuorlaneShell::reconnecting() const
{
    return serverAway && (mainWindow->connected || mainWindow->connecting);
}

// Only this exact sentence is replaced, so its wording has to match what the chat client reports.
// Any other text comes back unchanged, which the constructor uses to tell whether the status line
// needs rewriting.
QString QuorlaneShell::chatErrorText(const QString& reported) const
{
    // The chat session gives up after a few tries, but the voice session's own reconnect opens it
    // again: while the server is out of reach, the member has nothing to do.
    if (reported == QStringLiteral("Чат недоступен. Переподключитесь к серверу.") && reconnecting())
        return QStringLiteral("Чат недоступен: нет связи с сервером. Он вернётся, когда подключение восстановится.");
    return reported;
}

// While connected, the session's nickname is the one that identifies the member, even if the form
// already holds an edited name. rebuildRooms() compares the rows with this result to find the
// member's own.
QString QuorlaneShell::ownName() const
{
    return mainWindow->connected ? mainWindow->controller->nickname : mainWindow->ui->nickNameEdit->text();
}

// Call this while nothing is held. keepAwake is left as it is, so a hold taken through the old
// backend would later be released through the new one.
void QuorlaneShell::setKeepAwakeBackend(std::unique_ptr<platform::KeepAwake> backend)
{
    keepAwakeBackend = std::move(backend);
}

void QuorlaneShell::updateKeepAwake()
{
    const Pellwick_Controller* controller = mainWindow->controller;
    // Sending a stream or having at least one stream window open is reason enough. refresh() asks
    // again on each tick, so an acquire() that fails is tried again about 300 ms later, and one
    // that succeeds is not repeated.
    const bool wanted = controller->localStreaming || !controller->streamWindows.empty();
    if (wanted && !keepAwake) {
        if (keepAwakeBackend && keepAwakeBackend->acquire())
            keepAwake = true;
    } else if (!wanted && keepAwake) {
        releaseKeepAwake();
    }
}

void QuorlaneShell::releaseKeepAwake()
{
    // The flag falls only when the backend confirms the release. After a failure it stays set, so
    // a later refresh(), shutdown() or the destructor tries again; after a success further calls
    // do nothing.
    if (keepAwake && keepAwakeBackend && keepAwakeBackend->release())
        keepAwake = false;
}

namespace {

void copyIcon(const QAbstractButton* from, QAbstractButton* to)
{
    // Copies of a QIcon share one cache key, so equal keys mean that the button already shows this
    // icon and needs no repaint.
    const QIcon icon = from->icon();
    if (icon.cacheKey() != to->icon().cacheKey())
        to->setIcon(icon);
}

} // namespace

void QuorlaneShell::refresh()
{
    updateKeepAwake();
    // A stream whose window is gone cannot stay in full screen. This comes before
    // publishWebState(), so the page is sent the state after the change.
    if (!inlineStream.isEmpty() && !mainWindow->controller->streamWindows.contains(inlineStream))
        leaveInlineFullscreen();
    if (webView)
        publishWebState();

    Ui::MainWindow* form = mainWindow->ui;
    // The name as saved: a profile edit shows at once, before the session takes it over.
    const QString own = ownName();
    // `own` identifies the member among the session's members, while `shown` is for display and
    // takes the form's text first. With an empty form `shown` falls back to `own`, and if both are
    // empty the button reads "Профиль".
    const QString saved = form->nickNameEdit->text();
    const QString shown = saved.isEmpty() ? own : saved;
    const QString profileText = shown.isEmpty() ? QStringLiteral("Профиль") : literalButtonText(shown);
    if (profileButton->text() != profileText)
        profileButton->setText(profileText);
    refreshOwnAvatar(shown);
    profileButton->setToolTip(shown + QLatin1Char('\n') + form->connectionStatus->text());
    const QString title = mainWindow->roomName + QStringLiteral(" · ") +
                          countText(qint64(mainWindow->members.size()), QStringLiteral("участник"),
                                    QStringLiteral("участника"), QStringLiteral("участников"));
    // A label and a button repaint on every set, changed or not: this runs three times a second.
    if (roomTitle->text() != title)
        roomTitle->setText(title);
    copyIcon(form->MuteMicButton, micButton);
    micButton->setEnabled(form->MuteMicButton->isEnabled());
    copyIcon(form->MuteAllButton, headphonesButton);
    disconnectButton->setEnabled(mainWindow->connected || mainWindow->connecting);
    shareButton->setEnabled(form->startStreamButton->isEnabled());
    shareButton->setText(form->startStreamButton->text());

    QSet<QString> live;
    if (mainWindow->userList) {
        // The list's own record, not its child widgets: a removed card lingers until deleted.
        for (const UserVolumeRow* row : std::as_const(mainWindow->userList->rows))
            if (row->streaming)
                live.insert(row->nickname);
    }

    QStringList members;
    members.reserve(qsizetype(mainWindow->members.size()));
    for (const QString& member : mainWindow->members)
        members.append(member);
    std::sort(members.begin(), members.end(), caseInsensitiveLess);
    QStringList liveSorted(live.begin(), live.end());
    // QSet has no fixed order, and the same streamers in another order would look like a change
    // and rebuild the list. This copy serves the signature alone, so plain order is enough.
    std::sort(liveSorted.begin(), liveSorted.end());

    const QString signature = roomsSignature(members, liveSorted);
    // A rebuild replaces all the rows, along with their running avatar animations and speaking
    // borders, so it is done only when the signature differs.
    if (signature != sidebarSignature) {
        sidebarSignature = signature;
        rebuildRooms(members, live, own);
    }
    updateStreamColumn(live, own);
}

// A row is redrawn only when this text changes, so anything new that a row shows has to be added
// here too. For room "7" with the member "ann", nobody live, connected and no aliases, it begins
// "1:7|3:ann||100{}".
QString QuorlaneShell::roomsSignature(const QStringList& sortedMembers, const QStringList& liveStreamers) const
{
    QString signature;
    appendField(signature, mainWindow->roomId);
    signature += QLatin1Char('|');
    for (const QString& member : sortedMembers)
        appendField(signature, member);
    signature += QLatin1Char('|');
    for (const QString& streamer : liveStreamers)
        appendField(signature, streamer);
    signature += QLatin1Char('|');
    signature += mainWindow->connected ? QLatin1Char('1') : QLatin1Char('0');
    signature += mainWindow->connecting ? QLatin1Char('1') : QLatin1Char('0');
    signature += reconnecting() ? QLatin1Char('1') : QLatin1Char('0');
    signature += QString::fromUtf8(QJsonDocument(mainWindow->userAliases).toJson(QJsonDocument::Compact));
    QSet<QString> present;
    for (auto it = mainWindow->avatars.cbegin(); it != mainWindow->avatars.cend(); ++it) {
        present.insert(it.key());
        // The cache holds its own QByteArray that shares the avatar's buffer. As long as it does,
        // the address cannot be reused for other bytes, and a write to the avatar moves it to a
        // new buffer. The same address and size therefore mean the same bytes, and the hash is not
        // computed again on each tick.
        auto cached = avatarHashes.find(it.key());
        if (cached == avatarHashes.end() || cached->first.constData() != it->constData() ||
            cached->first.size() != it->size())
            cached = avatarHashes.insert(it.key(), {*it, qHash(*it, 0)});
        appendField(signature, it.key());
        signature += QString::number(quint64(cached->second));
    }
    // The loop above has cached each current avatar, so the sizes differ only when the cache also
    // holds names that are gone. Those are erased, which also lets go of the image bytes they
    // shared.
    if (avatarHashes.size() != present.size())
        for (auto it = avatarHashes.begin(); it != avatarHashes.end();)
            it = present.contains(it.key()) ? std::next(it) : avatarHashes.erase(it);
    signature += QLatin1Char('|');
    for (const QPushButton* room : mainWindow->roomButtons) {
        appendField(signature, room->objectName());
        appendField(signature, room->toolTip());
    }
    return signature;
}

void QuorlaneShell::newRoomsPage()
{
    // The old page goes whole, from the event loop: one of its buttons may be the one whose
    // click asked for the rebuild, and one deletion for the lot keeps thousands of rows cheap.
    if (roomsPage) {
        // A widget taken out of a layout keeps its parent and its place on screen, so the old page
        // has to be hidden too, or it would show along with the new one until it is deleted.
        roomsWidget->layout()->removeWidget(roomsPage);
        roomsPage->hide();
        roomsPage->deleteLater();
    }
    roomsPage = new QWidget;
    roomsLayout = column(roomsPage, 0);
    roomsWidget->layout()->addWidget(roomsPage);
}

void QuorlaneShell::rebuildRooms(const QStringList& members, const QSet<QString>& live, const QString& own)
{
    ++roomsRebuilds;
    newRoomsPage();
    for (const QPushButton* room : mainWindow->roomButtons) {
        // The id follows a five-character prefix in the button's object name, and the room's name
        // is read from the tooltip.
        const QString id = room->objectName().mid(5);
        const QString name = room->toolTip();
        const bool current = id == mainWindow->roomId;
        QString text = QStringLiteral("♬  ") + literalButtonText(name);
        // The count is formatted on its own and then appended, so a "%1" in a room's name is not
        // taken for the placeholder.
        if (current)
            text += QStringLiteral("    %1").arg(members.size());
        QPushButton* channel = button(text, QStringLiteral("channel"));
        channel->setCheckable(true);
        channel->setChecked(current);
        // roomClicked() gets references to the copies held by this lambda, and the refresh() at
        // its end may replace the page with this very button. The deferred deletion in
        // newRoomsPage() keeps them valid until the click has been handled.
        connect(channel, &QPushButton::clicked, this, [this, id, name] { roomClicked(id, name); });
        roomsLayout->addWidget(channel);
        if (!current)
            continue;
        // reconnecting() is true only while connected or connecting is true as well, so it has to
        // be asked first; either of the later cases would otherwise hide the outage.
        QLabel* state = label(reconnecting()           ? QStringLiteral("Нет связи с сервером · переподключение…")
                              : mainWindow->connected    ? QStringLiteral("Вы подключены")
                              : mainWindow->connecting ? QStringLiteral("Подключение…")
                                                       : QStringLiteral("Нажмите канал для подключения"));
        state->setObjectName(QStringLiteral("muted"));
        roomsLayout->addWidget(state);
        for (const QString& member : members)
            roomsLayout->addWidget(memberRow(member, live.contains(member), member == own));
    }
    roomsLayout->addStretch();
    // Shown now, whole: the layout would show it from the event loop, and until then the list
    // would be empty on screen and a click there would land on nothing.
    if (roomsWidget->isVisible())
        roomsPage->show();
}

QWidget* QuorlaneShell::memberRow(const QString& nickname, bool live, bool own)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 5, 4, 5);
    layout->setSpacing(6);
    QLabel* avatar = label(nickname.left(2).toUpper());
    avatar->setFixedSize(30, 30);
    avatar->setAlignment(Qt::AlignCenter);
    avatar->setStyleSheet(avatarStyle);
    // onSpeaking() finds the label through this property. The text would not do, since it is at
    // most two letters that several members can share.
    avatar->setProperty("nickname", nickname);
    setAnimatedAvatar(avatar, mainWindow->avatars.value(nickname), 30);
    layout->addWidget(avatar);

    auto* text = new QWidget;
    QVBoxLayout* lines = column(text, 0);
    QLabel* name = label(mainWindow->userLabel(nickname));
    name->setToolTip(nickname);
    lines->addWidget(name);
    // Being live comes before being oneself: a member who streams gets the watch button on their
    // own row too, and "это вы" is left out.
    if (live) {
        QPushButton* watchButton = button(QStringLiteral("● В эфире"), QStringLiteral("live"));
        lines->addWidget(watchButton, 0, Qt::AlignLeft);
        connect(watchButton, &QPushButton::clicked, this, [this, nickname] { watch(nickname, true); });
    } else if (own) {
        QLabel* you = label(QStringLiteral("это вы"));
        you->setObjectName(QStringLiteral("muted"));
        lines->addWidget(you);
    }
    layout->addWidget(text, 1);

    row->setContextMenuPolicy(Qt::CustomContextMenu);
    // The captured `live` does not stay out of date for long: a change in who is streaming changes
    // the signature, and the next refresh() builds the row anew.
    connect(row, &QWidget::customContextMenuRequested, this, [this, row, nickname, live](const QPoint& at) {
        mainWindow->showUserContextMenu(nickname, live, row->mapToGlobal(at));
    });
    return row;
}

void QuorlaneShell::roomClicked(const QString& id, const QString& name)
{
    // Read before switchRoom(), so the choice below rests on the state at the moment of the click,
    // whatever the switch does to it. A click on the current room while connected or connecting
    // starts nothing new.
    const bool active = mainWindow->connected || mainWindow->connecting;
    if (id == mainWindow->roomId) {
        if (!active)
            mainWindow->connectToServer();
    } else {
        mainWindow->switchRoom(id, name);
        // The connection starts from the event loop, after the switch and this click have been
        // handled. The window is the context, so the call is dropped if the window is gone by
        // then.
        if (!active)
            QTimer::singleShot(0, mainWindow, [window = mainWindow] { window->connectToServer(); });
    }
    refresh();
}

// Asks for profiles in turns of at most eight names, first gathering the room's members and the
// directory without repeats. Nothing is sent, and the position does not move, while the chat
// session is not ready.
void QuorlaneShell::profileSweep()
{
    ChatClient* client = mainWindow->chatClient;
    if (!client || !client->ready)
        return;
    QStringList names;
    names.reserve(qsizetype(mainWindow->members.size()) + mainWindow->directory.size());
    for (const QString& member : mainWindow->members)
        names.append(member);
    QSet<QString> known(names.begin(), names.end());
    for (const QJsonValue& entry : mainWindow->directory) {
        const QString nickname = entry.toObject().value(QStringLiteral("nickname")).toString();
        if (!known.contains(nickname)) {
            known.insert(nickname);
            names.append(nickname);
        }
    }
    if (names.isEmpty())
        return;
    // profilePosition is an index into this list, so the names need the same order on each turn.
    // When people come or go the index may point to another name, which only makes some requests
    // come earlier or later.
    std::sort(names.begin(), names.end());
    const int count = int(names.size());
    // With 20 names the first turn asks for 0 to 7, the second for 8 to 15 and the third for 16 to
    // 19 and 0 to 3, leaving the position at 4. With three names each is asked for once, since the
    // loop stops at the count. The remainder also brings a position left from a longer list back
    // into range.
    for (int i = 0; i < std::min(8, count); ++i)
        client->requestProfile(names.at(profilePosition++ % count));
    profilePosition %= count;
}

// chatOlder is visible while the view has it enabled, and chatLatest while chat->latest is false.
// Both are read afresh on each half-second tick, and a button that is not found is skipped.
void QuorlaneShell::syncChatPaging()
{
    ChatView* chat = mainWindow->chatView;
    if (!chat)
        return;
    if (auto* older = chat->findChild<QPushButton*>(QStringLiteral("chatOlder")))
        older->setVisible(older->isEnabled());
    if (auto* latest = chat->findChild<QPushButton*>(QStringLiteral("chatLatest")))
        latest->setVisible(!chat->latest);
}

void QuorlaneShell::onSpeaking(const QString& reported)
{
    // An empty name in the report stands for the member using this program, whose name is then
    // taken from the form.
    const QString name = reported.isEmpty() ? mainWindow->ui->nickNameEdit->text() : reported;
    const qint64 now = wallClock();
    // Only the current page is searched, so rows of an old page that still wait for deletion are
    // not touched.
    const QList<QLabel*> labels = roomsPage->findChildren<QLabel*>();
    for (QLabel* avatar : labels) {
        if (avatar->property("nickname").toString() != name)
            continue;
        avatar->setStyleSheet(speakingAvatarStyle);
        avatar->setProperty("speechAt", now);
        QPointer<QLabel> guarded(avatar);
        // Each report leaves its time on the label, and only the timer of the latest one removes
        // the border. With reports at 1000 and 1200 ms, the timer at 1250 finds 1200 and does
        // nothing, and the one at 1450 clears it. A rebuild can delete the label in between, hence
        // the guarded pointer.
        singleShot(250, avatar, [guarded, now] {
            if (guarded && guarded->property("speechAt").toLongLong() == now)
                guarded->setStyleSheet(avatarStyle);
        });
    }
}

// Takes the helpers down in a fixed order. std::exchange empties each member before its object is
// deleted, so code reached during the deletion sees null instead of a half-destroyed object, and a
// second call finds nothing left to delete.
void QuorlaneShell::shutdown()
{
    releaseKeepAwake();
    if (music) {
        // Cut off first, so that no signal sent while the object is being destroyed reaches the
        // shell.
        QObject::disconnect(music, nullptr, this, nullptr);
        delete std::exchange(music, nullptr);
    }
    playsFiles = false;
    if (filePlayer) {
        QObject::disconnect(filePlayer, nullptr, this, nullptr);
        delete std::exchange(filePlayer, nullptr);
    }
    delete std::exchange(overlay, nullptr);
    // While the controller still lives: the monitor's end gives the voice engine its capture back.
    if (VoiceMonitor* monitor = std::exchange(voiceMonitor, nullptr)) {
        // The callbacks are emptied before the deletion, so nothing the monitor does while ending
        // can call back into code that is shutting down.
        monitor->errorCallback = nullptr;
        monitor->levelCallback = nullptr;
        delete monitor;
    }
    // Waits for the previews being rendered; their answers are dropped.
    delete std::exchange(captureSources, nullptr);
}
