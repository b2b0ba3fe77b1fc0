// The window's quit guard: nothing the musician made is lost to a close or a quit without a
// question. Unsaved taps and a running stem split are named in one question; changes that still
// cannot be saved are named in another, after one more try.

#include "library/Library.h"
#include "platform/Console.h"
#include "transcription/PatternStore.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/common/DialogService.h"
#include "ui/common/UnsavedFiles.h"
#include "ui/stems/StemActions.h"
#include "ui/window/ContentView.h"
#include "ui/window/SongImport.h"
#include "ui/window/SongLoading.h"

#include <QCloseEvent>
#include <QLocale>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace ostinel::ui {

QString ContentView::unsavedTranscriptionText() const {
    std::vector<TranscriptionEngine*> sessions = allSessions();
    // The shown session first: it is the one the musician has in mind.
    std::stable_partition(sessions.begin(), sessions.end(), [this](const TranscriptionEngine* s) { return s == current_; });
    QStringList sentences;
    bool several = false;
    for (const TranscriptionEngine* session : sessions) {
        if (!holdsUnsavedWork(session)) continue;
        QString song;
        if (const auto& id = session->songID()) {
            const QUuid songID = toQUuid(*id);
            for (const Song& entry : services_.library.songs()) {
                if (entry.id == songID) song = QStringLiteral("“%1”").arg(entry.title);
            }
        }
        const bool take = session->hasTakeInProgress();
        const bool passes = session->hasUnsavedWork();
        const std::optional<Uuid> savedIn = session->savedPatternID();
        const Pattern* pattern = savedIn ? services_.patternStore.pattern(*savedIn) : nullptr;
        const QString of = song.isEmpty() ? QStringLiteral("The transcription") : QStringLiteral("The transcription of ") + song;
        QString sentence;
        if (passes && pattern) {
            sentence = of + QStringLiteral(" has changes that are not saved in its pattern “%1”")
                                .arg(QString::fromStdString(pattern->name));
        } else if (passes) {
            sentence = of + QStringLiteral(" has never been saved as a pattern");
        }
        if (take) {
            const QString recording = song.isEmpty() ? QStringLiteral("a take is being recorded")
                                                     : QStringLiteral("a take is being recorded for ") + song;
            sentence = sentence.isEmpty() ? recording.left(1).toUpper() + recording.mid(1)
                                          : sentence + QStringLiteral(", and ") + recording;
        }
        // "they": several sessions, changes, or a take beside other work.
        several = several || !sentences.isEmpty() || (take && passes) || (passes && pattern);
        sentences << sentence + QLatin1Char('.');
    }
    return sentences.join(QLatin1Char(' ')) +
           (several ? QStringLiteral(" If you quit, they will be discarded.") : QStringLiteral(" If you quit, it will be discarded."));
}


bool ContentView::confirmQuit(std::function<void()> quitNow) {
    if (quitApproved_) return true;
    if (quitQuestionOpen_) return false;
    if (import_->isRunning() && !importQuitApproved_ && importGiven_ > importTaken_) {
        // Files still waiting would be dropped without a word: the musician decides.
        ConfirmRequest request;
        request.title = QStringLiteral("Stop adding and quit?");
        request.text = importQuitText();
        request.confirmLabel = QStringLiteral("Quit");
        request.cancelLabel = QStringLiteral("Cancel");
        request.destructive = true;  // Cancel is the default: the add goes on
        quitQuestionOpen_ = true;
        importQuitNow_ = quitNow;
        importQuitTicket_ = DialogService::instance().confirm(this, request, [guard = QPointer<ContentView>(this), quitNow](bool agreed) {
            if (!guard) return;
            guard->quitQuestionOpen_ = false;
            guard->importQuitTicket_ = 0;
            guard->importQuitNow_ = nullptr;
            if (!agreed) return;
            guard->importQuitApproved_ = true;
            if (guard->confirmQuit(quitNow) && quitNow) quitNow();
        });
        return false;
    }
    // An add that runs ends here: the songs read so far join the library and are saved below.
    endImportForQuit();
    flushPendingWrites();

    const bool taps = hasAnyUnsavedTranscription();
    const bool split = services_.stemJobs.isSplitting();
    if (!taps && !split) {
        if (services_.library.retrySave() && services_.patternStore.retrySave()) return true;
        askAboutUnsavedFiles(false, std::move(quitNow));
        return false;
    }

    ConfirmRequest request;
    if (taps && split) {
        request.title = QStringLiteral("Discard the running stem split and the unsaved transcription?");
        request.text = QStringLiteral("A stem split is running; if you quit, it stops without keeping its stems. ") +
                       unsavedTranscriptionText();
        request.confirmLabel = QStringLiteral("Quit");
    } else if (split) {
        // The same question the stem mixer asks, so a split alone reads the same from every path.
        request.title = QStringLiteral("A stem split is running. Quit and discard it?");
        request.text = QStringLiteral("The split stops, and none of its stems are kept.");
        request.confirmLabel = QStringLiteral("Quit");
    } else {
        request.title = QStringLiteral("Discard unsaved transcription?");
        request.text = unsavedTranscriptionText();
        request.confirmLabel = QStringLiteral("Discard");
    }
    request.cancelLabel = QStringLiteral("Cancel");
    request.destructive = true;  // Cancel is the default
    quitQuestionOpen_ = true;
    auto splitEnded = std::make_shared<QMetaObject::Connection>();
    const int ticket = DialogService::instance().confirm(
        this, request, [guard = QPointer<ContentView>(this), split, quitNow, splitEnded](bool agreed) {
            QObject::disconnect(*splitEnded);
            if (!guard) return;
            guard->quitQuestionOpen_ = false;
            if (!agreed) return;
            if (guard->services_.library.retrySave() && guard->services_.patternStore.retrySave()) {
                guard->approveQuit(split, quitNow);
            } else {
                guard->askAboutUnsavedFiles(split, quitNow);
            }
        });
    if (split) {
        // The split ended behind the question (its stems are kept): the question goes, and what
        // is true now is asked instead, or the quit goes ahead when nothing is left to lose.
        *splitEnded = connect(&services_.stemJobs, &StemJobs::splittingChanged, this,
                              [this, ticket, quitNow = std::move(quitNow), splitEnded](bool splitting) {
                                  if (splitting) return;
                                  QObject::disconnect(*splitEnded);
                                  DialogService::instance().withdraw(ticket);
                                  quitQuestionOpen_ = false;
                                  // Once the split's own completion is over.
                                  QTimer::singleShot(0, this, [this, quitNow] {
                                      if (confirmQuit(quitNow) && quitNow) quitNow();
                                  });
                              });
    }
    return false;
}

QString ContentView::importQuitText() const {
    const int waiting = importGiven_ - importTaken_;
    return (waiting == 1 ? QStringLiteral("1 song is not added yet.")
                         : QStringLiteral("%1 songs are not added yet.").arg(QLocale().toString(waiting))) +
           QStringLiteral(" The songs added so far are kept.");
}

void ContentView::updateImportQuitQuestion() {
    if (importQuitTicket_ == 0) return;
    if (import_->isRunning() && importGiven_ > importTaken_) {
        DialogService::instance().retell(importQuitTicket_, importQuitText());
        return;
    }
    // The add ended behind the question: nothing is waiting any more, so the question goes and
    // the quit asked for goes on with what is true now (as after a split that ends).
    DialogService::instance().withdraw(importQuitTicket_);
    importQuitTicket_ = 0;
    quitQuestionOpen_ = false;
    QTimer::singleShot(0, this, [this, quitNow = std::exchange(importQuitNow_, nullptr)] {
        if (confirmQuit(quitNow) && quitNow) quitNow();
    });
}

void ContentView::askAboutUnsavedFiles(bool discardSplit, std::function<void()> quitNow) {
    ConfirmRequest request;
    request.title = QStringLiteral("Quit without saving your changes?");
    request.text = unsavedFileLines(services_).join(QLatin1Char('\n')) +
                   QStringLiteral("\nThe changes are kept while the program runs; quitting now loses them.");
    request.confirmLabel = QStringLiteral("Quit Anyway");
    request.cancelLabel = QStringLiteral("Cancel");
    request.destructive = true;
    quitQuestionOpen_ = true;
    DialogService::instance().confirm(
        this, request,
        [guard = QPointer<ContentView>(this), discardSplit, quitNow = std::move(quitNow)](bool agreed) {
            if (!guard) return;
            guard->quitQuestionOpen_ = false;
            if (!agreed) return;
            consoleLine(QStringLiteral("Quit with changes that could not be saved."));
            guard->approveQuit(discardSplit, quitNow);
        });
}

void ContentView::approveQuit(bool discardSplit, const std::function<void()>& quitNow) {
    quitApproved_ = true;
    if (discardSplit) {
        discardSplitThenQuit(services_.stemJobs, quitNow);
    } else if (quitNow) {
        quitNow();
    }
}

bool ContentView::guardWindowClose(QObject* watched, QEvent* event) {
    QWidget* top = window();
    if (event->type() != QEvent::Close || watched != top || top == this) return false;
    if (confirmQuit([target = QPointer<QWidget>(top)] {
            if (target) target->close();
        })) {
        return false;
    }
    event->ignore();
    return true;
}

}  // namespace ostinel::ui
