// Datagrams from the server, fed through the protocol object's receive path (dispatcher and
// every handler) into a session that has members, a watched stream, a pending start of one's
// own stream and a heartbeat waiting for its answer. The input is split at 0x1E into a sequence
// of datagrams, with protocol ticks and video pacer steps between them, so that handlers see each
// other's effects. Once the input has approved one's own stream, a frame of four fragments is
// sent, so that repair requests find something to repair.
// "$P" and "$H" in a datagram stand for the request ids the session is waiting for (a start of
// the stream, a heartbeat), which are random and could not be guessed otherwise.

#include "session/udp_wrapper.h"
#include "tests/fuzz/fuzz_application.h"
#include "tests/support/udp_wrapper_test_access.h"

#include <QJsonDocument>
#include <QTimer>

#include <cstddef>
#include <cstdint>

namespace {

qint64 fakeNow = 1000000;

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void prepare(Udp_Wrapper& wrapper)
{
    // Nothing listens there: whatever the session sends is lost, as it should be.
    wrapper.SetServer(QHostAddress(QHostAddress::LocalHost), 9);
    wrapper.ConnectToServer(QStringLiteral("alice"));
    const QJsonObject bob{{"nickname", "bob"}, {"is_streaming", true}, {"port", 41000}, {"stream_id", "s-bob"}};
    const QJsonObject carol{{"nickname", "carol"}, {"profile_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
    wrapper.onDataReceived(compact({{"type", "connect_approve"},
                                    {"session", "s1"},
                                    {"heartbeat", true},
                                    {"video_feedback", true},
                                    {"video_repair", true},
                                    {"video_source_repair", true},
                                    {"users_list", QJsonArray{bob, carol}}}));
    wrapper.JoinStream(QStringLiteral("bob"));
    wrapper.SetUserMuted(QStringLiteral("carol"), true);
    wrapper.StartStream(30, 20, 800);
    fakeNow += 500;
    wrapper.streamTick();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Udp_Wrapper wrapper(nullptr, [] { return fakeNow; });
    UdpWrapperTestAccess::stopTick(wrapper);
    prepare(wrapper);

    const UdpWrapperState& state = UdpWrapperTestAccess::state(wrapper);
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    int index = 0;
    bool frameSent = false;
    for (QByteArray datagram : input.split('\x1e')) {
        datagram.replace("$P", state.pendingRequestId.toUtf8());
        datagram.replace("$H", state.heartbeatRequestId.toUtf8());
        wrapper.onDataReceived(datagram);
        if (state.streamReady && !frameSent) {
            for (quint16 i = 0; i < 4; ++i)
                wrapper.SendVideo(QByteArray(800, 'v'), 7, i, 4, 1, 0);
            frameSent = true;
        }
        fakeNow += 7;
        wrapper.drainVideoSendQueue();
        if (++index % 2 == 0) {
            fakeNow += 700;
            wrapper.streamTick();
        }
    }
    return 0;
}
