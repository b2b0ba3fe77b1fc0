#pragma once
// What a screen reader is told while it lives: every message the window announces, in order.
// Offscreen there is no reader; the window's own announcer hands each message on here too. The
// focus a reader follows is the application's, read with QApplication::focusWidget().

#include "ui/common/Announce.h"

#include <QStringList>

namespace ostinel::ui::testing {

class ReaderLog {
public:
    ReaderLog() {
        setAnnouncementListener([this](const QString& text) { told << text; });
    }
    ~ReaderLog() { setAnnouncementListener({}); }
    ReaderLog(const ReaderLog&) = delete;
    ReaderLog& operator=(const ReaderLog&) = delete;

    QStringList told;  // the messages, in the order they were given

    int count(const QString& message) const { return static_cast<int>(told.count(message)); }
    QString all() const { return told.join(QStringLiteral(" | ")); }
};

}  // namespace ostinel::ui::testing
