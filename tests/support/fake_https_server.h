#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

class QSslSocket;

namespace testsupport {

// An HTTPS server on 127.0.0.1 with a self-signed certificate made for the run (the openssl
// tool), answering every request with one configurable response and recording what it got.
class FakeHttpsServer : public QTcpServer
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QHash<QByteArray, QByteArray> headers; // names in lower case
    };

    struct Response
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool hang = false; // read the request, never answer
    };

    FakeHttpsServer();
    ~FakeHttpsServer() override;

    // Empty when the certificate exists and the server listens, else what went wrong.
    QString problem() const { return m_problem; }
    QSslCertificate certificate() const { return m_certificate; }
    // Adds the certificate to this process's default TLS configuration, which every request
    // starts from.
    void trustInThisProcess() const;
    QUrl url(const QString& path) const;

    void setResponse(const Response& response) { m_response = response; }
    QList<Request> requests;

protected:
    void incomingConnection(qintptr handle) override;

private:
    void answer(QSslSocket* socket, QByteArray& buffer);

    QTemporaryDir m_dir;
    QString m_problem;
    QSslCertificate m_certificate;
    QSslKey m_key;
    Response m_response;
};

} // namespace testsupport
