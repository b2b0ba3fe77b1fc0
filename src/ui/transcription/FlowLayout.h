#pragma once
// A layout that lays its items out as a column (each on its own line, the whole width, as a
// vertical box does) or as a flow (side by side at their preferred widths, wrapping onto the next
// line where the width runs out). The tool's settings flow where the tool is too narrow for its
// settings column beside the grid: an item is never cut or squeezed below its minimum, and the
// layout never asks for more width than its widest item.

#include <QLayout>
#include <QList>

namespace ostinel::ui::transcription {

class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = 8, int verticalSpacing = 8);
    ~FlowLayout() override;

    /// Side by side and wrapping (true), or one item a line (false, the default).
    void setFlowing(bool flowing);
    bool isFlowing() const { return flowing_; }
    /// Lines start at the right edge instead of the left.
    void setRightAligned(bool right);
    /// A flow's items all as wide as the widest wants (within the line), so that they line up.
    void setUniformWidths(bool uniform);

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    /// Lays the items out in `rect` (only measures when `apply` is false); returns the height used.
    int arrange(const QRect& rect, bool apply) const;
    QList<QLayoutItem*> items_;
    int horizontalSpacing_;
    int verticalSpacing_;
    bool flowing_ = false;
    bool rightAligned_ = false;
    bool uniform_ = false;
};

}  // namespace ostinel::ui::transcription
