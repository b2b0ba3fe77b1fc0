#pragma once
// Pointer input of the main waveform area as start / drag / end steps: a tap seeks, a drag draws
// a loop or moves a loop edge, a drag on a beat marker moves the beat grid (Ctrl stretches the
// tempo), a Shift-drag pans. The steps decide; the edits leave through `Actions`, and the caller
// feeds the new engine state back through `WaveformTransport` on the next event.
//
// A loop-edge drag reports the region on every movement (so it is seen at once) and reports
// `loopEditFinished` once, on release, so that playback restarts once rather than on every
// movement. A drawn loop reports its region and `loopEditFinished` together, on release.
//
// Modifiers: Shift pans and turns snapping off; Alt or Super grabs a beat outside alignment
// mode (window managers take one or the other for moving windows; alignment mode grabs beats
// without either); Ctrl stretches the tempo while a beat is dragged.
//
// Main thread; no Qt widget needed (tests drive it directly).

#include "ui/waveform/WaveformGeometry.h"

#include <QPointF>
#include <Qt>

#include <functional>
#include <optional>

namespace ostinel::ui {

struct WaveformDragTarget {
    enum class Kind { loopEndpoint, beat, loopCreation, panning };
    Kind kind = Kind::loopCreation;
    LoopEndpoint endpoint = LoopEndpoint::start;  // loopEndpoint
    std::int64_t beat = 0;                         // beat
    bool operator==(const WaveformDragTarget&) const = default;
};

class WaveformGestures {
public:
    /// A press becomes a drag once the pointer has moved this far.
    static constexpr double minimumDragDistance = 5.0;
    /// Stretched tempos must stay strictly inside this range.
    static constexpr double lowestStretchBPM = 10.0;
    static constexpr double highestStretchBPM = 300.0;

    struct Actions {
        std::function<void(LoopRegion)> loopRegionChange;
        std::function<void()> loopEditFinished;
        std::function<void(double)> bpmChange;
        std::function<void(double)> offsetChange;
    };

    /// What the view currently shows; read at every step.
    struct Context {
        WaveformTransport transport;
        WaveformExtent extent;
        bool alignmentMode = false;
    };

    explicit WaveformGestures(Actions actions = {}) : actions_(std::move(actions)) {}
    void setActions(Actions actions) { actions_ = std::move(actions); }

    void press(QPointF point);
    /// A movement with the button held. `zoom` is changed only by panning.
    void move(QPointF point, Qt::KeyboardModifiers modifiers, const Context& context, WaveformZoom& zoom);
    /// The release. Returns true when the press never became a drag: a tap, which the caller
    /// turns into a seek (or a marker tap).
    bool release(QPointF point, Qt::KeyboardModifiers modifiers, const Context& context, const WaveformZoom& zoom);
    /// Forgets the press and any drag in progress, without reporting anything.
    void cancel();

    bool isPressed() const { return pressPoint_.has_value(); }
    bool isDragging() const { return dragging_; }
    const std::optional<WaveformDragTarget>& target() const { return target_; }
    /// The x range of the loop being drawn, while one is.
    std::optional<std::pair<double, double>> previewSpan() const;

private:
    void chooseTarget(Qt::KeyboardModifiers modifiers, const Context& context, const WaveformGeometry& geometry,
                      double currentX);
    void act(QPointF point, Qt::KeyboardModifiers modifiers, const Context& context, WaveformZoom& zoom);
    void dragLoopEndpoint(double x, LoopEndpoint endpoint, bool snap, const Context& context,
                          const WaveformGeometry& geometry);
    void dragBeat(double x, std::int64_t beat, bool stretch, const Context& context, const WaveformGeometry& geometry);
    void finishLoopCreation(double x1, double x2, bool snap, const Context& context, const WaveformGeometry& geometry);

    Actions actions_;
    std::optional<QPointF> pressPoint_;
    bool dragging_ = false;
    std::optional<WaveformDragTarget> target_;
    std::optional<QPointF> dragStart_;
    std::optional<QPointF> currentDragEnd_;
    double lastDragX_ = 0.0;
    bool loopEdited_ = false;
};

}  // namespace ostinel::ui
