/*
 * Makes a throwaway key and self-signed certificate with the openssl tool, listens on a loopback
 * port and plays one prepared HTTP answer per connection. The constructor stops at the first
 * failure and leaves its reason in m_problem. Each accepted handle becomes a QSslSocket whose
 * bytes are gathered up to the blank line that ends the head; answer() then records the request
 * and writes the current m_response, so a response has to be set before the request it is meant
 * for arrives.
 */
#include "tests/support/fake_https_server.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>

namespace testsupport {

FakeHttpsServer::FakeHttpsServer()
{
    if (!QSslSocket::supportsSsl()) {
        m_problem = QStringLiteral("no TLS backend");
        return;
    }
    const QString keyPath = m_dir.filePath(QStringLiteral("key.pem"));
    const QString certificatePath = m_dir.filePath(QStringLiteral("certificate.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyPath, "-out", certificatePath});
    // The fixed prefix keeps m_problem non-empty even when the tool could not be started and wrote
    // nothing.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        m_problem = QStringLiteral("openssl: ") + QString::fromLocal8Bit(openssl.readAllStandardError());
        return;
    }
    QFile keyFile(keyPath);
    QFile certificateFile(certificatePath);
    if (!keyFile.open(QIODevice::ReadOnly) || !certificateFile.open(QIODevice::ReadOnly)) {
        m_problem = QStringLiteral("certificate files missing");
        return;
    }
    // The algorithm has to match the "ec" key requested above, or the key reads as null.
    m_key = QSslKey(keyFile.readAll(), QSsl::Ec);
    m_certificate = QSslCertificate(certificateFile.readAll());
    if (m_key.isNull() || m_certificate.isNull())
        m_problem = QStringLiteral("certificate files unreadable");
    else if (!listen(QHostAddress::LocalHost))
        m_problem = errorString();
}

FakeHttpsServer::~FakeHttpsServer() = default;

void FakeHttpsServer::trustInThisProcess() const
{
    // Works on a copy, so nothing changes until it is set back; connections set up earlier keep
    // their old configuration.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(m_certificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

QUrl FakeHttpsServer::url(const QString& path) const
{
    // The path goes in last, so an escape in it such as %20 is not taken for a place marker. It
    // needs its own leading slash.
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(serverPort()).arg(path));
}

void FakeHttpsServer::incomingConnection(qintptr handle)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        // A request head is small; anything longer is no client of ours.
        if (buffer->size() > 65536)
            socket->abort();
        else if (buffer->contains("\r\n\r\n"))
            answer(socket, *buffer);
    });
    // The server is the socket's parent, so without this closed connections would pile up until
    // the server goes.
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    socket->startServerEncryption();
}

void FakeHttpsServer::answer(QSslSocket* socket, QByteArray& buffer)
{
    // Splitting at '\n' leaves a '\r' on each line, which the trimming below removes. "GET /a?b=1
    // HTTP/1.1" gives method "GET" and target "/a?b=1".
    const QList<QByteArray> lines = buffer.left(buffer.indexOf("\r\n\r\n")).split('\n');
    buffer.clear();
    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    requests.append(request);
    if (m_response.hang)
        return;

    QByteArray reply = "HTTP/1.1 " + QByteArray::number(m_response.status) + " Answer\r\n";
    for (const auto& header : m_response.headers)
        reply += header.first + ": " + header.second + "\r\n";
    reply += "Content-Length: " + QByteArray::number(m_response.body.size()) + "\r\nConnection: close\r\n\r\n" + m_response.body;
    socket->write(reply);
    // Closes only after the buffered reply has been written.
    socket->disconnectFromHost();
}

} // namespace testsupport
