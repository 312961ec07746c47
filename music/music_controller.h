#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <opus/opus_types.h>

#include <array>
#include <functional>

class Audio_Player_V2;
class Audio_Receiver_Hub;
class Audio_Resampler;
class ChatClient;
class MusicPage;
class QDialog;
class QLabel;
class QPushButton;
class QTimer;
class QUdpSocket;
class QWidget;
struct OpusEncoder;

// The room's music: one member broadcasts the music page's sound, every member plays it. The
// chat server decides who broadcasts and who may control; this side asks with music control
// messages over the chat connection and follows what the server announces. The broadcaster's
// frames go Opus-encoded to the music relay at the chat server's address over UDP; every client,
// the broadcaster included, plays the room's stream through a receive hub of its own.
//
// One instance per process, on the GUI thread; the web interface creates it, hands it the page's
// "music" actions and republishes its state on `changed`.
class MusicController : public QObject
{
    Q_OBJECT

public:
    static constexpr int PcmFrameBytes = 3840;
    static constexpr int FrameSamples = 960;
    static constexpr int KeepaliveMs = 1000;
    static constexpr int MaxDatagramsPerRead = 128;
    static constexpr int DecisionTimeoutMs = 60000;
    static constexpr int DefaultVolume = 65;

    MusicController(ChatClient* chatClient, QString const& profileId, QWidget* parent);
    ~MusicController() override;

    void receive(const QJsonObject& message);
    void sendControl(QJsonObject message);
    void action(const QJsonObject& action);
    QJsonObject state() const;
    QJsonObject preferences() const;
    void restorePreferences(const QJsonObject& preferences);
    void setContext(const QString& nickname, bool deafened, const QByteArray& outputDeviceId);
    void updateGain();
    void stop();
    void open();
    void updateDialog();
    void sendPcm(const QByteArray& pcm);

    // The player dialog's first size on a screen with this much available room.
    static QSize dialogSize(const QSize& available);

    // Makes the page view of the player dialog (profile UUID, parent); by default the music
    // service's page. Set before the first open.
    std::function<MusicPage*(const QString& profileId, QWidget* parent)> createView;

signals:
    void changed();
    void preferencesChanged();
    void notice(QString text);

private:
    friend struct MusicControllerTestAccess;

    void readyChanged(bool ready);
    void openTransport(const QJsonObject& message);
    void applyState(const QJsonObject& message);
    void setSending(bool on);
    void captureFailed(const QString& reason);
    void trackChanged(const QJsonObject& changedTrack);
    void askForDecision(const QJsonObject& request);
    void showRequestMenu();
    void readDatagrams();
    void keepaliveTick();
    void sendKeepalive();
    void stopPlayback();
    bool connected() const;
    bool supported() const;
    QString generationText() const;

    ChatClient* chatClient = nullptr;
    QWidget* dialogParent = nullptr;
    QString profileId;
    QString nickname;
    QPointer<QDialog> dialog;
    MusicPage* view = nullptr;
    QPushButton* broadcastButton = nullptr;
    QPushButton* requestButton = nullptr;
    QPushButton* revokeButton = nullptr;
    QLabel* statusLabel = nullptr;
    QJsonObject musicState;
    QJsonObject track;
    QUdpSocket* socket = nullptr;
    QTimer* keepaliveTimer = nullptr;
    QByteArray ticket;
    QByteArray generation;
    QHostAddress relayAddress;
    quint16 relayPort = 0;
    quint32 sequence = 0;
    QByteArray outputDeviceId;
    bool sending = false;
    bool available = false;
    QString pageFailure; // the player page's last failure, until it has a track again
    bool deafened = false;
    bool muted = false;
    int volume = DefaultVolume;
    OpusEncoder* encoder = nullptr;
    Audio_Receiver_Hub* hub = nullptr;
    Audio_Player_V2* player = nullptr;
    Audio_Resampler* resampler = nullptr;

    // Tests make the encoder fail.
    std::function<OpusEncoder*(int* error)> createEncoder;
    // Reused by every read and every encoded frame, so the 20 ms path does not allocate for them.
    QByteArray readBuffer;
    std::array<opus_int16, PcmFrameBytes / 2> samples{};
    std::array<unsigned char, 1000> packet{};
};
