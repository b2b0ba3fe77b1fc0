/*
 * Lays out the visible items either as a column, each on its own line at the full width, or as a
 * flow that places items side by side and wraps them onto new lines. One routine, arrange(), does
 * both the measuring and the placing. heightForWidth, minimumSize and sizeHint call it as a dry
 * run, and setGeometry calls it to place the items. Each setter invalidates the layout so the
 * parent widget asks for sizes again. The layout owns its items and deletes them when it is
 * destroyed.
 */
#include "ui/transcription/FlowLayout.h"

#include <QWidget>

#include <algorithm>
#include <vector>

namespace ostinel::ui::transcription {

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), horizontalSpacing_(horizontalSpacing), verticalSpacing_(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

// takeAt removes each item from items_, so the loop stops once the list is empty and every item
// has been deleted.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

// Only a real change invalidates, which makes Qt measure again and call setGeometry with the new
// mode.
void FlowLayout::setFlowing(bool flowing) {
    if (flowing == flowing_) return;
    flowing_ = flowing;
    invalidate();
}

void FlowLayout::setRightAligned(bool right) {
    if (right == rightAligned_) return;
    rightAligned_ = right;
    invalidate();
}

void FlowLayout::setUniformWidths(bool uniform) {
    if (uniform == uniform_) return;
    uniform_ = uniform;
    invalidate();
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* FlowLayout::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_.at(index) : nullptr; }
QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}
Qt::Orientations FlowLayout::expandingDirections() const { return {}; }
bool FlowLayout::hasHeightForWidth() const { return true; }

// A dry arrange at this width measures the height; it reads only the width and the origin, so the
// zero height does not matter.
int FlowLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    return arrange(QRect(0, 0, width, 0), false) + m.top() + m.bottom();
}

QSize FlowLayout::minimumSize() const {
    // The widest item: narrower than that, an item would be cut.
    QSize size;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    // The height is what the items take at the widest minimum width; heightForWidth already adds
    // the vertical margins, so they are taken off here and added back once below.
    size.setHeight(heightForWidth(size.width() + m.left() + m.right()) - m.top() - m.bottom());
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // A column as wide as its widest item; a flow on one line.
    int widest = 0;
    int sum = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const int w = item->sizeHint().expandedTo(item->minimumSize()).width();
        widest = std::max(widest, w);
        sum += w;
        ++shown;
    }
    const int spacing = std::max(0, shown - 1) * horizontalSpacing_;
    // For a flow with items 100, 80 and 60 wide and a spacing of 16: uniform widths give 3 × 100 +
    // 32 = 332, otherwise 240 + 32 = 272; a column asks for 100.
    const int width = !flowing_ ? widest : uniform_ ? shown * widest + spacing : sum + spacing;
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), heightForWidth(width + m.left() + m.right())};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    struct Placed {
        QLayoutItem* item;
        QSize size;
    };
    std::vector<Placed> line;
    int uniformWidth = 0;
    // Every visible item gets the widest preferred width, with each preferred width raised to at
    // least that item's minimum.
    if (flowing_ && uniform_) {
        for (QLayoutItem* item : items_) {
            if (!item->isEmpty()) uniformWidth = std::max(uniformWidth, item->sizeHint().expandedTo(item->minimumSize()).width());
        }
    }
    int y = area.y();
    int lineWidth = 0;
    int lineHeight = 0;
    bool anyLine = false;
    // Spacing goes only between lines; the line is as tall as its tallest item, and a
    // right-aligned line starts at its width in from the right edge.
    const auto finishLine = [&] {
        if (line.empty()) return;
        if (anyLine) y += verticalSpacing_;
        lineHeight = 0;
        for (const Placed& p : line) lineHeight = std::max(lineHeight, p.size.height());
        if (apply) {
            int x = rightAligned_ ? area.right() + 1 - lineWidth : area.x();
            for (const Placed& p : line) {
                // Items of a line share its middle, as the controls of one row do.
                const int top = y + (lineHeight - p.size.height()) / 2;
                p.item->setGeometry(QRect(QPoint(x, top), p.size));
                x += p.size.width() + horizontalSpacing_;
            }
        }
        y += lineHeight;
        anyLine = true;
        line.clear();
        lineWidth = 0;
    };
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize minimum = item->minimumSize();
        const QSize maximum = item->maximumSize();
        QSize size = item->sizeHint().expandedTo(minimum).boundedTo(maximum);
        // The uniform width is capped by the item's maximum, except where the maximum is below the
        // minimum.
        if (uniformWidth > 0) size.setWidth(std::min(uniformWidth, std::max(minimum.width(), maximum.width())));
        if (!flowing_) {
            // A column: the whole width, as a vertical box gives it.
            size.setWidth(std::clamp(area.width(), minimum.width(), std::max(minimum.width(), maximum.width())));
        } else {
            // A width never goes past the area but never drops below the minimum, so an item in a
            // too-narrow area overflows rather than being squeezed.
            size.setWidth(std::max(minimum.width(), std::min(size.width(), area.width())));
        }
        if (item->hasHeightForWidth()) size.setHeight(std::max(minimum.height(), item->heightForWidth(size.width())));
        const int needed = lineWidth + (line.empty() ? 0 : horizontalSpacing_) + size.width();
        // A column breaks before every item after the first. A flow breaks when the next item does
        // not fit: with an area 200 wide, spacing 16 and items 100 and 90, the needed width is
        // 206, so the second item wraps. An item wider than the area still sits alone on its own
        // line.
        if (!line.empty() && (!flowing_ || needed > area.width())) finishLine();
        lineWidth += (line.empty() ? 0 : horizontalSpacing_) + size.width();
        line.push_back({item, size});
    }
    finishLine();
    // Returns the height used, which is 0 when no item is visible.
    return y - area.y();
}

}  // namespace ostinel::ui::transcription
