/*
 * Shows one chat room and keeps its loaded messages in an id-sorted store, from which the visible
 * text is redrawn. chatClient carries history, live messages and file transfers, while
 * previewClient is a second connection for previews. Their signals arrive at the handlers
 * connected in wire(), which change the store and its markers and then call render(). The store is
 * one window on the conversation: latest tells whether it reaches the newest message, and the
 * enabled state of olderButton tells whether older rows can be asked for. Changing the session or
 * room closes the clients before the history is reset, and observing resumes if a host was set.
 */
#include "chat/chat_view.h"

#include "app/app_folders.h"
#include "chat/chat_client.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A stored message id travels as decimal text.
qint64 idOf(const QJsonObject& message)
{
    // Gives 0 when the id is missing, is not a JSON string or is not a decimal number, so callers
    // need only the test id <= 0 to refuse such a message.
    return message.value(QLatin1String("id")).toString().toLongLong();
}

} // namespace

// An empty function falls back to the steady clock, so clock can be called without a check
// afterwards.
ElapsedClock::ElapsedClock(MonotonicClock clockArg)
    : clock(clockArg ? std::move(clockArg) : MonotonicClock(monotonicNowMs))
{
}

void ElapsedClock::restart()
{
    // The start is taken from the same clock that elapsed() reads; only the difference between two
    // readings has a meaning.
    startedAt = clock();
    valid = true;
}

// Before the first restart() and after an invalidation the answer is 0, so a caller that adds it
// to a base time needs no special case.
qint64 ElapsedClock::elapsed() const
{
    return valid ? clock() - startedAt : 0;
}

ChatView::ChatView(QWidget* parent, MonotonicClock clockArg)
    : QWidget(parent)
    , serverClock(clockArg)
    , downloadsDir(AppFolders::folder(AppFolders::Kind::Downloads))
    , clock(clockArg ? std::move(clockArg) : MonotonicClock(monotonicNowMs))
{
    chatClient = new ChatClient(this);
    previewClient = new ChatClient(this);
    // The mode must be set before the client is opened, as open() in this class passes only host,
    // port and session.
    previewClient->media = true;
    // Widgets must exist before wire() connects them, and the timer comes after both because
    // render() works on them.
    buildWidgets();
    registerCopyIcon();
    wire();
    renderTimer = new QTimer(this);
    renderTimer->setInterval(1000);
    connect(renderTimer, &QTimer::timeout, this, &ChatView::render);
    renderTimer->start();
    // Brings a new view to its disconnected state through the same path as a later close. No host
    // has been stored yet, so nothing is observed.
    closeSession();
}

ChatView::~ChatView()
{
    // The clients go first, without signals, while the rest of the view still exists.
    delete previewClient;
    // Nulled at once, so that code running while the other client is deleted finds no dangling
    // pointer.
    previewClient = nullptr;
    delete chatClient;
    chatClient = nullptr;
}

void ChatView::buildWidgets()
{
    titleLabel = new QLabel(QStringLiteral("#  общий"), this);
    titleLabel->setObjectName(QStringLiteral("chatTitle"));
    subtitleLabel = new QLabel(QStringLiteral("Общая комната · сообщения хранятся 90 дней"), this);
    subtitleLabel->setObjectName(QStringLiteral("chatStatus"));
    olderButton = new QPushButton(this);
    olderButton->setObjectName(QStringLiteral("chatOlder"));
    // Neither this button nor latestButton joins the layout or is shown here. The enabled state of
    // this one still matters: loadOlder() and onScroll() read it as "there are older messages to
    // fetch".
    olderButton->hide();
    latestButton = new QPushButton(this);
    latestButton->setObjectName(QStringLiteral("chatLatest"));
    latestButton->hide();
    emptyLabel = new QLabel(QStringLiteral("Добро пожаловать в #общий!\n\nЗдесь можно общаться, созваниваться\n"
                                           "и показывать свой экран."),
                            this);
    emptyLabel->setObjectName(QStringLiteral("chatEmpty"));
    emptyLabel->setWordWrap(true);
    emptyLabel->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    messageView = new QTextBrowser(this);
    messageView->setObjectName(QStringLiteral("chatMessages"));
    messageView->setAccessibleName(QStringLiteral("Сообщения общего чата"));
    // With link opening off, a click only emits anchorClicked, and onAnchorClicked decides what
    // happens instead of the browser navigating away from the chat.
    messageView->setOpenLinks(false);
    messageView->setOpenExternalLinks(false);
    messageView->setContextMenuPolicy(Qt::CustomContextMenu);
    messageView->document()->setUndoRedoEnabled(false);
    unreadButton = new QPushButton(QStringLiteral("Перейти к новым сообщениям"), this);
    unreadButton->setObjectName(QStringLiteral("chatUnread"));
    unreadButton->hide();
    attachButton = new QPushButton(QStringLiteral("Прикрепить"), this);
    attachButton->setObjectName(QStringLiteral("chatAttach"));
    attachButton->setToolTip(QStringLiteral("Без ограничения размера · до 20 МБ включительно — 30 дней, больше — 7 дней"));
    cancelFileButton = new QPushButton(QStringLiteral("Отменить файл"), this);
    cancelFileButton->hide();
    inputEdit = new QLineEdit(this);
    inputEdit->setObjectName(QStringLiteral("chatInput"));
    // The line edit counts UTF-16 units while messages are measured in UTF-8 bytes. A unit takes
    // at least one byte, so this is only an upper bound on the text.
    inputEdit->setMaxLength(MaxBodyBytes);
    inputEdit->setAccessibleName(QStringLiteral("Сообщение в общий чат"));
    inputEdit->setPlaceholderText(QStringLiteral("Написать в #общий"));
    sendButton = new QPushButton(QStringLiteral("Отправить"), this);
    sendButton->setObjectName(QStringLiteral("chatSend"));
    statusLine = new QLabel(QStringLiteral("Подключитесь к серверу"), this);
    statusLine->setObjectName(QStringLiteral("chatStatus"));
    statusLine->setTextFormat(Qt::PlainText);
    statusLine->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->setSpacing(14);
    layout->addWidget(titleLabel);
    layout->addWidget(subtitleLabel);
    layout->addWidget(emptyLabel, 1);
    layout->addWidget(messageView, 1);
    layout->addWidget(unreadButton);
    auto* row = new QHBoxLayout;
    row->addWidget(attachButton);
    row->addWidget(cancelFileButton);
    row->addWidget(inputEdit);
    row->addWidget(sendButton);
    layout->addLayout(row);
    layout->addWidget(statusLine);

    // Both widgets are watched so that pasting files works whether the focus is in the input or in
    // the message list; see eventFilter().
    inputEdit->installEventFilter(this);
    messageView->installEventFilter(this);
}

// Direct connections run in the order they are made. For transferProgress and transferFinished,
// transferState is therefore updated before the later handlers run, and for error the status line
// is written last, so the error text replaces whatever an earlier receiver put there.
void ChatView::wire()
{
    // The order matters where several receivers share a signal.
    connect(previewClient, &ChatClient::readyChanged, this, [this](bool ready) {
        if (ready)
            queuePreviews();
    });
    connect(previewClient, &ChatClient::fileDownloaded, this, &ChatView::onPreviewDownloaded);
    // Only failure is handled here; a preview that succeeds is reported through fileDownloaded.
    connect(previewClient, &ChatClient::transferFinished, this, [this](bool success) {
        if (!success)
            onPreviewFailed();
    });
    connect(chatClient, &ChatClient::roomsReceived, this, &ChatView::roomsReceived);
    connect(chatClient, &ChatClient::userPingReceived, this, &ChatView::userPingReceived);
    connect(chatClient, &ChatClient::profileReceived, this, &ChatView::profileReceived);
    connect(messageView, &QTextBrowser::anchorClicked, this, &ChatView::onAnchorClicked);
    connect(unreadButton, &QPushButton::clicked, this, &ChatView::openUnread);
    connect(messageView->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatView::onScroll);
    connect(sendButton, &QPushButton::clicked, this, &ChatView::send);
    // Queued, so the receiver runs from the event loop after the client has finished handling the
    // server's line. A receiver that reacts with setRoom() closes this very client.
    connect(chatClient, &ChatClient::movedToRoom, this, &ChatView::movedToRoom, Qt::QueuedConnection);
    connect(attachButton, &QPushButton::clicked, this, [this] {
        // The chooser may run a nested event loop in which this view goes away.
        QPointer<ChatView> alive(this);
        // A set chooseAttachment replaces the native dialog. An empty path means that the user
        // cancelled.
        const QString path = chooseAttachment ? chooseAttachment(this)
                                              : QFileDialog::getOpenFileName(this, QStringLiteral("Прикрепить файл"),
                                                                             QCoreApplication::applicationDirPath());
        if (alive && !path.isEmpty())
            sendFiles({path});
    });
    connect(cancelFileButton, &QPushButton::clicked, this, &ChatView::cancelFile);
    connect(chatClient, &ChatClient::transferPhase, this, &ChatView::onTransferPhase);
    connect(chatClient, &ChatClient::transferProgress, this, [this](qlonglong done, qlonglong total) {
        transferState.insert(QStringLiteral("done"), done);
        transferState.insert(QStringLiteral("total"), total);
        emit transferStateChanged();
    });
    connect(chatClient, &ChatClient::transferFinished, this, [this](bool success) {
        transferState.insert(QStringLiteral("status"), success ? QStringLiteral("complete") : QStringLiteral("cancelled"));
        // A pasted file that has been sent needs no retry, so its path is forgotten. After a
        // failure the path is kept.
        if (success && clipboardFiles.contains(lastUploadPath))
            lastUploadPath.clear();
        // Postponed to the next event loop pass so that the remaining receivers of
        // transferFinished, connected below, run before temporary files are cleaned up.
        QTimer::singleShot(0, this, &ChatView::cleanClipboardFiles);
        emit transferStateChanged();
    });
    connect(chatClient, &ChatClient::error, this, &ChatView::onTransferError);
    connect(chatClient, &ChatClient::transferProgress, this, &ChatView::onTransferProgress);
    connect(chatClient, &ChatClient::transferFinished, this, &ChatView::onTransferFinished);
    connect(chatClient, &ChatClient::fileDownloaded, this, &ChatView::onFileDownloaded);
    connect(messageView, &QTextBrowser::customContextMenuRequested, this, &ChatView::onContextMenu);
    connect(inputEdit, &QLineEdit::returnPressed, this, &ChatView::send);
    connect(olderButton, &QPushButton::clicked, this, &ChatView::loadOlder);
    connect(latestButton, &QPushButton::clicked, this, &ChatView::loadNewer);
    connect(chatClient, &ChatClient::readyChanged, this, &ChatView::onReadyChanged);
    connect(chatClient, &ChatClient::serverTime, this, &ChatView::onServerTime);
    connect(chatClient, &ChatClient::historyReceived, this, &ChatView::receiveHistory);
    connect(chatClient, &ChatClient::messageReceived, this, &ChatView::receiveMessage);
    connect(chatClient, &ChatClient::messagesRemoved, this, &ChatView::onMessagesRemoved);
    connect(chatClient, &ChatClient::error, this, &ChatView::restoreUnreadMarker);
    connect(chatClient, &ChatClient::deliveryChanged, this, &ChatView::onDelivery);
    connect(chatClient, &ChatClient::error, statusLine, &QLabel::setText);
}

// ---- Session ------------------------------------------------------------------------------

void ChatView::observe(const QString& host, quint16 port)
{
    observeHost = host;
    observePort = port;
    closeSession();
}

void ChatView::open(const QString& host, quint16 port, const QString& session)
{
    resetHistory();
    serverTime = 0;
    // Without a server time the elapsed time must not count either, so both are reset together
    // until onServerTime() sets them again.
    serverClock.invalidate();
    render();
    chatClient->open(host, port, session);
    previewClient->open(host, port, session);
}

void ChatView::closeSession()
{
    // Emptied before the clients close, so that a handler running during the closing finds no next
    // file to send.
    uploadQueue.clear();
    previewClient->close();
    previewId.clear();
    previewsTried.clear();
    chatClient->close();
    dropTransfer();
    // Must follow the closing: a readyChanged(false) leads to putBackPendingUnread(), which can
    // restore the marker and show its button, and the reset wipes both.
    resetHistory();
    render();
    if (!observeHost.isEmpty())
        chatClient->observe(observeHost, observePort, true);
}

// Switches both clients to another room without opening a session there: afterwards the chat
// client observes if a host is known, and the preview client stays closed until open(). The room
// is written while each client is closed, because it has to be in place before the next opening.
void ChatView::setRoom(const QString& id, const QString& name)
{
    uploadQueue.clear();
    previewClient->close();
    previewId.clear();
    previewsTried.clear();
    previewClient->room = id;
    chatClient->close();
    chatClient->room = id;
    resetHistory();
    // A draft belongs to the room it was typed in and must not be sent to the next one.
    inputEdit->clear();
    render();
    showRoomName(name);
    if (!observeHost.isEmpty())
        chatClient->observe(observeHost, observePort, true);
}

void ChatView::showRoomName(const QString& name)
{
    // Room names are data from outside. By default a label guesses the format, so a name
    // containing markup would be rendered as rich text.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setText(QStringLiteral("#  ") + name);
    inputEdit->setPlaceholderText(QStringLiteral("Написать в #%1").arg(name));
    emptyLabel->setTextFormat(Qt::PlainText);
    emptyLabel->setText(QStringLiteral("Добро пожаловать в #%1!").arg(name));
}

// Returns to an empty window that counts as being at the newest end. With lastLive at 0, the next
// valid live message counts as new, and older pages stay unavailable until a received page reports
// more. In firstUnread, pendingUnread, readingAnchor and scrollTarget, 0 stands for none.
void ChatView::resetHistory()
{
    store.clear();
    ++chatEpoch;
    latest = true;
    followingEnd = true;
    scrollToBottom = true;
    firstUnread = 0;
    lastLive = 0;
    readingAnchor = 0;
    pendingUnread = 0;
    scrollTarget = 0;
    jumpPending = false;
    olderButton->setEnabled(false);
    unreadButton->hide();
}

// ---- Paging -------------------------------------------------------------------------------

void ChatView::loadOlder()
{
    if (olderButton->isEnabled() && !store.isEmpty())
        chatClient->history(store.firstKey());
}

void ChatView::loadNewer()
{
    if (!latest && !store.isEmpty())
        chatClient->historyAfter(store.lastKey());
}

void ChatView::jumpToLatest()
{
    // The current rows stay until the answer comes, so a request that fails loses nothing.
    // receiveHistory() replaces them when it sees jumpPending together with the latest page.
    if (chatClient->history(0))
        jumpPending = true;
}

void ChatView::scrollToMessage(qint64 id)
{
    // Advanced even when the target is the same id as before, so that two jumps to one message can
    // be told apart.
    ++scrollSerial;
    scrollTarget = id;
    if (id != 0)
        messageView->scrollToAnchor(QString::number(id));
}

// Goes to the first unread message directly if it is loaded, otherwise requests the page starting
// with it. It does nothing while a history request is running, since the client tracks one at a
// time.
void ChatView::openUnread()
{
    if (firstUnread == 0 || !chatClient->historyRequestId.isEmpty())
        return;
    if (store.contains(firstUnread)) {
        scrollToMessage(firstUnread);
        firstUnread = 0;
        unreadButton->hide();
        return;
    }
    // The request is for ids after the given one, so 1 is subtracted to include the unread message
    // itself: for 120 it asks for rows after 119. The marker waits in pendingUnread and is put
    // back if the request fails or the connection drops.
    if (chatClient->historyAfter(firstUnread - 1)) {
        pendingUnread = firstUnread;
        firstUnread = 0;
        unreadButton->hide();
    }
}

void ChatView::setReadingAnchor(qint64 id)
{
    if (store.contains(id))
        readingAnchor = id;
}

void ChatView::markChatRead(qint64 through)
{
    // Reading only part of the new messages changes nothing: with lastLive at 50, reading through
    // 49 keeps the marker and reading through 50 clears it.
    if (through >= lastLive) {
        firstUnread = 0;
        unreadButton->hide();
    }
}

bool ChatView::supportsUserPing() const
{
    return chatClient->ready && !chatClient->observing && chatClient->caps.userPing;
}

void ChatView::pingUser(const QString& nickname)
{
    chatClient->pingUser(nickname);
}

// Drops rows without a positive id or a text body, and bodies over the limit in UTF-8 bytes. An id
// already stored is overwritten, so overlapping pages create no duplicates.
void ChatView::insert(const QJsonObject& message)
{
    const qint64 id = idOf(message);
    const QJsonValue body = message.value(QLatin1String("body"));
    if (id <= 0 || !body.isString() || body.toString().toUtf8().size() > MaxBodyBytes)
        return;
    store.insert(id, message);
}

// Cuts the window back to MaxStored from one end and records that this end is now incomplete:
// dropping old rows makes older paging available, dropping new ones clears latest.
void ChatView::trimHistory(bool dropOldest)
{
    while (store.size() > MaxStored) {
        if (dropOldest) {
            store.erase(store.begin());
            olderButton->setEnabled(true);
        } else {
            store.erase(std::prev(store.end()));
            latest = false;
        }
    }
}

void ChatView::putBackPendingUnread()
{
    if (pendingUnread == 0)
        return;
    // A live message may have set a new marker during the request, and the earlier one wins: 40
    // pending and 55 live give 40.
    firstUnread = firstUnread == 0 ? pendingUnread : qMin(firstUnread, pendingUnread);
    pendingUnread = 0;
    unreadButton->show();
}

// Merges a page of one of three kinds: newer rows, older rows or the latest page. It also
// completes a jump to the latest messages or to the first unread one, whichever was waiting.
void ChatView::receiveHistory(const QJsonArray& rows, bool more, bool latestPage)
{
    const bool forward = chatClient->historyRequestForward && !latestPage;
    // The reset must come before wasEmpty is read, so that the jump counts as a first load and
    // scrolls to the bottom.
    if (latestPage && jumpPending)
        resetHistory();
    const bool wasEmpty = store.isEmpty();
    const qint64 hadPending = pendingUnread;
    if (hadPending) {
        // The page around the unread message need not adjoin the loaded rows, and keeping both
        // would leave an unseen gap, so the window starts afresh from this page.
        store.clear();
        olderButton->setEnabled(true);
    }
    if (!wasEmpty && latestPage && !latest)
        return; // the user is reading older messages
    for (const QJsonValue& row : rows)
        insert(row.toObject());
    if (forward)
        latest = !more;
    else
        olderButton->setEnabled(more);
    // Trims the end opposite to the one that grew. It runs after the paging flags are set, because
    // it may have to correct them: a latest page with no more rows disables olderButton, and
    // dropping old rows must enable it again.
    trimHistory(forward || latestPage);
    historyPrepended = !forward && !latestPage;
    scrollToBottom = latestPage && wasEmpty;
    // Rows that came as history are not new, so a live message with one of these ids will not
    // raise the unread marker.
    if (!store.isEmpty())
        lastLive = qMax(lastLive, store.lastKey());
    if (hadPending) {
        // The unread message may have been deleted meanwhile, so the first surviving row at or
        // after it is taken: looking for 120 among 118, 123 and 130 gives 123.
        const auto found = store.lowerBound(hadPending);
        if (found != store.end()) {
            ++scrollSerial;
            scrollTarget = found.key();
        } else {
            ++scrollSerial;
            scrollTarget = 0;
            statusLine->setText(QStringLiteral("Непрочитанные сообщения больше не доступны"));
        }
        pendingUnread = 0;
    }
    render();
    // The scroll has to follow render(), as the anchor can be found only once the new rows are in
    // the document.
    if (hadPending && scrollTarget != 0)
        messageView->scrollToAnchor(QString::number(scrollTarget));
}

// Handles a live message in two steps: first the unread marker, even if the row cannot be stored,
// then the window, if it reaches the newest end. The validity test is repeated ahead of insert()
// so that a refused message cannot advance lastLive.
void ChatView::receiveMessage(const QJsonObject& message)
{
    const qint64 id = idOf(message);
    const QJsonValue body = message.value(QLatin1String("body"));
    if (id <= 0 || !body.isString() || body.toString().toUtf8().size() > MaxBodyBytes)
        return;
    if (id > lastLive) {
        if (firstUnread == 0)
            firstUnread = id;
        lastLive = id;
        unreadButton->show();
    }
    // The window ends before the newest messages, so appending here would leave a gap. The message
    // is reached later through paging.
    if (!latest)
        return;
    // Adding to a full store drops its oldest row. With first key 10, an anchor at 11 survives
    // that, while an anchor at 10 would lose its row.
    if (store.size() >= MaxStored && !(readingAnchor > store.firstKey())) {
        latest = false; // keep the message being read: it would be trimmed away
        return;
    }
    // A member at the end of the conversation, or with all of it in view, sees the message
    // arrive: the panel follows it and there is nothing new to go to. Only the panel on screen
    // judges so; the page says itself what it has read.
    QScrollBar* bar = messageView->verticalScrollBar();
    // Judged before the row is added, because render() changes the scroll range and the old
    // position would no longer be the end.
    const bool following = isVisible() && (followingEnd || store.isEmpty() || bar->maximum() == 0);
    insert(message);
    trimHistory(true);
    render();
    if (following && store.contains(id)) {
        bar->setValue(bar->maximum()); // the view only: a selection stays
        markChatRead(lastLive);
    }
}

// Removes the rows, reduces quotes of them in other messages to a deleted stub, and moves the
// markers off the ids that are gone.
void ChatView::onMessagesRemoved(const QJsonArray& ids)
{
    bool changed = false;
    for (const QJsonValue& value : ids) {
        const qint64 id = value.toString().toLongLong();
        if (id <= 0)
            continue;
        if (store.remove(id) > 0)
            changed = true;
        const QString text = QString::number(id);
        for (QJsonObject& message : store) {
            const QJsonValue reply = message.value(QLatin1String("reply"));
            if (!reply.isObject() || reply.toObject().value(QLatin1String("id")).toString().toLongLong() != id)
                continue;
            // The whole reply object is replaced, so the quoted content disappears along with the
            // original.
            message.insert(QStringLiteral("reply"), QJsonObject{{QStringLiteral("id"), text}, {QStringLiteral("deleted"), true}});
            changed = true;
        }
        if (id == firstUnread) {
            // Moves on to the next stored message: with 20 removed and 18 and 25 stored, the
            // marker becomes 25. If nothing later is stored, it is cleared.
            const auto next = store.upperBound(id);
            firstUnread = next == store.end() ? 0 : next.key();
        }
        if (id == readingAnchor) {
            const auto next = store.lowerBound(id);
            // Prefers the next row, then the last one left, and 0 only for an empty store, so the
            // reading position stays as near as possible.
            readingAnchor = next != store.end() ? next.key() : (store.isEmpty() ? 0 : store.lastKey());
        }
    }
    unreadButton->setVisible(firstUnread != 0);
    if (changed) {
        // An emptied signature gives render() no earlier state to match, so the changed rows are
        // drawn.
        renderSignature.clear();
        render();
    }
}

void ChatView::restoreUnreadMarker()
{
    // The error signal also reports failures unrelated to history. While a request is still
    // running its answer may yet come, so the jump and the pending marker are kept.
    if (!chatClient->historyRequestId.isEmpty())
        return;
    jumpPending = false;
    putBackPendingUnread();
}

void ChatView::onReadyChanged(bool ready)
{
    if (!ready) {
        jumpPending = false;
        putBackPendingUnread();
    }
    // Read from the client and not from the argument, since another receiver may already have
    // closed or reopened it. An observing connection can read but not send.
    const bool canSend = chatClient->ready && !chatClient->observing;
    sendButton->setEnabled(canSend);
    inputEdit->setEnabled(canSend);
    attachButton->setEnabled(canSend);
    latestButton->setEnabled(chatClient->ready);
    if (ready) {
        QJsonArray ids;
        for (auto it = store.keyBegin(); it != store.keyEnd(); ++it)
            ids.append(QString::number(*it));
        // Stored rows may have been deleted while the connection was down, so their ids are
        // submitted on becoming ready, as decimal text like the ids in messages.
        chatClient->checkMessages(ids);
        statusLine->setText(chatClient->observing ? QStringLiteral("История чата · подключитесь, чтобы написать")
                                                  : QStringLiteral("Чат подключён"));
    } else {
        statusLine->setText(QStringLiteral("Чат отключён"));
    }
}

void ChatView::onServerTime(qlonglong ms)
{
    if (ms <= 0)
        return;
    serverTime = ms;
    // Restarted together with the stored time, so that serverTime plus elapsed() follows the
    // server's clock: 1000 received 250 ms ago gives 1250.
    serverClock.restart();
}

void ChatView::onScroll(int value)
{
    // render() moves the scroll bar itself; taking that for the user's scrolling would change
    // followingEnd and request pages.
    if (rendering || !isVisible())
        return;
    const QScrollBar* bar = messageView->verticalScrollBar();
    followingEnd = value >= bar->maximum();
    // The top is tested first, so when all the text fits and both ends coincide at 0, older
    // messages are requested before newer ones.
    if (value == 0 && olderButton->isEnabled() && !store.isEmpty())
        chatClient->history(store.firstKey());
    else if (value == bar->maximum() && !latest && !store.isEmpty())
        chatClient->historyAfter(store.lastKey());
}

// ---- Sending ------------------------------------------------------------------------------

void ChatView::send()
{
    // An empty request id means the client did not take the message, and the text then stays in
    // the input.
    if (!chatClient->sendMessage(inputEdit->text(), 0).isEmpty())
        inputEdit->clear();
}

void ChatView::onDelivery(const QString& requestId, const QString& state, const QString& body)
{
    Q_UNUSED(requestId);
    statusLine->setText(state);
    // The state is recognised by its exact text, so these strings must match the client's. The
    // body returns to the input only if it is empty, to keep a newer draft.
    if ((state == QStringLiteral("Не отправлено") || state == QStringLiteral("Доставка не подтверждена")) &&
        inputEdit->text().isEmpty())
        inputEdit->setText(body);
}

bool ChatView::eventFilter(QObject* watched, QEvent* event)
{
    // The clipboard is examined only on the paste shortcut. If pasteFiles() takes it, the key
    // press is consumed; otherwise the widget pastes text as usual.
    if ((watched == inputEdit || watched == messageView) && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste) && pasteFiles(QApplication::clipboard()->mimeData()))
        return true;
    return QWidget::eventFilter(watched, event);
}
