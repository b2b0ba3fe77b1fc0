#pragma once
// A small HTTPS server on 127.0.0.1 for the download tests: a certificate made at test time with
// the openssl command, a table of paths with their answers, and a log of what was asked.
// Runs on the test's main thread, inside the same event loop as the client under test.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace ostinel::testing {

struct TestCertificate {
    QSslCertificate certificate;
    QSslKey privateKey;
};

/// Makes a self-signed certificate for the address 127.0.0.1 in `folder` (openssl req -x509).
/// Returns none when the openssl command is missing or fails.
std::optional<TestCertificate> makeLoopbackCertificate(const QString& folder, const QString& name);

/// What the server answers for one path.
struct TestAnswer {
    int status = 200;
    QByteArray body;
    /// Send the headers (with the full length) and only half of the body, then close.
    bool dropMidway = false;
    /// Leave out Content-Length: the body ends when the connection closes.
    bool omitLength = false;
};

class HttpsTestServer : public QObject {
    Q_OBJECT
public:
    explicit HttpsTestServer(const TestCertificate& identity);

    /// Listens on 127.0.0.1 on a free port; false when that fails.
    bool start();
    quint16 port() const { return server_.serverPort(); }
    /// "https://127.0.0.1:<port>/build-assets/veskit"
    QUrl modelBaseURL() const;

    /// Answers GET `path` (e.g. "/build-assets/veskit/htdemucs/v1/htdemucs.safetensors").
    void setAnswer(const QString& path, TestAnswer answer) { answers_.insert(path, std::move(answer)); }
    /// Paths requested so far, in order.
    const QStringList& requestedPaths() const { return requested_; }

private:
    void serve(QSslSocket* socket);

    QSslServer server_;
    QHash<QString, TestAnswer> answers_;
    QStringList requested_;
};

}  // namespace ostinel::testing
