/*
 * Runs the room's music from server messages, page actions and captured sound. A music_ready
 * message supplies the ticket and port for the UDP socket; a music_state message supplies the
 * generation and the owner, which decide whether playback runs and whether this client sends.
 * Captured frames are encoded, sent to the relay and put into the local hub, while a listener
 * fills the same hub from relay datagrams. From the hub the sound goes through the resampler to
 * the player. Losing the connection clears the ticket, generation and state, so each connection
 * starts anew.
 */
#include "music/music_controller.h"

#include "app/logger.h"
#include "audio/audio_jitter.h"
#include "audio/audio_player_v2.h"
#include "audio/audio_receiver_hub.h"
#include "audio/audio_resampler.h"
#include "chat/chat_client.h"
#include "music/draggable_header.h"
#include "music/music_datagram.h"
#include "music/music_page.h"
#include "music/music_view.h"
#include "platform/window_policy.h"

#include <QAudioDevice>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMediaDevices>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUdpSocket>
#include <QVBoxLayout>

#include <opus/opus.h>

#include <cmath>
#include <cstring>

namespace {

// The hub knows the room's stream by this one name, whether packets come from the relay or from
// the local encoder.
const QString MusicSender = QStringLiteral("music");

QString tr(const char* text)
{
    return QCoreApplication::translate("MusicController", text);
}

// The frame constants follow from this format: 20 ms at 48000 Hz are 960 samples per channel, and
// 960 * 2 channels * 2 bytes = 3840 bytes. Change it together with FrameSamples, PcmFrameBytes and
// the encoder's settings.
QAudioFormat musicFormat()
{
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

Audio_Jitter::JitterConfig musicJitter()
{
    Audio_Jitter::JitterConfig config;
    config.minDelay = 120;
    config.maxDelay = 300;
    config.targetDelay = 160;
    // Must match the frames sendPcm encodes: 960 samples at 48000 Hz last 20 ms.
    config.frameMs = 20;
    config.maxBufferedPackets = 30;
    config.reservedFactor = 0.1f;
    config.maxGapPackets = 4;
    return config;
}

// A JSON number that is a whole number, clamped to low..high; `fallback` otherwise.
int wholeNumber(const QJsonValue& value, int fallback, int low, int high)
{
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number)
        return fallback;
    // Clamped while still a double, because converting a double outside int's range is undefined.
    // With 0..100, 150 becomes 100, while 62.5 has already returned the fallback.
    return int(qBound(double(low), number, double(high)));
}

// The web music service's name as the player shows it.
QString serviceName()
{
    return tr("Музыка");
}

OpusEncoder* createOpusEncoder(int* error)
{
    return opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, error);
}

} // namespace

// The read buffer has one byte more than the largest accepted datagram. readDatagram() cuts off
// what does not fit, so without the spare byte an oversized datagram would look like one of
// exactly the permitted length. The encoder is not made here but on the first frame to send.
MusicController::MusicController(ChatClient* chatClient_, QString const& profileId_, QWidget* parent)
    : QObject(parent), chatClient(chatClient_), dialogParent(parent), profileId(profileId_),
      createEncoder(createOpusEncoder), readBuffer(MusicDatagram::MaxAcceptedBytes + 1, Qt::Uninitialized)
{
    createView = [](const QString& id, QWidget* viewParent) { return new MusicView(id, viewParent); };
    socket = new QUdpSocket(this);
    keepaliveTimer = new QTimer(this);
    keepaliveTimer->setInterval(KeepaliveMs);
    hub = new Audio_Receiver_Hub(musicFormat(), musicJitter());
    player = new Audio_Player_V2;
    resampler = new Audio_Resampler(musicFormat(), QMediaDevices::defaultAudioOutput().preferredFormat());

    // The player reports format changes back to the resampler, so the conversion follows the
    // output device instead of staying at the format read above.
    connect(hub, &Audio_Receiver_Hub::Mixed_Pcm_Ready, resampler, &Audio_Resampler::Resample);
    connect(resampler, &Audio_Resampler::Resampled_Ready, player, &Audio_Player_V2::onAudioPacketReceived);
    connect(player, &Audio_Player_V2::Audio_Format_Changed, resampler, &Audio_Resampler::onAudioFormatChanged);
    connect(socket, &QUdpSocket::readyRead, this, &MusicController::readDatagrams);
    connect(keepaliveTimer, &QTimer::timeout, this, &MusicController::keepaliveTick);
    if (chatClient) {
        connect(chatClient, &ChatClient::musicReceived, this, &MusicController::receive);
        connect(chatClient, &ChatClient::readyChanged, this, &MusicController::readyChanged);
    }
}

MusicController::~MusicController()
{
    // Closing an audio sink may run the event loop: nothing may reach this object from there.
    if (chatClient)
        disconnect(chatClient, nullptr, this, nullptr);
    disconnect(socket, nullptr, this, nullptr);
    keepaliveTimer->stop();
    stop();
    // The view is a child of the dialog and dies with it, so this comes after stop(), which may
    // still use the view to pause the page and end capture. The pointer is null if the player was
    // never opened.
    delete dialog.data();
    if (encoder)
        opus_encoder_destroy(encoder);
    encoder = nullptr;
    // These three were created without a parent, so nothing else deletes them.
    delete resampler;
    delete player;
    delete hub;
}

// Leaves 80 pixels free in each direction, up to a limit of 1100 x 740. An available area of 1920
// x 1040 gives 1100 x 740; one of 1024 x 700 gives 944 x 620.
QSize MusicController::dialogSize(const QSize& available)
{
    return QSize(qMin(available.width() - 80, 1100), qMin(available.height() - 80, 740));
}

bool MusicController::connected() const
{
    return chatClient && chatClient->ready && !chatClient->observing;
}

bool MusicController::supported() const
{
    return chatClient && chatClient->caps.musicV1;
}

// Lower-case hex, or an empty string while no generation is set. receive() compares it as text, so
// the letter case counts.
QString MusicController::generationText() const
{
    return QString::fromLatin1(generation.toHex());
}

void MusicController::receive(const QJsonObject& message)
{
    const QString type = message.value(QLatin1String("type")).toString();
    if (type == QLatin1String("music_ready")) {
        openTransport(message);
    } else if (type == QLatin1String("music_state")) {
        applyState(message);
    } else if (type == QLatin1String("music_command")) {
        // Only the current broadcaster obeys, and only for the current generation, so a late
        // command meant for an earlier one does not touch what plays now.
        if (sending && view && message.value(QLatin1String("generation")).toString() == generationText())
            view->control(message);
    } else if (type == QLatin1String("music_notice")) {
        emit notice(message.value(QLatin1String("text")).toString());
    } else if (type == QLatin1String("music_request")) {
        askForDecision(message);
    }
}

void MusicController::sendControl(QJsonObject message)
{
    const QString type = message.value(QLatin1String("type")).toString();
    // Track messages go out on every keepalive tick while sending, so logging them would add a
    // line each second.
    if (type != QLatin1String("music_track"))
        Logger::Log(QStringLiteral("Music control %1; available=%2")
                        .arg(type)
                        .arg(message.value(QLatin1String("available")).toBool() ? 1 : 0),
                    LogInfo);
    // Set here for every message, replacing any value the caller put in, so callers never fill it
    // in themselves.
    message.insert(QStringLiteral("generation"), generationText());
    if (chatClient)
        chatClient->musicCommand(message);
}

void MusicController::openTransport(const QJsonObject& message)
{
    const std::optional<MusicReady> ready = MusicReady::parse(message);
    if (!ready || !chatClient)
        return;
    relayAddress = chatClient->socket.peerAddress();
    relayPort = ready->port;
    ticket = ready->ticket;
    // A repeated music_ready keeps the bound socket and only replaces the address, port and
    // ticket. After stop() the socket is closed and is bound again here, in the address family of
    // the relay.
    if (socket->state() != QAbstractSocket::BoundState) {
        const bool ipv6 = relayAddress.protocol() == QAbstractSocket::IPv6Protocol;
        socket->bind(ipv6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4, 0);
    }
    sendKeepalive();
    keepaliveTimer->start();
    // trackChanged() reports availability only when it changes, so a track that was already there
    // before this connection has to be announced here.
    sendControl({{QStringLiteral("type"), QStringLiteral("music_available")}, {QStringLiteral("available"), available}});
}

void MusicController::applyState(const QJsonObject& message)
{
    const QJsonValue newOwner = message.value(QLatin1String("owner"));
    const QJsonValue oldOwner = musicState.value(QLatin1String("owner"));
    if (newOwner.isUndefined() || oldOwner.isUndefined() || newOwner != oldOwner)
        Logger::Log(QStringLiteral("Music owner present=%1").arg(newOwner.toString().isEmpty() ? 0 : 1), LogInfo);

    const QByteArray newGeneration = musicHexBytes(message.value(QLatin1String("generation")));
    // A state with the same generation leaves the running stream alone. A different one always
    // stops it, and playback restarts only if the new generation has the full length; otherwise
    // the room stays silent.
    if (newGeneration != generation) {
        stopPlayback();
        generation = newGeneration;
        if (generation.size() == MusicDatagram::GenerationBytes) {
            hub->Start();
            player->Start_Playback();
        }
    }

    // Stored before setSending(), which calls updateGain(), and that reads the owner from here.
    musicState = message;
    // The empty check matters: with no nickname set and no owner announced, the two empty strings
    // would be equal and this client would take itself for the broadcaster.
    const bool broadcasting = !nickname.isEmpty() && nickname == newOwner.toString();
    if (broadcasting != sending)
        setSending(broadcasting);
    updateDialog();
    updateGain();
    emit changed();
}

void MusicController::setSending(bool on)
{
    sending = on;
    if (view)
        view->setCapture(on);
    // The encoder survives between broadcasts, so its history is cleared to keep the end of the
    // last one from affecting the start of the next. Numbering restarts too; sendPcm increments
    // first, so the first packet carries 1.
    if (encoder)
        opus_encoder_ctl(encoder, OPUS_RESET_STATE);
    sequence = 0;
    updateGain();
}

// Playback resumes only in applyState(), on a changed generation. A caller that wants the next
// state to restart it must therefore clear or replace the generation, as stop() does.
void MusicController::stopPlayback()
{
    hub->Stop();
    hub->Remove_Sender(MusicSender);
    player->Stop_Playback();
}

void MusicController::action(const QJsonObject& pageAction)
{
    const QString name = pageAction.value(QLatin1String("action")).toString();
    if (name == QLatin1String("musicOpen")) {
        // The view is created by the first open(), so there is nothing to navigate before this
        // call.
        open();
        if (view && pageAction.contains(QLatin1String("url")))
            view->navigate(QUrl(pageAction.value(QLatin1String("url")).toString()));
    } else if (name == QLatin1String("musicVolume")) {
        // A value that is not a whole number counts as 0, thus silence, unlike in
        // restorePreferences(), where it gives the default of 65.
        volume = wholeNumber(pageAction.value(QLatin1String("value")), 0, 0, 100);
        emit preferencesChanged();
        updateGain();
        emit changed();
    } else if (name == QLatin1String("musicMute")) {
        const QJsonValue value = pageAction.value(QLatin1String("muted"));
        muted = value.isBool() && value.toBool();
        emit preferencesChanged();
        updateGain();
        emit changed();
    } else if (name == QLatin1String("musicControl")) {
        sendControl({{QStringLiteral("type"), QStringLiteral("music_command")},
                     {QStringLiteral("command"), pageAction.value(QLatin1String("command"))},
                     {QStringLiteral("position"), pageAction.value(QLatin1String("position"))}});
    } else if (name == QLatin1String("musicStop")) {
        // This only asks. Sending goes on until a music_state arrives that no longer names this
        // member as owner.
        sendControl({{QStringLiteral("type"), QStringLiteral("music_stop")}});
    } else if (name == QLatin1String("musicRevoke")) {
        sendControl({{QStringLiteral("type"), QStringLiteral("music_revoke")}});
    }
}

// The local values are inserted last, so they win over keys of the same name in the server's
// state.
QJsonObject MusicController::state() const
{
    QJsonObject result = musicState;
    result.insert(QStringLiteral("volume"), volume);
    result.insert(QStringLiteral("muted"), muted);
    result.insert(QStringLiteral("available"), available);
    result.insert(QStringLiteral("supported"), supported());
    return result;
}

QJsonObject MusicController::preferences() const
{
    return {{QStringLiteral("volume"), volume}, {QStringLiteral("muted"), muted}};
}

// Emits no preferencesChanged, so loading stored values is not reported as a change made by the
// user.
void MusicController::restorePreferences(const QJsonObject& stored)
{
    volume = wholeNumber(stored.value(QLatin1String("volume")), DefaultVolume, 0, 100);
    const QJsonValue value = stored.value(QLatin1String("muted"));
    muted = value.isBool() && value.toBool();
    updateGain();
}

void MusicController::setContext(const QString& ownNickname, bool isDeafened, const QByteArray& deviceId)
{
    // Takes effect with the next music_state, where applyState() compares it with the owner;
    // sending is not worked out again here.
    nickname = ownNickname;
    if (deviceId != outputDeviceId) {
        outputDeviceId = deviceId;
        const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
        // If no output has this id, the loop ends without a call and the player keeps its current
        // device.
        for (const QAudioDevice& device : outputs) {
            if (device.id() == deviceId) {
                player->Set_Output_Device(device);
                break;
            }
        }
    }
    if (isDeafened != deafened) {
        deafened = isDeafened;
        updateGain();
    }
}

void MusicController::updateGain()
{
    // Muting silences only the room's stream; being deafened silences the page in the dialog as
    // well. A volume of 65 gives a gain of 0.65.
    const bool silent = muted || deafened;
    hub->Set_Master_Gain(silent ? 0.0f : float(volume) / 100.0f);
    player->Set_Muted(silent);
    if (!view)
        return;
    // The page is heard while nobody broadcasts. Once another member owns the room it is muted, so
    // that its sound does not play over the stream. For the broadcaster it stays unmuted unless
    // deafened.
    if (deafened)
        view->setMuted(true);
    else if (sending)
        view->setMuted(false);
    else
        view->setMuted(!musicState.value(QLatin1String("owner")).toString().isEmpty());
}

void MusicController::readyChanged(bool ready)
{
    // Runs on connecting as well as on disconnecting, so no ticket or generation from an earlier
    // connection is used on the new one.
    stop();
    if (ready && connected() && supported())
        sendControl({{QStringLiteral("type"), QStringLiteral("music_hello")}});
}

void MusicController::stop()
{
    Logger::Log(QStringLiteral("Music transport stopped; sending=%1").arg(sending ? 1 : 0), LogInfo);
    if (sending) {
        // Passed straight to the view, since the server may no longer be reachable when this runs.
        if (view)
            view->control({{QStringLiteral("command"), QStringLiteral("pause")}});
        setSending(false);
    }
    stopPlayback();
    socket->close();
    keepaliveTimer->stop();
    // Without a full-length ticket or generation, keepalives and audio frames are held back until
    // the server supplies new ones. The empty generation also makes the next valid one count as a
    // change, which starts playback.
    ticket.clear();
    generation.clear();
    musicState = QJsonObject();
    updateDialog();
    emit changed();
}

// Ends the broadcast locally at once instead of waiting for the server's next state. The reason is
// kept so the broadcast button can repeat it, until a track becomes available.
void MusicController::captureFailed(const QString& reason)
{
    pageFailure = reason;
    Logger::Log(QStringLiteral("Music capture failed: ") + reason, LogError);
    sendControl({{QStringLiteral("type"), QStringLiteral("music_stop")}});
    if (sending)
        setSending(false);
    emit notice(reason);
}

void MusicController::trackChanged(const QJsonObject& changedTrack)
{
    // Only stored here; keepaliveTick() sends it within a second while broadcasting. Availability
    // goes out immediately, but only when it flips.
    track = changedTrack;
    const bool nowAvailable = changedTrack.value(QLatin1String("available")).toBool();
    if (nowAvailable)
        pageFailure.clear();
    if (nowAvailable != available) {
        available = nowAvailable;
        sendControl({{QStringLiteral("type"), QStringLiteral("music_available")}, {QStringLiteral("available"), available}});
    }
    updateDialog();
}

void MusicController::sendKeepalive()
{
    socket->writeDatagram(MusicDatagram::keepalive(ticket), relayAddress, relayPort);
}

void MusicController::keepaliveTick()
{
    if (ticket.size() == MusicDatagram::TicketBytes && relayPort != 0)
        sendKeepalive();
    if (sending)
        sendControl({{QStringLiteral("type"), QStringLiteral("music_track")}, {QStringLiteral("track"), track}});
}

void MusicController::sendPcm(const QByteArray& pcm)
{
    // Takes exactly one 20 ms frame at a time; shorter or longer blocks are dropped, not buffered.
    // Frames that arrive before a valid generation are dropped too, because every audio datagram
    // carries it.
    if (!sending || generation.size() != MusicDatagram::GenerationBytes || pcm.size() != PcmFrameBytes)
        return;
    if (!encoder) {
        int error = OPUS_OK;
        encoder = createEncoder ? createEncoder(&error) : nullptr;
        if (!encoder || error != OPUS_OK) {
            // An encoder returned together with an error is still owned here and must be freed.
            if (encoder)
                opus_encoder_destroy(encoder);
            encoder = nullptr;
            sendControl({{QStringLiteral("type"), QStringLiteral("music_stop")}});
            emit notice(tr("Не удалось запустить кодировщик музыки"));
            return;
        }
        // 128000 bit/s over 50 frames a second is about 128000 / 8 / 50 = 320 bytes a frame, well
        // within the 1000-byte packet buffer.
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
        opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1));
        opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));
    }
    // The frame's bytes need not be aligned for 16-bit reads.
    std::memcpy(samples.data(), pcm.constData(), PcmFrameBytes);
    // Opus counts samples per channel, so this is 960 although the array holds 1920 values. A
    // frame that fails to encode is skipped without using up a sequence number, so listeners see
    // no gap in the numbering.
    const int bytes = opus_encode(encoder, samples.data(), FrameSamples, packet.data(), int(packet.size()));
    if (bytes <= 0)
        return;
    ++sequence;
    const QByteArrayView opus(reinterpret_cast<const char*>(packet.data()), bytes);
    socket->writeDatagram(MusicDatagram::audio(ticket, sequence, generation, opus), relayAddress, relayPort);
    // The broadcaster's own copy goes directly into the hub, without the trip through the relay.
    hub->Add_Packet(MusicSender, opus.toByteArray(), sequence);
}

void MusicController::readDatagrams()
{
    int read = 0;
    while (read < MaxDatagramsPerRead && socket->hasPendingDatagrams()) {
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = socket->readDatagram(readBuffer.data(), readBuffer.size(), &sender, &senderPort);
        // Counted before the checks, so rejected datagrams use up the limit as well and a burst of
        // them cannot hold the GUI thread. The address comparison treats an IPv4 address mapped
        // into IPv6 as equal to the plain one.
        ++read;
        // The broadcaster hears its own packets, never the relay's copies.
        if (size < 0 || sending || senderPort != relayPort ||
            !sender.isEqual(relayAddress, QHostAddress::ConvertV4MappedToIPv4))
            continue;
        const auto audio = MusicDatagram::parseAudio(QByteArrayView(readBuffer.constData(), size), ticket, generation);
        if (audio)
            hub->Add_Packet(MusicSender, audio->opus.toByteArray(), audio->sequence);
    }
    // The rest is read after the event loop has had a turn. The signal is emitted by hand so that
    // datagrams already waiting do not depend on a new arrival to be noticed.
    if (read == MaxDatagramsPerRead && socket->hasPendingDatagrams())
        QTimer::singleShot(0, this, [this] { emit socket->readyRead(); });
}

void MusicController::open()
{
    // Built once and then reused: closing only hides the dialog, so the page keeps running and a
    // broadcast continues.
    if (!dialog) {
        auto* box = new QDialog(dialogParent, Qt::Dialog | Qt::FramelessWindowHint);
        dialog = box;
        box->setWindowTitle(serviceName());
        box->setStyleSheet(QStringLiteral(
            "QDialog{background:#24272b;border:1px solid #393c43;border-radius:12px;} QLabel{color:#e8e9ef;} "
            "QPushButton{background:#363a43;color:#e8e9ef;border:0;border-radius:6px;padding:9px 14px;} "
            "QPushButton#musicBroadcast{background:#9187ff;color:#11131a;}"));
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(16, 12, 16, 16);

        auto* header = new QHBoxLayout;
        auto* title = new DraggableHeader(serviceName(), box);
        title->setCursor(Qt::SizeAllCursor);
        header->addWidget(title, 1);
        auto* close = new QPushButton(QStringLiteral("×"), box);
        close->setAccessibleName(tr("Закрыть плеер"));
        header->addWidget(close, 0);
        layout->addLayout(header);
        connect(close, &QPushButton::clicked, box, &QDialog::hide);

        view = createView(profileId, box);
        layout->addWidget(view, 1);

        auto* bottom = new QHBoxLayout;
        statusLabel = new QLabel(box);
        statusLabel->setWordWrap(true);
        bottom->addWidget(statusLabel, 1);
        requestButton = new QPushButton(tr("Запросить управление"), box);
        revokeButton = new QPushButton(tr("Отозвать доступ"), box);
        broadcastButton = new QPushButton(box);
        broadcastButton->setObjectName(QStringLiteral("musicBroadcast"));
        bottom->addWidget(requestButton, 0);
        bottom->addWidget(revokeButton, 0);
        bottom->addWidget(broadcastButton, 0);
        layout->addLayout(bottom);

        connect(broadcastButton, &QPushButton::clicked, this, [this] {
            if (!sending && !available) {
                // Nothing to send: the member hears why instead of a button that does nothing.
                const QString why = pageFailure.isEmpty() ? tr("Транслировать нечего: включите трек в плеере")
                                                          : tr("Транслировать нечего. ") + pageFailure;
                statusLabel->setText(why);
                emit notice(why);
                return;
            }
            // The button's text does not change here; updateDialog() switches it once the server's
            // state has changed sending.
            sendControl({{QStringLiteral("type"), sending ? QStringLiteral("music_stop") : QStringLiteral("music_start")}});
        });
        connect(requestButton, &QPushButton::clicked, this, &MusicController::showRequestMenu);
        connect(revokeButton, &QPushButton::clicked, this,
                [this] { sendControl({{QStringLiteral("type"), QStringLiteral("music_revoke")}}); });
        connect(view, &MusicPage::pcmReady, this, &MusicController::sendPcm);
        connect(view, &MusicPage::trackChanged, this, &MusicController::trackChanged);
        connect(view, &MusicPage::failed, this, &MusicController::captureFailed);
        // A broadcast the server announced before the player existed starts capturing now.
        if (sending)
            view->setCapture(true);
        updateGain();
        // Only now: a start that fails at once reports to the connections above.
        view->start();
    }

    // Sized and centred on the first opening only, so later openings keep the place and size the
    // user left.
    if (!dialog->property("positioned").toBool()) {
        const QScreen* screen = dialogParent && dialogParent->screen() ? dialogParent->screen() : QGuiApplication::primaryScreen();
        if (screen) {
            const QRect available = screen->availableGeometry();
            QRect frame(QPoint(), dialogSize(available.size()));
            frame.moveCenter(available.center());
            dialog->resize(frame.size());
            dialog->move(frame.topLeft());
        }
        dialog->setProperty("positioned", true);
    }
    WindowPolicy::roundCorners(dialog);
    dialog->setWindowModality(Qt::WindowModal);
    updateDialog();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void MusicController::updateDialog()
{
    if (!dialog)
        return;
    const bool online = connected();
    const bool serverSupports = supported();
    if (sending)
        statusLabel->setText(tr("Музыка передаётся в канал. Закрытие плеера не остановит эфир."));
    else if (online && serverSupports)
        statusLabel->setText(tr("Пока слышите только вы"));
    else
        statusLabel->setText(tr("Для передачи подключитесь к серверу 2.0"));
    broadcastButton->setText(sending ? tr("Остановить передачу") : tr("Транслировать в канал"));
    // Without a track the button stays pressable and says why nothing goes out.
    broadcastButton->setEnabled(online && serverSupports);
    const qsizetype owners = musicState.value(QLatin1String("owners")).toArray().size();
    // A member with a track is expected in the owners list too, so a single entry may be just this
    // one. With a track, one owner leaves the button disabled and two enable it; without a track,
    // one is enough.
    requestButton->setEnabled(online && (available ? owners > 1 : owners > 0));
    revokeButton->setVisible(sending && !musicState.value(QLatin1String("controller")).toString().isEmpty());
}

void MusicController::showRequestMenu()
{
    if (!dialog)
        return;
    // On the heap: the nested loop of exec() may see the dialog, and with it the menu, deleted.
    QPointer<QMenu> menu = new QMenu(dialog);
    const QJsonArray owners = musicState.value(QLatin1String("owners")).toArray();
    for (const QJsonValue& entry : owners) {
        const QString owner = entry.toString();
        if (owner == nickname)
            continue;
        QAction* item = menu->addAction(owner);
        // The name is captured by value, since the loop variable is gone when the item is chosen.
        connect(item, &QAction::triggered, this, [this, owner] {
            sendControl({{QStringLiteral("type"), QStringLiteral("music_request")}, {QStringLiteral("owner"), owner}});
        });
    }
    menu->exec(requestButton->mapToGlobal(QPoint(0, requestButton->height())));
    // The pointer is null if the dialog took the menu with it, and deleting null does nothing. No
    // member is touched after exec() for the same reason.
    delete menu.data();
}

void MusicController::askForDecision(const QJsonObject& request)
{
    const QString id = request.value(QLatin1String("id")).toString();
    const QString text = tr("%1 просит управление вашим плеером в этом канале. Разрешить передачу музыки и переключение треков?")
                             .arg(request.value(QLatin1String("name")).toString());
    auto* box = new QMessageBox(QMessageBox::Question, tr("Управление музыкой"), text, QMessageBox::Yes | QMessageBox::No,
                                dialogParent);
    // The text contains another member's name, which must not be interpreted as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Every way of closing the box ends here, so the request gets an answer in each case. Anything
    // but Yes, including the timeout's reject(), sends accept = false.
    connect(box, &QMessageBox::finished, this, [this, id](int result) {
        sendControl({{QStringLiteral("type"), QStringLiteral("music_decide")},
                     {QStringLiteral("id"), id},
                     {QStringLiteral("accept"), result == QMessageBox::Yes}});
    });
    // A child of the box, so an early answer removes the timer along with it. After 60 seconds
    // without one the request is declined.
    auto* timeout = new QTimer(box);
    timeout->setObjectName(QStringLiteral("musicDecisionTimer"));
    timeout->setSingleShot(true);
    timeout->setTimerType(Qt::CoarseTimer);
    timeout->setInterval(DecisionTimeoutMs);
    connect(timeout, &QTimer::timeout, box, &QMessageBox::reject);
    timeout->start();
    box->setWindowModality(Qt::WindowModal);
    // open() returns at once, so messages and audio are still handled while the question is on
    // screen.
    box->open();
}
