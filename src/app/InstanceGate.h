#pragma once
// One program per data folder. Two copies on one library would each save their own state over
// the other's, so a second start does what desktop programs do: it hands the files it was given
// to the copy that runs (which adds them and comes to the front) and ends.
//
// The first copy holds a lock file in the data folder (a copy that crashed leaves a lock whose
// process is gone, which the next start takes over) and listens on a local socket whose name is
// made from the data folder and the user, in the user's private runtime folder. A later start
// that finds the lock held asks over that socket; when nothing answers in time, the copy that
// holds the lock is hung, and the later start must not run beside it.
//
// What comes over the socket is never trusted: only the same user may speak, the message is
// bounded, and only absolute paths of existing readable files are passed on.
//
// Main thread.

#include <QHash>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalSocket;

namespace ostinel::ui {

class InstanceGate : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        /// This copy runs: it holds the data folder and listens for later starts.
        Running,
        /// Another copy runs on the data folder and took the files.
        HandedOver,
        /// Another copy holds the data folder and did not answer (see `problem`).
        NotAnswering,
    };

    /// `dataFolder`: the folder whose files this copy writes. `runtimeFolder`: where the socket
    /// lives (none: $XDG_RUNTIME_DIR, or a private folder in the temporary folder).
    explicit InstanceGate(QString dataFolder, QString runtimeFolder = {}, QObject* parent = nullptr);
    ~InstanceGate() override;

    /// Takes the data folder, or hands `files` (absolute paths) to the copy that holds it, waiting
    /// at most `answerMilliseconds` for its answer.
    Outcome claim(const QStringList& files, int answerMilliseconds = 10000);
    /// Why the data folder was not taken, or why it runs without the guard, for the user.
    QString problem() const { return problem_; }

    /// The socket's full path for `dataFolder` in `runtimeFolder`, or in the user's own private
    /// folder in the temporary folder when that path would be too long for a socket; none when
    /// there is no private place for it.
    static QString serverPath(const QString& dataFolder, const QString& runtimeFolder);
    /// The paths given on a command line: relative ones made absolute against `workingFolder`,
    /// file URLs made local paths; options (starting with "-") and other URLs are left out.
    static QStringList filesFromArguments(const QStringList& arguments, const QString& workingFolder);

    /// The longest message a later start may send, and the most paths it may hand over.
    static constexpr qint64 largestMessage = 1 << 20;
    static constexpr int mostFiles = 1000;

signals:
    /// A later start on the same data folder handed over `files` (existing, readable, absolute;
    /// possibly none): add them and come to the front.
    void startedAgain(const QStringList& files);

private:
    void listen();
    void accept();
    void readFrom(QLocalSocket* socket);
    Outcome handOver(const QStringList& files, int answerMilliseconds);

    QString dataFolder_;
    QString runtimeFolder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    QHash<QLocalSocket*, QByteArray> pending_;
    QString problem_;
};

}  // namespace ostinel::ui
