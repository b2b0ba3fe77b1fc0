// The window's quit guard: nothing the musician made is lost to a close or a quit without a
// question. Unsaved taps and a running stem split are named in one question; changes that still
// cannot be saved are named in another, after one more try.

#include "platform/Console.h"
#include "ui/common/DialogService.h"
#include "ui/common/UnsavedFiles.h"
#include "ui/stems/StemActions.h"
#include "ui/window/ContentView.h"

#include <QCloseEvent>
#include <QPointer>
#include <QTimer>

namespace ostinel::ui {


bool ContentView::confirmQuit(std::function<void()> quitNow) {
    if (quitApproved_) return true;
    if (quitQuestionOpen_) return false;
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
        request.text = QStringLiteral(
            "A stem split is running, and a transcription has not been saved as a pattern. If you quit, the "
            "split stops without keeping its stems and the transcription is discarded.");
        request.confirmLabel = QStringLiteral("Quit");
    } else if (split) {
        // The same question the stem mixer asks, so a split alone reads the same from every path.
        request.title = QStringLiteral("A stem split is running. Quit and discard it?");
        request.text = QStringLiteral("The split stops, and none of its stems are kept.");
        request.confirmLabel = QStringLiteral("Quit");
    } else {
        request.title = QStringLiteral("Discard unsaved transcription?");
        request.text = QStringLiteral(
            "The current transcription has not been saved as a pattern. If you continue, it will be discarded.");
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
