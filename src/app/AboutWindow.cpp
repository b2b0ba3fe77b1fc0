/*
 * Builds the About window as a scroll area holding a header, a paragraph on stem separation and
 * one AcknowledgementRow card per entry of Acknowledgement::all(). Every themed widget reads its
 * colours from Theme when it is built and again on each appearanceChanged signal. The widget is
 * the connection's context, so the connection ends when the widget is destroyed.
 * AboutWindow::present keeps one instance in a QPointer that clears itself when the window,
 * deleted on close, goes away, so the next call builds a new one. Each card loads its licence text
 * on its first expansion and keeps it for later toggles.
 */
#include "app/AboutWindow.h"

#include "platform/AppInfo.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"
#include "separation/stems/ModelStore.h"
#include "ui/common/Icons.h"
#include "ui/common/Identifiers.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QScrollBar>
#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace ostinel::ui {

// Guarded pointer: it becomes null once the window is deleted on close, which is how present and
// current tell whether one is open.
QPointer<AboutWindow> AboutWindow::instance_;

namespace {

QString colourCss(const QColor& c) {
    // Formats a colour for a style sheet with the alpha as a fraction to three decimals, so a
    // token at opacity 0.7 gives rgba(r,g,b,0.700) rather than a 0–255 alpha.
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// A label whose colour is a theme token at an opacity, re-resolved on appearance changes.
QLabel* themedLabel(const QString& text, const QFont& font, qreal opacity, QWidget* parent, bool wrap = false) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setWordWrap(wrap);
    label->setTextFormat(Qt::PlainText);
    // The lambda captures the label and opacity by value and reads the theme each time it runs, so
    // one closure serves both the first colouring and every later appearance change.
    auto apply = [label, opacity] {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, Theme::color(ThemeToken::PrimaryText, opacity));
        label->setPalette(p);
    };
    apply();
    // The label is the connection's context object, so the connection is dropped when the label is
    // destroyed and the lambda never runs on a deleted label.
    QObject::connect(Theme::instance(), &Theme::appearanceChanged, label, apply);
    // Wrapped labels may grow vertically past their size hint; unwrapped ones keep the default
    // policy.
    if (wrap) label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

// Keeps a word-wrapped label at least as tall as its lines at its current width: the scroll
// area sizes its content by size hints, which for a long paragraph are shorter than the text.
class KeepWrappedHeight : public QObject {
public:
    // The filter is parented to the label it watches, so it is destroyed with that label; create
    // it with new and never delete it.
    explicit KeepWrappedHeight(QLabel* label) : QObject(label), label_(label) { label->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            // heightForWidth gives the wrapped text's height at the width just set. The minimum
            // changes only when that height differs, and a non-positive answer leaves it alone.
            const int needed = label_->heightForWidth(label_->width());
            if (needed > 0 && needed != label_->minimumHeight()) label_->setMinimumHeight(needed);
        }
        // Returning false lets the label handle the resize as usual; the filter only observes it.
        return false;
    }

private:
    QLabel* label_;
};

QLabel* linkLabel(const QString& title, const QUrl& url, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFont(font);
    label->setTextFormat(Qt::RichText);
    label->setOpenExternalLinks(true);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    label->setFocusPolicy(Qt::NoFocus);
    auto apply = [label, title, url] {
        // The address is fully encoded, and both it and the title are HTML-escaped before going
        // into the anchor, so characters such as & or < cannot break the markup. The colour is the
        // accent token at the time of each call.
        label->setText(QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:none;\">%3</a>")
                           .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                                Theme::color(ThemeToken::Accent).name(), title.toHtmlEscaped()));
    };
    apply();
    QObject::connect(Theme::instance(), &Theme::appearanceChanged, label, apply);
    return label;
}

// The application icon from the resources, or nothing when it is missing.
QLabel* iconLabel(QWidget* parent) {
    QSvgRenderer renderer(QStringLiteral(":/icons/ostinel.svg"));
    // Returns null when the resource is missing or not valid SVG; the caller checks for this and
    // the header then has no icon.
    if (!renderer.isValid()) return nullptr;
    const qreal dpr = parent->devicePixelRatioF();
    // The pixmap is allocated in device pixels, for example 192×192 at a ratio of 2, and rendered
    // over its full size. Setting the ratio afterwards makes it lay out as 96×96 logical pixels.
    QPixmap pixmap(QSize(96, 96) * dpr);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(0, 0, pixmap.width(), pixmap.height()));
    }
    pixmap.setDevicePixelRatio(dpr);
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("about-icon"));
    label->setPixmap(pixmap);
    label->setFixedSize(96, 96);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    // The one-pixel line is drawn only by filling its Window palette role, so the auto-filled
    // background is what makes it visible.
    line->setAutoFillBackground(true);
    auto apply = [line] {
        QPalette p = line->palette();
        p.setColor(QPalette::Window, Theme::color(ThemeToken::SecondaryText, 0.25));
        line->setPalette(p);
    };
    apply();
    QObject::connect(Theme::instance(), &Theme::appearanceChanged, line, apply);
    return line;
}

}  // namespace

QString breakOnlyAtSeparators(const QString& path) {
    // A word joiner between two characters forbids a break there, a zero-width space allows one.
    const QChar joiner(0x2060);
    const QChar space(0x200B);
    // Position of the first separator; the break after it stays forbidden, so a path starting with
    // '/' cannot split off a lone slash. With no '/' it is -1, and a break is allowed nowhere.
    const qsizetype first = path.indexOf(QLatin1Char('/'));
    QString text;
    for (qsizetype i = 0; i < path.size(); ++i) {
        // Trace for "/a/b": first is 0. Before 'a' comes index 0, the first separator, so a
        // joiner; before '/' comes 'a', so a joiner; before 'b' comes the '/' at index 2, so a
        // zero-width space. Each adjacent pair gets exactly one mark.
        if (i > 0) text += path[i - 1] == QLatin1Char('/') && i - 1 != first ? space : joiner;
        text += path[i];
    }
    return text;
}

QString withBreakablePath(QString text) {
    // The folder is matched with a trailing '/'. Every occurrence in the text is replaced, and
    // text that does not contain it comes back unchanged.
    const QString folder = folderForPeople(modelVersionDirectory()) + QLatin1Char('/');
    return text.replace(folder, breakOnlyAtSeparators(folder));
}

// --- AcknowledgementRow -------------------------------------------------------------------------

AcknowledgementRow::AcknowledgementRow(Acknowledgement item, QWidget* parent)
    : QWidget(parent), item_(std::move(item)) {
    // The item's id is the prefix of every child's object name: an id of "qt" yields
    // "acknowledgement-qt-toggle", "acknowledgement-qt-license" and so on.
    setObjectName(QStringLiteral("acknowledgement-") + item_.id);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(6);

    auto* firstLine = new QHBoxLayout;
    firstLine->setSpacing(8);
    // Items with an address get an accent-coloured link that opens in the external browser; the
    // others get a plain themed label in the same font.
    QLabel* title = item_.url ? linkLabel(item_.name, *item_.url, Typography::system(13, QFont::DemiBold), this)
                              : themedLabel(item_.name, Typography::system(13, QFont::DemiBold), 1.0, this);
    title->setObjectName(objectName() + QStringLiteral("-title"));
    firstLine->addWidget(title, 0, Qt::AlignBaseline);
    firstLine->addStretch(1);
    toggle_ = new QPushButton(tr("Show License"), this);
    toggle_->setObjectName(objectName() + QStringLiteral("-toggle"));
    toggle_->setFlat(true);
    toggle_->setFocusPolicy(Qt::NoFocus);
    toggle_->setCursor(Qt::PointingHandCursor);
    toggle_->setFont(Typography::system(11));
    // The colour goes into a style sheet together with the removed border and padding. The whole
    // sheet is rebuilt on each appearance change.
    auto applyToggleColour = [this] {
        toggle_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: %1; }")
                                   .arg(colourCss(Theme::color(ThemeToken::PrimaryText, 0.7))));
    };
    applyToggleColour();
    connect(Theme::instance(), &Theme::appearanceChanged, this, applyToggleColour);
    connect(toggle_, &QPushButton::clicked, this, &AcknowledgementRow::toggleLicense);
    firstLine->addWidget(toggle_, 0, Qt::AlignBaseline);
    column->addLayout(firstLine);

    QLabel* summary = themedLabel(item_.summary, Typography::system(12), 0.85, this, true);
    summary->setObjectName(objectName() + QStringLiteral("-summary"));
    column->addWidget(summary);
    QLabel* licence = themedLabel(item_.licenseSummary, Typography::system(11, QFont::Medium), 0.6, this);
    licence->setObjectName(objectName() + QStringLiteral("-license-summary"));
    column->addWidget(licence);

    box_ = new QPlainTextEdit(this);
    box_->setObjectName(objectName() + QStringLiteral("-license"));
    box_->setReadOnly(true);
    box_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box_->setFrameShape(QFrame::NoFrame);
    // With the vertical bar always shown, the wrap width inside the fixed 200-pixel box stays the
    // same whether or not the licence overflows.
    box_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The text wraps in the box's width: a line is never cut off behind a sideways scroll.
    box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Lines break at word boundaries, and inside a word only when that word is wider than the box.
    box_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    box_->setFont(mono);
    box_->setFixedHeight(200);
    box_->document()->setDocumentMargin(10);
    auto applyBoxColours = [this] {
        // A light shade under dark text, a deep one under light text.
        const double shade = Theme::isDark() ? 0.25 : 0.05;
        box_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(0,0,0,%1); border-radius: 6px; color: %2; }")
                                .arg(shade, 0, 'f', 2)
                                .arg(colourCss(Theme::color(ThemeToken::PrimaryText, 0.85))));
    };
    applyBoxColours();
    connect(Theme::instance(), &Theme::appearanceChanged, this, applyBoxColours);
    // The box stays hidden until toggleLicense has replaced this text with the reflowed licence.
    box_->setPlainText(tr("License text unavailable."));
    box_->hide();
    column->addWidget(box_);
}

void AcknowledgementRow::toggleLicense() {
    // The licence is read and reflowed only on the first toggle, so loads_ stays at 1 however
    // often the card is expanded. A failed read stores the message that loadLicenseText returns,
    // and it is not retried.
    if (!licenseText_) {
        licenseText_ = loadLicenseText(item_.licenseFileBaseName);
        ++loads_;
        box_->setPlainText(reflowLicenseText(*licenseText_));
    }
    expanded_ = !expanded_;
    box_->setVisible(expanded_);
    toggle_->setText(expanded_ ? tr("Hide License") : tr("Show License"));
}

void AcknowledgementRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 8, 8);
    // Fills a rounded card with white at 4% opacity over the window background; the child widgets
    // paint themselves on top.
    p.fillPath(card, QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.04f));
}

// --- AboutWindow --------------------------------------------------------------------------------

AboutWindow::AboutWindow() : QWidget(nullptr, Qt::Window) {
    setObjectName(QStringLiteral("about-ostinel"));
    setWindowTitle(tr("About Ostinel"));
    // Closing deletes the window, which clears instance_. The window also does not count for
    // quitting, so closing it never ends the application on its own.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    setMinimumSize(smallestWidth, smallestHeight);
    setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // keyPressEvent finds this scroll area by this object name, and applyColours finds the content
    // widget the same way.
    scroll->setObjectName(QStringLiteral("about-scroll"));
    // The content widget is resized to the viewport's width. With the horizontal bar off, wrapped
    // labels break at that width and only vertical scrolling remains.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("about-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(24);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    // iconLabel may return null; the header then starts with the texts.
    if (QLabel* icon = iconLabel(this)) header->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    QLabel* name = themedLabel(QStringLiteral("Ostinel"), Typography::system(28, QFont::DemiBold), 1.0, content);
    name->setObjectName(QStringLiteral("about-name"));
    texts->addWidget(name);
    QLabel* version = themedLabel(versionText(), Typography::system(13), 0.7, content);
    version->setObjectName(QStringLiteral("about-version"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(version);
    QLabel* tagline = themedLabel(tr("A practice tool for working musicians."), Typography::system(13), 0.7, content);
    tagline->setObjectName(QStringLiteral("about-tagline"));
    texts->addWidget(tagline);
    QLabel* rights = themedLabel(
        tr("Copyright © the Ostinel developers. Ostinel is free software: you may redistribute it and/or modify it "
           "under the terms of the GNU General Public License, version 2 or (at your option) any later version. "
           "It comes with no warranty."),
        Typography::system(11), 0.6, content, true);
    rights->setObjectName(QStringLiteral("about-rights"));
    texts->addWidget(rights);
    header->addLayout(texts, 1);
    column->addLayout(header);

    column->addWidget(divider(content));

    // How the separation works here.
    auto* separation = new QVBoxLayout;
    separation->setSpacing(8);
    QLabel* sepTitle = themedLabel(tr("On-Device Stem Separation"), Typography::system(15, QFont::DemiBold), 1.0, content);
    sepTitle->setObjectName(QStringLiteral("about-separation-title"));
    separation->addWidget(sepTitle);
    QLabel* sepText = themedLabel(
        tr("Stem splitting in Ostinel is powered by a native C++ port of the htdemucs model that runs on your "
           "computer's processor.") +
            QStringLiteral(" ") + withBreakablePath(modelSourcesDescription(ModelDownloadSource::configured())) +
            QStringLiteral(" ") +
            tr("All audio processing happens locally on your machine: your audio never leaves it and nothing is "
               "uploaded."),
        Typography::system(13), 0.85, content, true);
    sepText->setObjectName(QStringLiteral("about-separation-text"));
    // The filter is parented to sepText, so this bare new is owned and freed with the label.
    new KeepWrappedHeight(sepText);
    separation->addWidget(sepText);
    column->addLayout(separation);

    column->addWidget(divider(content));

    // Acknowledgements.
    auto* acknowledgements = new QVBoxLayout;
    acknowledgements->setSpacing(12);
    QLabel* ackTitle = themedLabel(tr("Acknowledgements"), Typography::system(15, QFont::DemiBold), 1.0, content);
    ackTitle->setObjectName(QStringLiteral("about-acknowledgements-title"));
    acknowledgements->addWidget(ackTitle);
    QLabel* intro = themedLabel(
        tr("Ostinel builds on the work of the following open-source projects and research artifacts:"),
        Typography::system(12), 0.7, content, true);
    acknowledgements->addWidget(intro);
    // One card per entry, in the order Acknowledgement::all returns them; each card is given its
    // own copy of the item.
    for (const Acknowledgement& item : Acknowledgement::all()) {
        acknowledgements->addWidget(new AcknowledgementRow(item, content));
    }
    column->addLayout(acknowledgements);
    // The stretch keeps the sections packed at the top when the viewport is taller than the
    // content.
    column->addStretch(1);

    scroll->setWidget(content);
    // Colours are applied once now and then again on every appearance change.
    applyColours();
    connect(Theme::instance(), &Theme::appearanceChanged, this, &AboutWindow::applyColours);

    // Default size; present clamps it to the screen.
    resize(620, 720);

    // The window opens with the keys itself, not its text pane: a pane that takes them shows the
    // focus ring around all the text. The arrows and Page Up/Down still scroll it (keyPressEvent);
    // Tab reaches the pane and the links as before.
    setFocusPolicy(Qt::StrongFocus);
    setFocus(Qt::OtherFocusReason);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    // With a window-wide context, Escape closes the window whichever child has focus.
    connect(escape, &QShortcut::activated, this, &QWidget::close);
}

AboutWindow* AboutWindow::present() {
    if (!instance_) {
        // The window is built only when none exists. Otherwise the existing one is shown, raised
        // and activated, keeping its current size and position.
        instance_ = new AboutWindow;
        // Centred on the screen of the active window.
        QScreen* screen = QApplication::activeWindow() ? QApplication::activeWindow()->screen()
                                                       : QGuiApplication::primaryScreen();
        // With no screen at all, the window keeps its default size and the position the system
        // gives it.
        if (screen) {
            const QRect area = screen->availableGeometry();
            // The default size is first shrunk to the available area and then grown back to the
            // minimum, so the minimum wins on small screens: 620×720 on a 1280×680 area gives
            // 620×680, and on a 500×500 area gives 560×600.
            const QSize size = instance_->size().boundedTo(area.size());
            instance_->resize(size.expandedTo(instance_->minimumSize()));
            instance_->move(area.center() - QPoint(instance_->width() / 2, instance_->height() / 2));
        }
    }
    instance_->show();
    instance_->raise();
    instance_->activateWindow();
    return instance_;
}

// Null when no About window exists, including after one was closed.
AboutWindow* AboutWindow::current() { return instance_; }

void AboutWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        if (auto* scroll = findChild<QScrollArea*>(QStringLiteral("about-scroll"))) {
            // The scroll bar handles these keys itself, so forwarding the same event scrolls the
            // content by a step, a page or to an end. The event then does not reach QWidget's
            // handler.
            QCoreApplication::sendEvent(scroll->verticalScrollBar(), event);
            return;
        }
        // If the scroll area cannot be found, the key falls through to the default handling.
        break;
    default: break;
    }
    QWidget::keyPressEvent(event);
}

QString AboutWindow::versionText() {
    // Trims each value and uses the fallback when the result is empty, so an empty version and
    // build give "Version 1.0 (1)".
    auto text = [](std::string_view value, const char* fallback) {
        const QString s = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())).trimmed();
        return s.isEmpty() ? QString::fromLatin1(fallback) : s;
    };
    return QStringLiteral("Version %1 (%2)").arg(text(AppInfo::version, "1.0"), text(AppInfo::buildNumber, "1"));
}

// Searched among all descendants at call time, so it reflects the cards that currently exist.
QList<AcknowledgementRow*> AboutWindow::rows() const { return findChildren<AcknowledgementRow*>(); }

void AboutWindow::applyColours() {
    QPalette p = palette();
    p.setColor(QPalette::Window, Theme::color(ThemeToken::Background));
    setPalette(p);
    if (auto* content = findChild<QWidget*>(QStringLiteral("about-content"))) {
        // The content widget fills its own background with the same palette, so the scrolled
        // sections also show the background token, not just the window around them.
        content->setAutoFillBackground(true);
        content->setPalette(p);
    }
    update();
}

void AboutWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        // The application palette changed under us: keep the window on the background token.
        const QColor want = Theme::color(ThemeToken::Background);
        // applyColours sets the palette and so raises another PaletteChange. Comparing with the
        // wanted colour first turns that second event into a no-op instead of a loop.
        if (palette().color(QPalette::Window) != want) applyColours();
    }
    QWidget::changeEvent(event);
}

}  // namespace ostinel::ui
