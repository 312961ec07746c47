// The tests' stand-in server as a program of its own, for trying clients against it by hand:
//     stand_in_server [address [port]]        (127.0.0.1 and 12345 when left out)
// Voice on UDP and chat on TCP at that port, the music relay on a port of its own. It approves
// every connection, keeps the rooms, profiles and chat in memory, relays voice, stream audio,
// video and music, and runs until SIGINT or SIGTERM. It is test support, not a server to deploy.

#include "tests/support/stand_in_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop: the handler only writes a byte, the loop reads it.
bool quitOnSignals(QCoreApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return false;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList args = app.arguments().mid(1);
    if (args.size() > 2 || args.contains(QStringLiteral("-h")) || args.contains(QStringLiteral("--help"))) {
        err << "usage: stand_in_server [address [port]]   (default 127.0.0.1 12345)\n";
        return 2;
    }
    QHostAddress address(QHostAddress::LocalHost);
    if (!args.isEmpty() && !address.setAddress(args.at(0))) {
        err << "not an address: " << args.at(0) << '\n';
        return 2;
    }
    quint16 port = 12345;
    if (args.size() == 2) {
        bool ok = false;
        const uint value = args.at(1).toUInt(&ok);
        if (!ok || value > 65535) {
            err << "not a port: " << args.at(1) << '\n';
            return 2;
        }
        port = quint16(value);
    }

    testsupport::StandInServer server;
    server.setKeepRecords(false);
    // People read the times of their messages: the server's clock is the real one.
    server.chat.clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    if (!server.start(port, address)) {
        err << "cannot bind " << address.toString() << ':' << port << " (UDP and TCP)\n";
        return 1;
    }
    if (!quitOnSignals(app)) {
        err << "cannot watch for signals\n";
        return 1;
    }
    QObject::connect(&server.udp, &testsupport::FakeUdpServer::datagramReceived, &app,
                     [&out](const testsupport::FakeUdpServer::Received& d) {
                         static const QSet<QString> shown = {"connect", "disconnect", "start_stream", "stop_stream",
                                                             "join_stream", "leave_stream"};
                         if (!shown.contains(d.type))
                             return;
                         out << d.type << ' ' << d.message.value(QLatin1String("nickname")).toString() << " from "
                             << d.fromAddress.toString() << ':' << d.fromPort << Qt::endl;
                     });
    out << "listening on " << server.address().toString() << ':' << server.port() << Qt::endl;
    out << "voice on UDP and chat on TCP at that port, music relay on UDP " << server.music.port() << Qt::endl;
    const int status = app.exec();
    out << "stopped" << Qt::endl;
    return status;
}
