#pragma once
// One program per data folder. Two copies on one library would each save their own state over
// the other's, so a second start does what desktop programs do: it hands the files it was given
// to the copy that runs (which adds them and comes to the front) and ends.
//
// Which copy runs is decided by locks, never by a name another user can take. On this machine
// the claim is an advisory lock on a file in a folder of this user's own, named from the data
// folder: taking it is atomic (of any number of starts exactly one gets it), it needs nothing of
// the data folder (a read-only disk guards as well as any), and the kernel frees it when its
// process dies, however it dies. The folder is the first of "/tmp/ostinel-<uid>",
// "$HOME/.cache/ostinel-run", "$XDG_RUNTIME_DIR/ostinel" and "instance-run" in the data folder
// that is this user's alone (mode 0700, owned by this user, holding nothing of another user's:
// what another user left while it was open to all is removed before anything in it is used).
// Since that need not be the same folder for every start (another user took the name in /tmp and
// gave it up again), a start looks for a held claim in every one of them, and the data folder's
// lock names the socket its holder listens on. The copy that holds the claim listens on a socket
// file beside it; a later start that finds the claim held asks that copy. A copy that accepts
// the question and gives no answer is stopped or hung: the later start says within a second that
// it waits, can be told to stop waiting, and does not run beside it.
//
// The copy that holds the claim also holds an advisory lock on "instance.lock" in the data
// folder, where it can (mode 0600: no other user can open it to hold it): that is how a copy on
// another machine (a shared home folder) is noticed. A lock file only counts while its lock is
// held; what a dead copy left, or a file naming a process that does not hold it, is stale.
//
// A cleaner of /tmp may take the claim folder, or only the socket, from under a copy that runs
// for weeks. The copy that runs watches its place (and looks again every few seconds, should
// the watch miss it) and takes it again as a start would: the folder made anew with the same
// checks, the claim locked, the socket listened on and named in the data folder's lock. A start
// that meanwhile finds the data folder held and no one listening waits for it to come back.
//
// What comes over the socket is never trusted: only the same user may speak (and a start speaks
// only to a socket file and a peer of its own user), the message is
// bounded, and only absolute paths of existing readable files are passed on. A refused start
// names the files it was given, which it did not open.
//
// Main thread.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QFileSystemWatcher;
class QLocalSocket;
class QSocketNotifier;
class QTimer;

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

    /// Called while a start waits for the running copy's answer, first after `waitNoticeMilliseconds`
    /// and then about every 50 ms; false stops the waiting (the start is refused). A copy that
    /// runs answers in a few milliseconds; with the program's own start-up (about 0.6 s before it
    /// claims) the musician sees the wait within a second of starting it.
    using StillWaiting = std::function<bool()>;
    static constexpr int waitNoticeMilliseconds = 250;

    /// Takes the data folder, or hands `files` (absolute paths) to the copy that holds it, waiting
    /// at most `answerMilliseconds` for its answer.
    Outcome claim(const QStringList& files, int answerMilliseconds = 10000, StillWaiting stillWaiting = {});
    /// Why the data folder was not taken, or why it runs without the guard, for the user.
    QString problem() const { return problem_; }

    /// The name of the claim of `dataFolder` (its lock and socket files are this name with
    /// ".lock" and ".socket"): the same for every way of naming the folder and in every
    /// environment of this user.
    static QByteArray rendezvousName(const QString& dataFolder);
    /// The socket file on which the copy that holds `dataFolder` listens (where it would, when
    /// none does), in this user's own folder; empty when there is no such folder.
    static QString rendezvousPath(const QString& dataFolder);
    /// The folders in which a copy on `dataFolder` may hold its claim, in the order a start tries
    /// them: "/tmp/ostinel-<uid>", "$HOME/.cache/ostinel-run", "$XDG_RUNTIME_DIR/ostinel" and
    /// `dataFolderPlace` in the data folder.
    static QStringList claimPlaces(const QString& dataFolder);
    /// The first of them that is a folder of this user's own (made when missing, cleared of
    /// anything of another user's); empty (and `why` says why) when none can be made or trusted.
    static QString privateFolder(const QString& dataFolder, QString* why = nullptr);
    static constexpr const char* dataFolderPlace = "instance-run";
    /// The paths given on a command line: relative ones made absolute against `workingFolder`,
    /// file URLs made local paths; options (starting with "-") and other URLs are left out.
    static QStringList filesFromArguments(const QStringList& arguments, const QString& workingFolder);

    /// The longest message a later start may send, and the most paths one message may hold (a
    /// start with more sends several).
    static constexpr qint64 largestMessage = 1 << 20;
    static constexpr int mostFiles = 1000;
    /// How often a copy that runs looks whether its claim, socket and lock are still in place,
    /// besides the watch on its claim folder.
    static constexpr int placeCheckMilliseconds = 3000;

signals:
    /// A later start on the same data folder handed over `files` (existing, readable, absolute;
    /// possibly none): add them and come to the front.
    void startedAgain(const QStringList& files);
    /// This copy said later starts could not reach it, and now they can: it found a place.
    void reachable();

private:
    enum class Asked { Answered, Gone, Silent, Stopped };
    enum class FileLock { Held, Unusable, HeldElsewhere };

    FileLock lockFile();
    FileLock lockClaim(const QString& path);
    bool listenOn(const QString& path);
    bool waitFor(int fd, short events, const QDeadlineTimer& deadline);
    /// False once the one who waits has stopped waiting.
    bool keepWaiting();
    Asked ask(const QString& socketPath, const QByteArray& message, const QDeadlineTimer& deadline);
    void releaseClaim();
    void accept();
    void readFrom(QLocalSocket* socket);
    /// Once this copy runs: watches where it listens, and takes its place again when it went.
    void keepPlace();
    void checkPlace();
    /// For a copy that found no place when it started: claims and listens where there is room now.
    void takeFirstPlace();
    /// The socket file this copy bound, its claim file and its lock file are still the ones
    /// their names lead to.
    bool socketInPlace() const;
    bool claimInPlace() const;
    bool lockInPlace() const;
    /// Writes who holds the data folder's lock, and where it listens, into the lock file.
    void recordHolder();

    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* placeCheck_ = nullptr;
    QTimer* retake_ = nullptr;
    int quickRetakes_ = 0;
    /// The socket file as bound (device and inode): removed only while it is still this one.
    quint64 socketDevice_ = 0;
    quint64 socketInode_ = 0;

    QString dataFolder_;
    QByteArray name_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    int claimFd_ = -1;
    QString claimPath_;
    QString socketPath_;
    /// Where the copy that holds the data folder's lock says it listens.
    QString recordedSocket_;
    StillWaiting stillWaiting_;
    QDeadlineTimer waitNotice_;
    bool stoppedWaiting_ = false;
    QSocketNotifier* notifier_ = nullptr;
    QHash<QLocalSocket*, QByteArray> pending_;
    qint64 peerPid_ = 0;
    QString problem_;
};

}  // namespace ostinel::ui
