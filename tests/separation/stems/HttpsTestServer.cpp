#include "HttpsTestServer.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>

namespace ostinel::testing {

std::optional<TestCertificate> makeLoopbackCertificate(const QString& folder, const QString& name) {
    const QString keyPath = folder + "/" + name + "-key.pem";
    const QString certPath = folder + "/" + name + "-cert.pem";
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", keyPath, "-out", certPath, "-days", "2", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    // This fails when openssl cannot be started (for example, when it is not installed), takes
    // longer than 30 s, crashes or exits non-zero; each of these gives none.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        return std::nullopt;
    }
    QFile keyFile(keyPath);
    QFile certFile(certPath);
    if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly)) return std::nullopt;
    // The key is read as an EC key in PEM form, to match the "-newkey ec" request above.
    TestCertificate result{QSslCertificate(certFile.readAll(), QSsl::Pem),
                           QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem)};
    // A file that opens but does not parse gives a null certificate or key, which is rejected here
    // rather than handed to the server.
    if (result.certificate.isNull() || result.privateKey.isNull()) return std::nullopt;
    return result;
}

HttpsTestServer::HttpsTestServer(const TestCertificate& identity) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(identity.certificate);
    config.setPrivateKey(identity.privateKey);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);  // the server does not ask for client certificates
    server_.setSslConfiguration(config);
    // The loop drains every pending connection, because one signal can stand for several; anything
    // that is not an SSL socket is skipped.
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (server_.hasPendingConnections()) {
            auto* socket = qobject_cast<QSslSocket*>(server_.nextPendingConnection());
            if (socket != nullptr) serve(socket);
        }
    });
}

// Port 0 lets the system pick a free port, which port() then reports.
bool HttpsTestServer::start() { return server_.listen(QHostAddress::LocalHost, 0); }

QUrl HttpsTestServer::modelBaseURL() const {
    return QUrl(QString("https://127.0.0.1:%1/build-assets/veskit").arg(port()));
}

void HttpsTestServer::serve(QSslSocket* socket) {
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // Data can arrive in pieces, so the bytes are gathered in a buffer that lives with this
    // connection until the blank line ending the headers appears; any request body is not read.
    connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0) return;
        // A request line such as "GET /a/b HTTP/1.1" splits on spaces into three parts, and the
        // second part is the path.
        const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
        buffer->clear();
        const QString path = requestLine.size() >= 2 ? QString::fromLatin1(requestLine[1]) : QString();
        requested_.append(path);

        // A path with no stored answer gets 404 with the body "not found".
        const TestAnswer answer = answers_.value(path, TestAnswer{404, "not found"});
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Test\r\n" +
                          "Content-Type: application/octet-stream\r\n";
        if (!answer.omitLength) head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head);
        // With dropMidway, a 3000-byte body announces Content-Length 3000 but sends only 1500
        // bytes before the close.
        socket->write(answer.dropMidway ? answer.body.left(answer.body.size() / 2) : answer.body);
        socket->disconnectFromHost();
    });
}

}  // namespace ostinel::testing
