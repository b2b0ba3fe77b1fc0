#pragma once
// The "Tags in song" section, shown while the session edits a saved pattern: a button that tags
// the current song position, and one row per tag with its time (and label), which a click turns
// into a label field, and a remove button.
//
// The label field commits with Return; Escape and leaving the field cancel the edit. A song time
// that is not a finite, non-negative number is never turned into a tag.

#include "transcription/Pattern.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QTimer;
class QVBoxLayout;

namespace ostinel::ui::transcription {

class ThemedLabel;

/// "⚑ Tag at 1:05.43": reads the song time whenever it is drawn.
class TagAtTimeButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TagAtTimeButton(QWidget* parent = nullptr);
    void setSongTime(std::function<double()> songTime);
    QString labelText() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<double()> songTime_;
};

class TagSection : public QWidget {
    Q_OBJECT
public:
    explicit TagSection(QWidget* parent = nullptr);

    void setSongTime(std::function<double()> songTime);
    void setTags(const std::vector<PatternTag>& tags);
    const std::vector<PatternTag>& tags() const { return tags_; }

    /// Tags the current song time; false (and nothing emitted) when that time is not usable.
    bool addTagAtSongTime();
    /// Opens the label field on the tag (another open field is dropped).
    void beginRename(const Uuid& tagID);
    /// Commits the open label field with its current text.
    void commitRename();
    /// Closes the open label field without renaming.
    void cancelRename();
    const std::optional<Uuid>& renamingTagID() const { return renamingTagID_; }
    QLineEdit* labelField() const { return field_; }
    TagAtTimeButton* tagButton() const { return tagButton_; }
    /// Back to the defaults: no label field open.
    void resetState();

signals:
    void addTagRequested(double time);
    void removeTagRequested(const ostinel::Uuid& tagID);
    void renameTagRequested(const ostinel::PatternTag& tag, const QString& label);
    /// The song time was not a finite, non-negative number; nothing was tagged.
    void tagRefused(const QString& message);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuildRows();

    std::function<double()> songTime_;
    std::vector<PatternTag> tags_;
    std::optional<Uuid> renamingTagID_;
    QString renamingText_;
    TagAtTimeButton* tagButton_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    QLineEdit* field_ = nullptr;
    QTimer* clock_;
};

}  // namespace ostinel::ui::transcription
