// Receive cost of the datagram protocol: parse and dispatch of realistic "voice", "video_data"
// and "check_alive_ack" datagrams, next to the bare JSON parse of the same bytes, and the
// transport's own read of them from its socket.

#include "bench/bench_main.h"
#include "session/message_dispatcher.h"
#include "session/udp_transport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUdpSocket>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(size);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// One 20 ms Opus voice packet of about 32 kbit/s, as the server relays it.
QByteArray voiceDatagram()
{
    return compact({{"type", "voice"},
                    {"nickname", "listener_07"},
                    {"sequence", 1234567},
                    {"timestamp", 1717171717171.0},
                    {"audio", QString::fromLatin1(randomBytes(80).toBase64())}});
}

// One 800-byte fragment of a stream, relayed from a streamer's port.
QByteArray videoDatagram()
{
    return compact({{"type", "video_data"},
                    {"nickname", "streamer_01"},
                    {"session", "3f1d2c4b-9a8e-4f60-b1d2-8c7e6a5f4b3c"},
                    {"stream_id", "7b2e4d6f-1a3c-4e5f-9b8d-2c4e6a8b0d1f"},
                    {"frameId", 48213},
                    {"fragmentIndex", 7},
                    {"totalFragments", 19},
                    {"isKeyFragment", false},
                    {"timestamp", 98765432},
                    {"video", QString::fromLatin1(randomBytes(800).toBase64())},
                    {"stream_revision", "3"}});
}

// A heartbeat answer with the users list of a room of six.
QByteArray ackDatagram()
{
    QJsonArray users;
    for (int i = 0; i < 6; ++i)
        users.append(QJsonObject{{"nickname", QStringLiteral("member_%1").arg(i)},
                                 {"profile_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                 {"display_name", QStringLiteral("Участник %1").arg(i)},
                                 {"mic_muted", i % 2 == 0},
                                 {"deafened", false},
                                 {"is_streaming", i == 1},
                                 {"port", i == 1 ? 40123 : 0},
                                 {"stream_id", i == 1 ? "7b2e4d6f-1a3c-4e5f-9b8d-2c4e6a8b0d1f" : ""}});
    return compact({{"type", "check_alive_ack"}, {"request_id", "c56a4180-65aa-42ec-a945-5fd21dec0538"}, {"users_list", users}});
}

QByteArray datagramOf(int kind)
{
    switch (kind) {
    case 0: return voiceDatagram();
    case 1: return videoDatagram();
    default: return ackDatagram();
    }
}

const char* nameOf(int kind)
{
    return kind == 0 ? "voice" : kind == 1 ? "video_data" : "check_alive_ack";
}

void label(benchmark::State& state, const QByteArray& datagram)
{
    state.SetLabel(std::string(nameOf(int(state.range(0)))) + ", " + std::to_string(datagram.size()) + " bytes");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * datagram.size());
}

void registerProtocolTypes(Message_Dispatcher& dispatcher, qint64& seen)
{
    for (const char* type : {"video_source_nack", "stream_metadata", "audio_state", "stream_audio", "video_feedback",
                             "check_alive_ack", "connect_approve", "connect_refused", "user_connected",
                             "user_disconnected", "voice", "video_data", "start_stream_approve", "stop_stream_approve",
                             "started_stream", "stopped_stream", "check_alive"})
        dispatcher.RegisterHandler(QLatin1String(type), [&seen](const QJsonObject& message) { seen += message.size(); });
}

void BM_BareParse(benchmark::State& state)
{
    const QByteArray datagram = datagramOf(int(state.range(0)));
    for (auto _ : state) {
        QJsonDocument document = QJsonDocument::fromJson(datagram);
        benchmark::DoNotOptimize(document);
    }
    label(state, datagram);
}

// The dispatcher with the protocol's full table of types and handlers that only look at the
// object, so the figure is the dispatcher's own cost on top of the parse.
void BM_ParseAndDispatch(benchmark::State& state)
{
    const QByteArray datagram = datagramOf(int(state.range(0)));
    Message_Dispatcher dispatcher;
    qint64 seen = 0;
    registerProtocolTypes(dispatcher, seen);
    for (auto _ : state)
        dispatcher.Process(datagram);
    benchmark::DoNotOptimize(seen);
    if (seen != qint64(state.iterations()) * QJsonDocument::fromJson(datagram).object().size())
        state.SkipWithError("handler not called for every datagram");
    label(state, datagram);
}

// The two side by side in one loop, so that both see the same machine: the time of each and
// the dispatcher's factor over the bare parse.
void BM_DispatchOverBareParse(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const QByteArray datagram = datagramOf(int(state.range(0)));
    Message_Dispatcher dispatcher;
    qint64 seen = 0;
    registerProtocolTypes(dispatcher, seen);
    Clock::duration bare{}, dispatched{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        QJsonDocument document = QJsonDocument::fromJson(datagram);
        benchmark::DoNotOptimize(document);
        document = QJsonDocument();
        const auto t1 = Clock::now();
        dispatcher.Process(datagram);
        const auto t2 = Clock::now();
        bare += t1 - t0;
        dispatched += t2 - t1;
    }
    benchmark::DoNotOptimize(seen);
    const double n = double(state.iterations());
    state.counters["bare_ns"] = std::chrono::duration<double, std::nano>(bare).count() / n;
    state.counters["dispatch_ns"] = std::chrono::duration<double, std::nano>(dispatched).count() / n;
    state.counters["factor"] = double(dispatched.count()) / double(bare.count());
    state.SetLabel(nameOf(int(state.range(0))));
}

// Equal shares of the three kinds, one after the other.
void BM_ParseAndDispatchMix(benchmark::State& state)
{
    const QByteArray datagrams[] = {datagramOf(0), datagramOf(1), datagramOf(2)};
    Message_Dispatcher dispatcher;
    qint64 seen = 0;
    registerProtocolTypes(dispatcher, seen);
    int next = 0;
    for (auto _ : state) {
        dispatcher.Process(datagrams[next]);
        next = next == 2 ? 0 : next + 1;
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("voice + video_data + check_alive_ack");
}

// The socket side: a burst from the peer waits in the transport's socket, and one read call
// takes it in (the source check and the copy into an array of its own, up to the signal).
// Only the read is timed; the peer's sends are not.
void BM_TransportReceive(benchmark::State& state)
{
    constexpr int Burst = 64;
    const QByteArray datagram = datagramOf(int(state.range(0)));
    const QHostAddress loopback(QHostAddress::LocalHost);
    QUdpSocket peer;
    Udp_Transport transport;
    if (!peer.bind(loopback, 0) || !transport.Bind(0)) {
        state.SkipWithError("cannot bind on loopback");
        return;
    }
    transport.SetPeer(loopback, peer.localPort());
    const quint16 port = transport.localPort();
    qint64 received = 0;
    QObject::connect(&transport, &Udp_Transport::DataReceived, [&received](const QByteArray&) { ++received; });
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < Burst; ++i)
            peer.writeDatagram(datagram, loopback, port);
        state.ResumeTiming();
        transport.onReadyRead();
    }
    if (received != qint64(state.iterations()) * Burst)
        state.SkipWithError("datagrams lost on loopback");
    state.SetLabel(std::string(nameOf(int(state.range(0)))) + ", " + std::to_string(datagram.size()) + " bytes");
    state.SetItemsProcessed(state.iterations() * Burst);
}

} // namespace

BENCHMARK(BM_BareParse)->DenseRange(0, 2);
BENCHMARK(BM_ParseAndDispatch)->DenseRange(0, 2);
BENCHMARK(BM_DispatchOverBareParse)->DenseRange(0, 2);
BENCHMARK(BM_ParseAndDispatchMix);
BENCHMARK(BM_TransportReceive)->DenseRange(0, 1);

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
