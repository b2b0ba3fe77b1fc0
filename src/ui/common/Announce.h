#pragma once
// Messages the eye sees appear in the window (a refused value, a lost take, a notice, the end of
// a split) reach a screen reader too: each is announced once, when it appears, as a notification
// the reader speaks at once, whatever has the focus.
//
//     notice->setText(text);
//     announce(notice, text);

#include <QPointer>
#include <QString>
#include <QWidget>

class QAccessibleEvent;

#include <functional>

namespace ostinel::ui {

/// Tells a listening screen reader `text`, as a notification of the window that holds `from`.
/// Nothing happens for an empty text, and nothing is made while no reader listens.
void announce(QWidget* from, const QString& text);

/// Hears every message given to announce(), also while no reader listens (tests, which have no
/// reader offscreen). None: only a reader hears them.
void setAnnouncementListener(std::function<void(const QString& text)> listener);

/// The widget that carries the window's announcements (tests), or none yet.
QWidget* announcer(QWidget* window);

/// Keeps from a reader what it need not be told event by event: a name or description set again
/// to what it was, and (while a `QuietRebuild` holds) controls shown, hidden or made as part of
/// the window is rebuilt. Once, after QApplication; nothing else changes.
void installAccessibilityFilter();

/// True when the filter keeps `event` from a reader (see below). A name or description it lets
/// pass is remembered as told.
bool keptFromReader(QAccessibleEvent* event);

/// Runs `then` once the next focus change has been passed on to a reader (an object the reader
/// holds as focused is asked about then, so it may go only after).
void afterNextFocusTold(std::function<void()> then);

/// While one lives, controls under `root` shown, hidden or made as the window rebuilds it (a
/// song's load, a tool or a pattern opened) are not told one by one: a load showed some 130 of
/// them and a reader spoke the song's row and "… loaded" seconds late. A reader finds them as
/// they are when it asks, and hears what the rebuild announces; the window's own notifications,
/// the focus and everything outside `root` are told as ever. They may nest.
class QuietRebuild {
public:
    explicit QuietRebuild(QWidget* root);
    ~QuietRebuild();
    QuietRebuild(const QuietRebuild&) = delete;
    QuietRebuild& operator=(const QuietRebuild&) = delete;

private:
    QPointer<QWidget> root_;
};

}  // namespace ostinel::ui
