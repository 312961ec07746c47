#pragma once

#include "audio/audio_jitter.h"
#include "audio/audio_pcm_mixer.h"
#include "audio/audio_player_v2.h"
#include "audio/audio_receiver_hub.h"
#include "chat/chat_client.h"
#include "music/music_controller.h"
#include "music/music_page.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_music_relay.h"

#include <QDialog>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUdpSocket>

#include <limits>
#include <memory>
#include <vector>

// A "music_state" as the server sends it; an undefined owner leaves the key out.
inline QJsonObject musicStateMessage(const QJsonValue& owner, const QString& generation, const QJsonArray& owners = {},
                                     const QString& controller = {})
{
    QJsonObject m{{"type", "music_state"}, {"generation", generation}, {"owners", owners}, {"controller", controller}};
    if (!owner.isUndefined())
        m.insert("owner", owner);
    return m;
}

// The controller's private state, read and set by the tests.
struct MusicControllerTestAccess
{
    MusicController& c;

    bool& sending() { return c.sending; }
    bool& available() { return c.available; }
    QByteArray& ticket() { return c.ticket; }
    QByteArray& generation() { return c.generation; }
    quint16& relayPort() { return c.relayPort; }
    QHostAddress& relayAddress() { return c.relayAddress; }
    quint32& sequence() { return c.sequence; }
    QJsonObject& musicState() { return c.musicState; }
    QJsonObject& track() { return c.track; }
    QString& nickname() { return c.nickname; }
    QUdpSocket* socket() { return c.socket; }
    QTimer* keepaliveTimer() { return c.keepaliveTimer; }
    Audio_Receiver_Hub* hub() { return c.hub; }
    Audio_Player_V2* player() { return c.player; }
    OpusEncoder* encoder() { return c.encoder; }
    QDialog* dialog() { return c.dialog.data(); }
    MusicPage* view() { return c.view; }
    QPushButton* broadcastButton() { return c.broadcastButton; }
    QPushButton* requestButton() { return c.requestButton; }
    QPushButton* revokeButton() { return c.revokeButton; }
    QLabel* statusLabel() { return c.statusLabel; }
    void setEncoderFactory(std::function<OpusEncoder*(int*)> factory) { c.createEncoder = std::move(factory); }
    void keepaliveTick() { c.keepaliveTick(); }
    void trackChanged(const QJsonObject& t) { c.trackChanged(t); }
    void captureFailed(const QString& reason) { c.captureFailed(reason); }

    bool playing() { return c.hub->Mixer()->Is_Running(); }
    // Packets of the room's stream that reached the jitter buffer.
    quint32 received()
    {
        const Audio_Jitter* jitter = c.hub->Jitter_Of(QStringLiteral("music"));
        return jitter ? jitter->Received_Count() : 0;
    }
};

// A music page that records what it is asked.
class FakeMusicPage : public MusicPage
{
public:
    using MusicPage::MusicPage;

    void navigate(const QUrl& url) override { navigated << url; }
    void control(const QJsonObject& command) override { commands << command; }
    void setCapture(bool on) override { captures << on; }
    void setMuted(bool on) override { mutes << on; }

    bool capturing() const { return !captures.isEmpty() && captures.last(); }
    bool muted() const { return !mutes.isEmpty() && mutes.last(); }

    QList<QUrl> navigated;
    QList<QJsonObject> commands;
    QList<bool> captures;
    QList<bool> mutes;
};

// One member: a chat connection on a hand-driven clock (its 500 ms timer never fires) and the
// music controller on it, with the signals it emitted.
struct MusicMember
{
    QString nickname;
    std::unique_ptr<ChatClient> chat;
    std::unique_ptr<MusicController> music;
    int changed = 0;
    int preferencesChanged = 0;
    QStringList notices;

    MusicControllerTestAccess access() { return {*music}; }
    FakeMusicPage* page() { return static_cast<FakeMusicPage*>(access().view()); }
};

// A fake chat server with its music side and relay on 127.0.0.1, and members that join it.
struct MusicFixture
{
    qint64 now = 1000000;
    testsupport::FakeChatServer server;
    testsupport::FakeMusicRelay relay{server};
    std::vector<std::unique_ptr<MusicMember>> members;
    // Members made from now on tick their keepalives only when a test calls keepaliveTick():
    // their 1 s timer, still started by the transport, never fires (a slow run lasts longer).
    bool handDrivenKeepalives = false;

    bool start() { return server.start() && relay.start(); }

    // A member whose controller exists before its chat connection opens (as in the client).
    MusicMember* make(const QString& nickname)
    {
        auto m = std::make_unique<MusicMember>();
        m->nickname = nickname;
        m->chat = std::make_unique<ChatClient>(nullptr, [this] { return now; });
        m->chat->timer.setInterval(std::numeric_limits<int>::max());
        m->music = std::make_unique<MusicController>(m->chat.get(), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), nullptr);
        m->music->createView = [](const QString&, QWidget* parent) { return new FakeMusicPage(parent); };
        if (handDrivenKeepalives)
            m->access().keepaliveTimer()->setInterval(std::numeric_limits<int>::max());
        MusicMember* raw = m.get();
        QObject::connect(m->music.get(), &MusicController::changed, [raw] { ++raw->changed; });
        QObject::connect(m->music.get(), &MusicController::preferencesChanged, [raw] { ++raw->preferencesChanged; });
        QObject::connect(m->music.get(), &MusicController::notice, [raw](const QString& t) { raw->notices << t; });
        m->music->setContext(nickname, false, {});
        members.push_back(std::move(m));
        return raw;
    }

    // Opens the member's chat connection and waits until the music transport is up (or, when
    // the server does not answer "music_hello", until the connection is ready).
    bool connect(MusicMember* m)
    {
        server.nicknames.insert(QStringLiteral("s-") + m->nickname, m->nickname);
        m->chat->open(server.host(), server.port(), QStringLiteral("s-") + m->nickname);
        if (!relay.answerHello || !server.capabilities.musicV1)
            return testsupport::waitUntil([&] { return m->chat->ready; });
        return testsupport::waitUntil([&] {
            const int connection = connectionOf(m);
            return m->access().ticket().size() == 16 && relay.keepalivesFrom(connection) >= 1 &&
                   server.countOf(QStringLiteral("music_available"), connection) >= 1;
        });
    }

    MusicMember* join(const QString& nickname)
    {
        MusicMember* m = make(nickname);
        return connect(m) ? m : nullptr;
    }

    int connectionOf(MusicMember* m) const { return server.connectionByPeerPort(m->chat->socket.localPort()); }

    // Every control message of this type the member has sent so far, in order.
    QList<QJsonObject> sentBy(MusicMember* m, const QString& type) const
    {
        QList<QJsonObject> out;
        for (const auto& line : server.receivedOfType(type, connectionOf(m)))
            out << line.message;
        return out;
    }

    // A marker through the member's connection: once it is in, every earlier line is too.
    bool flush(MusicMember* m)
    {
        const int connection = connectionOf(m);
        const int before = server.countOf(QStringLiteral("music_track"), connection);
        m->music->sendControl({{"type", "music_track"}, {"track", QJsonObject{{"marker", true}}}});
        return testsupport::waitUntil([&] { return server.countOf(QStringLiteral("music_track"), connection) > before; });
    }

    // A member whose player is open and whom the server has made the room's broadcaster.
    MusicMember* joinBroadcasting(const QString& nickname)
    {
        MusicMember* m = join(nickname);
        if (!m)
            return nullptr;
        m->music->open();
        m->access().trackChanged({{"available", true}});
        m->music->sendControl({{"type", "music_start"}});
        return waitOwner(m, nickname) && m->access().sending() ? m : nullptr;
    }

    // Waits until the member has handled the room's state with this owner.
    bool waitOwner(MusicMember* m, const QString& owner)
    {
        return testsupport::waitUntil([&] {
            return m->access().musicState().value("owner").toString() == owner &&
                   m->access().musicState().contains("generation");
        });
    }
};
