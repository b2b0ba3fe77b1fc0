/*
 * Turns seven colour tokens, each with a light and a dark hex text, into QColors once, then hands
 * them out for whichever appearance is current. The Theme singleton holds the resolved appearance.
 * startFollowingDesktop reads the OSTINEL_APPEARANCE request, the portal's colour-scheme over
 * D-Bus and the desktop palette, resolves them with resolveAppearance and pushes a built QPalette
 * to the application through apply. Later changes arrive from PortalWatcher (the portal's signal)
 * and from eventFilter (ThemeChange on the application); both resolve again and emit
 * appearanceChanged when the result differs. A test override sits above the resolved value in
 * appearance(), and applying_ keeps the program's own palette writes from being taken for desktop
 * changes.
 */
#include "ui/common/Theme.h"

#include <algorithm>
#include <cmath>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEvent>
#include <QWidget>

#include <array>

namespace ostinel::ui {

namespace {

// Two hex texts per token, read by parseThemeHex on first use; entry i of tokenValues belongs to
// the ThemeToken whose enum value is i.
struct TokenValues {
    const char* light;
    const char* dark;
};

// Light value first, dark second, in the order of ThemeToken.
constexpr std::array<TokenValues, 7> tokenValues{{
    {"fffcf0", "100f0f"},  // Background
    {"f2f0e5", "1c1b1a"},  // Surface
    {"100f0f", "fffcf0"},  // PrimaryText
    {"6f6e69", "b7b5ac"},  // SecondaryText
    {"8a5a00", "d8a028"},  // Accent
    {"b7791f", "f2c94c"},  // Highlight
    {"ffffff", "1a1200"},  // OnAccent
}};

// The system red of the two appearances.
constexpr TokenValues redValues{"ff3b30", "ff453a"};

// Both appearances are kept parsed side by side, so switching appearance only changes which array
// is indexed and never parses again.
struct ResolvedPalette {
    std::array<QColor, 7> light;
    std::array<QColor, 7> dark;
    QColor redLight;
    QColor redDark;
};

// Parsed once, on first use, never while drawing.
const ResolvedPalette& resolvedPalette() {
    // A function-local static: C++ initialises it once, on the first call from any thread, and
    // every later call returns the same object.
    static const ResolvedPalette palette = [] {
        ResolvedPalette p;
        for (std::size_t i = 0; i < tokenValues.size(); ++i) {
            // A token text that fails to parse becomes opaque black rather than an invalid QColor.
            p.light[i] = parseThemeHex(QString::fromLatin1(tokenValues[i].light)).value_or(QColor(Qt::black));
            p.dark[i] = parseThemeHex(QString::fromLatin1(tokenValues[i].dark)).value_or(QColor(Qt::black));
        }
        p.redLight = *parseThemeHex(QString::fromLatin1(redValues.light));
        p.redDark = *parseThemeHex(QString::fromLatin1(redValues.dark));
        return p;
    }();
    return palette;
}

// Trims with Unicode's letter-or-number test, so a letter that is not hexadecimal, such as 'g', is
// kept and then counts in the length test.
bool isLetterOrDigit(QChar c) { return c.isLetterOrNumber(); }

// Only ASCII 0-9, a-f and A-F count; any other character gives -1, which ends the scan in
// parseThemeHex.
int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// Multiplies the existing alpha rather than replacing it: a colour at alpha 0.5 asked for at
// opacity 0.5 ends at 0.25. The tokens are opaque, so for them opacity becomes the alpha; a NaN
// opacity gives a fully transparent colour.
QColor withOpacity(QColor color, qreal opacity) {
    if (!(opacity >= 0.0)) opacity = 0.0;  // also NaN
    if (opacity > 1.0) opacity = 1.0;
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

}  // namespace

// Trimming drops punctuation at the ends, such as a leading '#' or a trailing ';', so "#abc;" is
// read as "abc".
std::optional<QColor> parseThemeHex(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && !isLetterOrDigit(text[begin])) ++begin;
    while (end > begin && !isLetterOrDigit(text[end - 1])) --end;
    const QStringView trimmed = text.mid(begin, end - begin);

    // Scan the leading hexadecimal digits (after an optional 0x); the scan stops at the first
    // other character, and the length test below still counts the whole trimmed text.
    qsizetype i = 0;
    // The prefix only moves the scan start; trimmed.size() still includes it, so "0x1234" has six
    // characters and gives red 0, green 0x12, blue 0x34.
    if (trimmed.size() >= 2 && trimmed[0] == u'0' && (trimmed[1] == u'x' || trimmed[1] == u'X')) i = 2;
    quint64 value = 0;
    for (; i < trimmed.size(); ++i) {
        const int digit = hexDigit(trimmed[i]);
        if (digit < 0) break;
        value = (value << 4) | static_cast<quint64>(digit);
        value &= 0xffffffffffffULL;  // more than 12 digits cannot matter for 3 or 6 characters
    }

    // Six characters: the low 24 bits read as rr gg bb, so "1a2b3c" gives 26, 43 and 60 of 255. A
    // scan that stopped early still yields a colour: "abcxyz" reads as 0x000abc.
    if (trimmed.size() == 6) {
        return QColor::fromRgbF(static_cast<float>(((value >> 16) & 0xff) / 255.0),
                                static_cast<float>(((value >> 8) & 0xff) / 255.0),
                                static_cast<float>((value & 0xff) / 255.0), 1.0f);
    }
    // Three characters: each nibble times 17 doubles the digit, so 'a' (10) becomes 170, the same
    // as "aa".
    if (trimmed.size() == 3) {
        return QColor::fromRgbF(static_cast<float>(((value >> 8) & 0xf) * 17 / 255.0),
                                static_cast<float>(((value >> 4) & 0xf) * 17 / 255.0),
                                static_cast<float>((value & 0xf) * 17 / 255.0), 1.0f);
    }
    return std::nullopt;
}

AppearanceRequest parseAppearanceRequest(QStringView text) {
    const QString value = text.trimmed().toString().toLower();
    if (value == u"light") return AppearanceRequest::Light;
    if (value == u"dark") return AppearanceRequest::Dark;
    return AppearanceRequest::Auto;
}

// Forced requests return from the switch, so the portal value and the palette are looked at only
// in Auto mode.
Appearance resolveAppearance(AppearanceRequest request, std::optional<unsigned> portalColorScheme,
                             const QPalette& desktopPalette) {
    switch (request) {
    case AppearanceRequest::Light:
        return Appearance::Light;
    case AppearanceRequest::Dark:
        return Appearance::Dark;
    case AppearanceRequest::Auto:
        break;
    }
    // Comparing an empty optional is false, so a missing portal value, a 0, or any other number
    // all fall through to the palette test.
    if (portalColorScheme == 1u) return Appearance::Dark;
    if (portalColorScheme == 2u) return Appearance::Light;
    const QColor window = desktopPalette.color(QPalette::Active, QPalette::Window);
    const QColor text = desktopPalette.color(QPalette::Active, QPalette::WindowText);
    // A window darker than its text means dark: window lightness 0.1 against text 0.9 gives Dark.
    // Equal lightness gives Light.
    return window.lightnessF() < text.lightnessF() ? Appearance::Dark : Appearance::Light;
}

// Receives the portal's SettingChanged signal (a slot is needed for a D-Bus connection).
class PortalWatcher : public QObject {
    Q_OBJECT
public:
    // Parented to the Theme, so Qt deletes it together with the Theme.
    explicit PortalWatcher(Theme* theme) : QObject(theme), theme_(theme) {}

public slots:
    // The parameters match the portal's SettingChanged arguments (two strings and a variant), so
    // the string-based SLOT connection can bind to it.
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
        if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) return;
        bool ok = false;
        // A value that cannot convert to an unsigned clears portalScheme_, so resolution falls
        // back to the desktop palette.
        const unsigned scheme = value.variant().toUInt(&ok);
        theme_->portalScheme_ = ok ? std::optional<unsigned>(scheme) : std::nullopt;
        // reresolve applies and signals only when the appearance actually changes.
        theme_->reresolve();
    }

private:
    Theme* theme_;
};

namespace {

constexpr auto portalService = "org.freedesktop.portal.Desktop";
constexpr auto portalPath = "/org/freedesktop/portal/desktop";
constexpr auto portalInterface = "org.freedesktop.portal.Settings";

// A synchronous Settings.Read of the colour-scheme key. Every failure (no session bus, an error
// reply, a timeout, an empty or non-numeric answer) returns none, which resolveAppearance treats
// like no preference.
std::optional<unsigned> readPortalColorScheme() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(portalService), QLatin1String(portalPath),
                                                       QLatin1String(portalInterface), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // A short wait: start-up must not hang on a portal that does not answer.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 300);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    QVariant value = reply.arguments().constFirst();
    // The value arrives wrapped in one or two variants.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth) {
        // Each pass peels one QDBusVariant layer. The cap of three passes ends the loop on any
        // nesting, and a value that is still wrapped then fails toUInt.
        value = qvariant_cast<QDBusVariant>(value).variant();
    }
    bool ok = false;
    const unsigned scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme;
}

}  // namespace

// Private, so the only instance is the one made by instance().
Theme::Theme(QObject* parent) : QObject(parent) {}

Theme* Theme::instance() {
    // Created once and parented to qApp, so it is destroyed with the application; later calls
    // return the same pointer.
    static Theme* theme = new Theme(qApp);
    return theme;
}

// Looks up the current appearance through the singleton on every call, so a colour taken while
// painting follows a change at the next repaint.
QColor Theme::color(ThemeToken token, qreal opacity) { return color(token, appearance(), opacity); }

QColor Theme::color(ThemeToken token, Appearance appearance, qreal opacity) {
    const auto& p = resolvedPalette();
    // The enum value is the array index, so ThemeToken's order must match tokenValues, and both
    // arrays hold seven entries.
    const auto index = static_cast<std::size_t>(token);
    return withOpacity(appearance == Appearance::Dark ? p.dark[index] : p.light[index], opacity);
}

// Follows the current appearance only; there is no overload that takes an Appearance.
QColor Theme::red(qreal opacity) {
    const auto& p = resolvedPalette();
    return withOpacity(isDark() ? p.redDark : p.redLight, opacity);
}

QColor Theme::redText() { return redText(appearance()); }

QColor Theme::redText(Appearance appearance) {
    if (appearance == Appearance::Dark) return resolvedPalette().redDark;
    // The light red for message text is a fixed, darker colour that is not taken from redValues.
    return QColor(0xc6, 0x2a, 0x1f);
}

bool Theme::isDark() { return appearance() == Appearance::Dark; }

Appearance Theme::appearance() {
    const Theme* theme = instance();
    // A test override, when set, wins over the resolved current_; before startFollowingDesktop,
    // current_ is still Light.
    return theme->override_.value_or(theme->current_);
}

// WCAG relative luminance per channel, then (lighter + 0.05) / (darker + 0.05): white against
// black gives 1.05 / 0.05 = 21, and equal colours give 1. Alpha is not read.
double contrastRatio(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](float v) { return v <= 0.03928f ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A straight alpha blend per channel with a fully opaque result; the alpha of `under` is not read.
// Pure red at alpha 0.6 over white gives red 1.0, and green and blue 0.4.
QColor composite(const QColor& over, const QColor& under) {
    const float a = over.alphaF();
    return QColor::fromRgbF(over.redF() * a + under.redF() * (1 - a), over.greenF() * a + under.greenF() * (1 - a),
                            over.blueF() * a + under.blueF() * (1 - a));
}

// Starts from a default QPalette and overwrites only the roles listed; other roles keep Qt's
// defaults. The lambda binds the appearance argument, so every token comes from that appearance.
QPalette Theme::palette(Appearance appearance) {
    auto c = [appearance](ThemeToken token, qreal opacity = 1.0) { return color(token, appearance, opacity); };
    const bool dark = appearance == Appearance::Dark;
    QPalette p;
    const QColor background = c(ThemeToken::Background);
    const QColor surface = c(ThemeToken::Surface);
    const QColor text = c(ThemeToken::PrimaryText);
    const QColor secondary = c(ThemeToken::SecondaryText);
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    // Base (the fill of text fields) is white in light and a slightly lighter background in dark,
    // so fields stand apart from the window.
    p.setColor(QPalette::Base, dark ? background.lighter(115) : QColor(Qt::white));
    p.setColor(QPalette::AlternateBase, surface);
    p.setColor(QPalette::ToolTipBase, surface);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, secondary);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, surface);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, red(1.0));
    p.setColor(QPalette::Highlight, c(ThemeToken::Accent));
    p.setColor(QPalette::HighlightedText, c(ThemeToken::OnAccent));
    p.setColor(QPalette::Link, c(ThemeToken::Accent));
    p.setColor(QPalette::LinkVisited, c(ThemeToken::Highlight));
    p.setColor(QPalette::Light, dark ? surface.lighter(160) : QColor(Qt::white));
    p.setColor(QPalette::Midlight, dark ? surface.lighter(130) : surface.lighter(104));
    p.setColor(QPalette::Mid, secondary);
    p.setColor(QPalette::Dark, dark ? QColor(Qt::black) : secondary.darker(130));
    // Shadow is translucent black, stronger in dark (alpha 160 of 255) than in light (90).
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, dark ? 160 : 90));
    // Disabled text in all three text roles is the secondary token at 60 % of its alpha.
    const QColor disabledText = c(ThemeToken::SecondaryText, 0.6);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabledText);
    }
    p.setColor(QPalette::Disabled, QPalette::Highlight, secondary);
    return p;
}

// Guarded by following_, so a second call does nothing. A forced request skips the portal read,
// the watcher and the event filter; desktopPalette_ then stays a default palette, which
// resolveAppearance never reads for a forced request.
void Theme::startFollowingDesktop(std::optional<QPalette> desktopPalette) {
    if (following_) return;
    following_ = true;
    request_ = parseAppearanceRequest(qEnvironmentVariable("OSTINEL_APPEARANCE"));
    if (request_ == AppearanceRequest::Auto) {
        // The caller's palette is preferred because QGuiApplication::palette() may already hold a
        // palette the program set.
        desktopPalette_ = desktopPalette.value_or(QGuiApplication::palette());
        portalScheme_ = readPortalColorScheme();
        // Created even when the bus is not connected; in that case it is simply never called.
        auto* watcher = new PortalWatcher(this);
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            bus.connect(QLatin1String(portalService), QLatin1String(portalPath), QLatin1String(portalInterface),
                        QStringLiteral("SettingChanged"), watcher,
                        SLOT(settingChanged(QString, QString, QDBusVariant)));
        }
        // A filter installed on the application object sees events for every object; eventFilter
        // keeps only the ThemeChange sent to qApp itself.
        qApp->installEventFilter(this);
    }
    // Runs in every mode, so a forced request also sets current_, and the palette is applied once.
    current_ = resolveAppearance(request_, portalScheme_, desktopPalette_);
    apply(appearance());
}

void Theme::setAppearanceOverride(std::optional<Appearance> appearance) {
    const Appearance before = Theme::appearance();
    override_ = appearance;
    const Appearance after = Theme::appearance();
    // Applies only once following has started, so a test that forces an appearance without
    // following never replaces the application palette; once following, the palette is applied
    // again even if the appearance is unchanged.
    if (qApp && following_) apply(after);
    if (before != after) emit appearanceChanged();
}

// Reached from PortalWatcher after portalScheme_ changes; a change that leaves the appearance
// (override included) as it was does nothing.
void Theme::reresolve() {
    const Appearance before = appearance();
    current_ = resolveAppearance(request_, portalScheme_, desktopPalette_);
    const Appearance after = appearance();
    if (before != after) {
        apply(after);
        emit appearanceChanged();
    }
}

QPalette Theme::readDesktopPalette() {
    // The application palette is ours; to see the desktop's, clear ours for a moment.
    applying_ = true;
    // Clearing the application palette makes Qt fall back to the platform palette, which is then
    // read; eventFilter applies the program's palette again right after.
    QApplication::setPalette(QPalette());
    QPalette desktop = QGuiApplication::palette();
    applying_ = false;
    return desktop;
}

// applying_ is set around setPalette so that eventFilter ignores any ThemeChange delivered during
// the call.
void Theme::apply(Appearance appearance) {
    applying_ = true;
    QApplication::setPalette(palette(appearance));
    applying_ = false;
    // Hand-drawn views read the tokens at paint time: ask every window to paint again.
    for (QWidget* w : QApplication::topLevelWidgets()) w->update();
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
    // Only the application's own ThemeChange counts, and only while following and outside the
    // program's own palette writes.
    if (watched == qApp && event->type() == QEvent::ThemeChange && !applying_ && following_) {
        const Appearance before = appearance();
        // Reads the platform palette again, because a desktop theme switch can change it without
        // any portal signal.
        desktopPalette_ = readDesktopPalette();
        current_ = resolveAppearance(request_, portalScheme_, desktopPalette_);
        // Applied even when the appearance is unchanged, because readDesktopPalette has just
        // cleared the application palette.
        apply(appearance());
        if (appearance() != before) emit appearanceChanged();
    }
    // Always passes the event on; the filter only observes.
    return QObject::eventFilter(watched, event);
}

}  // namespace ostinel::ui

#include "Theme.moc"
