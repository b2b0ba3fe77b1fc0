#pragma once
// One program per data folder. Two copies on one library would each save their own state over
// the other's, so a second start does what desktop programs do: it hands the files it was given
// to the copy that runs (which adds them and comes to the front) and ends.
//
// The claim is a socket in the kernel's abstract namespace whose name follows from the user and
// the data folder alone: binding it is atomic (of any number of starts exactly one gets it), it
// needs no file (a read-only data folder guards as well as any), it does not depend on the
// runtime folder a launcher gives, and the kernel frees it when its process dies, however it
// dies. A later start that cannot bind the name asks the copy behind it; a copy that accepts
// the question and gives no answer in time is hung, and the later start must not run beside it.
//
// The copy that holds the name also holds an advisory lock on a file in the data folder, where
// it can: that is how a copy on another machine (a shared home folder) or of another user on the
// same folder is noticed. A lock file only counts while its lock is held; what a dead copy left,
// or a file naming a process that does not hold it, is stale.
//
// What comes over the socket is never trusted: only the same user may speak, the message is
// bounded, and only absolute paths of existing readable files are passed on.
//
// Main thread.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalSocket;
class QSocketNotifier;

namespace ostinel::ui {

class InstanceGate : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        /// This copy runs: it holds the data folder and listens for later starts.
        Running,
        /// Another copy runs on the data folder and took the files.
        HandedOver,
        /// Another copy holds the data folder and did not take the files (see `problem`).
        Refused,
    };

    /// `dataFolder`: the folder whose files this copy writes.
    explicit InstanceGate(QString dataFolder, QObject* parent = nullptr);
    ~InstanceGate() override;

    /// Takes the data folder, or hands `files` (absolute paths) to the copy that holds it, waiting
    /// at most `answerMilliseconds` for its answer.
    Outcome claim(const QStringList& files, int answerMilliseconds = 10000);
    /// Why the data folder was not taken, or why it runs without the guard, for the user.
    QString problem() const { return problem_; }

    /// The abstract socket name (without its leading NUL) of the copy that holds `dataFolder`:
    /// the same for every way of naming the folder and in every environment of this user.
    static QByteArray rendezvousName(const QString& dataFolder);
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
    enum class Asked { Answered, Gone, Silent, Stranger };
    enum class FileLock { Held, Unusable, HeldElsewhere };

    FileLock lockFile();
    Asked ask(const QByteArray& message, const QDeadlineTimer& deadline);
    void accept();
    void readFrom(QLocalSocket* socket);

    QString dataFolder_;
    QByteArray name_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QHash<QLocalSocket*, QByteArray> pending_;
    qint64 peerPid_ = 0;
    QString problem_;
};

}  // namespace ostinel::ui
