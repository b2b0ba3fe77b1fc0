#include "ui/window/DetailViews.h"

#include "ui/common/Icons.h"
#include "ui/common/Painters.h"
#include "ui/common/SymbolButton.h"
#include "ui/common/TextFit.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"
#include "ui/window/SongLoading.h"

#include <algorithm>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace ostinel::ui {

namespace {

constexpr qreal cardRadius = 28.0;

/// The card behind the empty state's and the failure's texts: surface 0.38, a 1 px outline and
/// a soft shadow below.
void paintCard(QPainter& p, const QRectF& card) {
    p.setRenderHint(QPainter::Antialiasing);
    paintSoftShadow(p, card, cardRadius, 24, QPointF(0, 16), 0.28);
    QPainterPath path;
    path.addRoundedRect(card, cardRadius, cardRadius);
    p.fillPath(path, Theme::color(ThemeToken::Surface, 0.38));
    p.setPen(QPen(Theme::color(ThemeToken::SecondaryText, 0.18), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), cardRadius, cardRadius);
}

/// A centred text on one line when the card has room for it, wrapped otherwise, always as tall
/// as its lines.
QLabel* centredLabel(const QString& text, const QFont& font, const QString& name, QWidget* parent) {
    auto* label = new WrappingLabel(text, parent);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setObjectName(name);
    return label;
}

/// A symbol drawn at a fixed size in the accent colour.
class SymbolView : public QWidget {
public:
    SymbolView(QString symbol, int size, QWidget* parent) : QWidget(parent), symbol_(std::move(symbol)) {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Icons::paint(p, QRectF(rect()), symbol_, Theme::color(ThemeToken::Accent, 0.82));
    }

private:
    QString symbol_;
};

void styleLabels(QWidget* card) {
    // Label colours follow the theme at paint time through the palette.
    for (QLabel* label : card->findChildren<QLabel*>()) {
        QPalette palette = label->palette();
        const bool secondary = label->property("secondary").toBool();
        palette.setColor(QPalette::WindowText,
                         Theme::color(secondary ? ThemeToken::SecondaryText : ThemeToken::PrimaryText));
        label->setPalette(palette);
    }
}

}  // namespace

// --- Empty state ------------------------------------------------------------------------------

/// The empty state's card, 420 wide where the pane has the room and narrower where it has not:
/// its texts wrap rather than run past the pane's side.
class EmptyStateCard : public QWidget {
public:
    using QWidget::QWidget;
    QSize sizeHint() const override {
        const QSize hint = QWidget::sizeHint();
        return {std::max(420, hint.width()), hint.height()};
    }
};

/// What scrolls in the empty state: the card centred, drawn with its shadow.
class EmptyStateHolder : public QWidget {
public:
    using QWidget::QWidget;
    QWidget* card = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        if (!card) return;
        QPainter p(this);
        paintCard(p, QRectF(card->geometry()));
    }
};

EmptyStateView::EmptyStateView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("emptyState"));
    setAcceptDrops(true);
    // A pane shorter than the card (a small screen, a large font) scrolls to its Add Song; a taller
    // one shows it centred, with no bar.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("emptyStateScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes to Add Song, which the area scrolls into view; the area itself takes no keys.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setAutoFillBackground(false);
    auto* view = new QVBoxLayout(this);
    view->setContentsMargins(0, 0, 0, 0);
    view->addWidget(scroll);
    auto* holder = new EmptyStateHolder;
    holder->setAutoFillBackground(false);

    // The card is centred as an item, not by aligning the whole layout: an aligned layout takes
    // its size hint's height and would cut the card short once its texts wrap. The margins leave
    // room for the card's shadow.
    auto* outer = new QVBoxLayout(holder);
    outer->setContentsMargins(24, 24, 24, 24);

    card_ = new EmptyStateCard(holder);
    holder->card = card_;
    card_->setObjectName(QStringLiteral("emptyStateCard"));
    auto* layout = new QVBoxLayout(card_);
    layout->setContentsMargins(36, 36, 36, 36);
    layout->setSpacing(18);
    layout->addWidget(new SymbolView(QStringLiteral("music.note.list"), 54, card_), 0, Qt::AlignHCenter);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(6);
    texts->addWidget(centredLabel(QStringLiteral("Select a song from the library"),
                                  Typography::font(TextStyle::Title2, QFont::DemiBold),
                                  QStringLiteral("emptyStateTitle"), card_));
    QLabel* hint = centredLabel(QStringLiteral("Or drop an audio file here to start shedding."),
                                Typography::font(TextStyle::Callout), QStringLiteral("emptyStateHint"), card_);
    hint->setProperty("secondary", true);
    texts->addWidget(hint);
    layout->addLayout(texts);

    auto* add = new SymbolButton(QStringLiteral("plus"), card_);
    add->setText(QStringLiteral("Add Song"));
    add->setFillShape(SymbolButton::FillShape::Capsule);
    add->setFillColor(ThemeToken::Accent);
    add->setTint(ThemeToken::OnAccent);
    add->setFont(Typography::font(TextStyle::Body, QFont::DemiBold));
    add->setContentPadding(18, 9);
    add->setIdentifier(QStringLiteral("addSongEmptyButton"), QStringLiteral("Add Song"));
    // Apart from the library's own "Add Song" beside it, for a screen reader.
    add->setAccessibleName(QStringLiteral("Add Song to start"));
    connect(add, &SymbolButton::clicked, this, &EmptyStateView::addSongRequested);
    layout->addWidget(add, 0, Qt::AlignHCenter);
    outer->addWidget(card_, 0, Qt::AlignCenter);
    scroll->setWidget(holder);
    // However the keys reach Add Song (Tab from the library, a shortcut), it comes into view.
    connect(qApp, &QApplication::focusChanged, this, [scroll, holder](QWidget*, QWidget* now) {
        if (now && holder->isAncestorOf(now)) scroll->ensureWidgetVisible(now, 0, 12);
    });

    styleLabels(card_);
    connect(Theme::instance(), &Theme::appearanceChanged, this, [this] {
        styleLabels(card_);
        update();
    });
}

void EmptyStateView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::color(ThemeToken::Background));
}

void EmptyStateView::dragEnterEvent(QDragEnterEvent* event) {
    if (!droppedAudioFiles(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void EmptyStateView::dragMoveEvent(QDragMoveEvent* event) {
    if (!droppedAudioFiles(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void EmptyStateView::dropEvent(QDropEvent* event) {
    const QStringList paths = droppedAudioFiles(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit filesDropped(paths);
}

// --- Load failure -----------------------------------------------------------------------------

LoadFailureView::LoadFailureView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("loadFailure"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);

    card_ = new QWidget(this);
    card_->setMinimumWidth(420);
    card_->setMaximumWidth(560);
    auto* layout = new QVBoxLayout(card_);
    layout->setContentsMargins(36, 32, 36, 32);
    layout->setSpacing(10);
    layout->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 40, card_), 0, Qt::AlignHCenter);
    headline_ = centredLabel({}, Typography::font(TextStyle::Title2, QFont::DemiBold),
                             QStringLiteral("loadFailureTitle"), card_);
    path_ = centredLabel({}, Typography::font(TextStyle::Callout), QStringLiteral("loadFailurePath"), card_);
    path_->setProperty("secondary", true);
    path_->setTextFormat(Qt::PlainText);
    reason_ = centredLabel({}, Typography::font(TextStyle::Callout), QStringLiteral("loadFailureReason"), card_);
    reason_->setTextFormat(Qt::PlainText);
    headline_->setTextFormat(Qt::PlainText);
    layout->addWidget(headline_);
    layout->addWidget(path_);
    layout->addWidget(reason_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    buttons->addStretch(1);
    auto* locate = new SymbolButton(card_);
    locate->setText(QStringLiteral("Locate…"));
    locate->setFillShape(SymbolButton::FillShape::Capsule);
    locate->setFillColor(ThemeToken::Accent);
    locate->setTint(ThemeToken::OnAccent);
    locate->setContentPadding(16, 7);
    locate->setIdentifier(QStringLiteral("locateSongButton"), QStringLiteral("Choose where the file is now"));
    locate->setMinimumWidth(locate->fontMetrics().horizontalAdvance(locate->text()) + 44);
    connect(locate, &SymbolButton::clicked, this, &LoadFailureView::locateRequested);
    auto* remove = new SymbolButton(card_);
    remove->setText(QStringLiteral("Remove from Library"));
    remove->setFillShape(SymbolButton::FillShape::Capsule);
    remove->setFillColor(ThemeToken::SecondaryText, 0.16);
    remove->setTint(Theme::red());
    remove->setContentPadding(16, 7);
    remove->setIdentifier(QStringLiteral("removeSongButton"), QStringLiteral("Remove this song from the library"));
    remove->setMinimumWidth(remove->fontMetrics().horizontalAdvance(remove->text()) + 44);
    connect(remove, &SymbolButton::clicked, this, &LoadFailureView::removeRequested);
    buttons->addWidget(locate);
    buttons->addWidget(remove);
    buttons->addStretch(1);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    outer->addWidget(card_, 0, Qt::AlignCenter);
    card_->installEventFilter(this);

    styleLabels(card_);
    connect(Theme::instance(), &Theme::appearanceChanged, this, [this] {
        styleLabels(card_);
        update();
    });
}

bool LoadFailureView::eventFilter(QObject* watched, QEvent* event) {
    // The card's shadow reaches past its rectangle, where the toolkit repaints nothing when the
    // card shrinks or moves (a new reason is shorter): the whole view is drawn again.
    if (watched == card_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) update();
    return QWidget::eventFilter(watched, event);
}

void LoadFailureView::setFailure(const QString& songTitle, const QString& path, const QString& reason) {
    headline_->setText(QStringLiteral("Can't open “%1”").arg(songTitle));
    path_->setText(path);
    path_->setVisible(!path.isEmpty());
    reason_->setText(reason);
}

QString LoadFailureView::headline() const { return headline_->text(); }
QString LoadFailureView::path() const { return path_->text(); }
QString LoadFailureView::reason() const { return reason_->text(); }

void LoadFailureView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::color(ThemeToken::Background));
    paintCard(p, QRectF(card_->geometry()));
}

// --- Loading ----------------------------------------------------------------------------------

SongLoadingView::SongLoadingView(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("songLoading"));
    setAccessibleName(QStringLiteral("Loading"));
    setFocusPolicy(Qt::NoFocus);
    timer_->setInterval(50);
    connect(timer_, &QTimer::timeout, this, &SongLoadingView::tick);
}

void SongLoadingView::follow(std::shared_ptr<const std::atomic<double>> fraction) {
    fraction_ = std::move(fraction);
    sinceStart_.start();
    sinceSpoken_.invalidate();
    progressText_.clear();
    setAccessibleName(QStringLiteral("Loading"));
    update();
}

void SongLoadingView::tick() {
    angle_ = (angle_ + 30) % 360;
    // A quick load stays a bare spinner; a long one says how far it has got.
    if (fraction_ && sinceStart_.isValid() && sinceStart_.elapsed() >= 1000) {
        const double fraction = std::clamp(fraction_->load(std::memory_order_relaxed), 0.0, 1.0);
        progressText_ = QStringLiteral("Loading… %1 %").arg(int(fraction * 100.0));
        // Every change of the name is read out: a few seconds apart at most.
        if (!sinceSpoken_.isValid() || sinceSpoken_.elapsed() >= 5000) {
            sinceSpoken_.start();
            setAccessibleName(progressText_);
        }
    }
    update();
}

void SongLoadingView::showEvent(QShowEvent*) { timer_->start(); }

void SongLoadingView::hideEvent(QHideEvent*) { timer_->stop(); }

void SongLoadingView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(clip, Theme::color(ThemeToken::Background));
    // Twelve spokes, fading behind the leading one.
    p.translate(QRectF(rect()).center());
    p.rotate(angle_);
    for (int i = 0; i < 12; ++i) {
        const qreal opacity = 0.15 + 0.85 * (12 - i) / 12.0;
        p.setPen(QPen(Theme::color(ThemeToken::SecondaryText, opacity), 3.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -8), QPointF(0, -15));
        p.rotate(-30);
    }
    if (progressText_.isEmpty()) return;
    p.resetTransform();
    p.setPen(Theme::color(ThemeToken::SecondaryText));
    const QRectF below(0, height() / 2.0 + 22, width(), fontMetrics().height() + 4);
    p.drawText(below, Qt::AlignHCenter | Qt::AlignTop, progressText_);
}

}  // namespace ostinel::ui
