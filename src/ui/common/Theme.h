#pragma once
// The program's palette: seven colour tokens, each a light and a dark sRGB value, resolved for
// the current appearance at the moment they are asked for. Views call `Theme::color` while they
// paint, never cache the result, and repaint on `appearanceChanged`.
//
// The appearance comes from OSTINEL_APPEARANCE ("light", "dark" or "auto"; unset means auto). In
// auto mode the desktop portal's colour-scheme setting decides when it is present, else the
// lightness of the desktop's own palette; both are read again when the desktop changes them.

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QStringView>

#include <optional>

namespace ostinel::ui {

enum class ThemeToken { Background, Surface, PrimaryText, SecondaryText, Accent, Highlight, OnAccent };

enum class Appearance { Light, Dark };

/// Small secondary text on a Surface panel (the tempo panel's "Tap", "Downbeat", "Reset"): the
/// secondary token reaches only 4.47:1 there in light, below the 4.5 small text needs, so such
/// text is the primary text at this opacity (5.7:1 in light, 7.9:1 in dark).
inline constexpr qreal secondaryOnSurfaceOpacity = 0.65;

/// The contrast ratio of two opaque colours as WCAG defines it (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);
/// `over` (with its alpha) laid on the opaque `under`.
QColor composite(const QColor& over, const QColor& under);

/// What OSTINEL_APPEARANCE asks for.
enum class AppearanceRequest { Light, Dark, Auto };

/// Parses one colour text: characters that are neither letters nor digits are dropped at both
/// ends, then the leading hexadecimal digits (an optional 0x prefix) are scanned. Six characters
/// give rrggbb, three give rgb with each digit doubled. Any other length gives none.
std::optional<QColor> parseThemeHex(QStringView text);

/// "light", "dark", "auto" (any letter case, spaces ignored); anything else, or empty, is auto.
AppearanceRequest parseAppearanceRequest(QStringView text);

/// The resolver's rule: a forced appearance wins; in auto mode the portal's colour-scheme value
/// (1 prefers dark, 2 prefers light, 0 no preference) decides when it states a preference, else
/// a dark window colour in the desktop palette means dark.
Appearance resolveAppearance(AppearanceRequest request, std::optional<unsigned> portalColorScheme,
                             const QPalette& desktopPalette);

class Theme : public QObject {
    Q_OBJECT
public:
    /// The process-wide instance (made on first use, main thread).
    static Theme* instance();

    /// The token for the current appearance, with its alpha multiplied by `opacity`.
    static QColor color(ThemeToken token, qreal opacity = 1.0);
    /// The token for a given appearance.
    static QColor color(ThemeToken token, Appearance appearance, qreal opacity = 1.0);
    /// The standard red for recording, mute, errors and destructive actions.
    static QColor red(qreal opacity = 1.0);
    /// The red of a message's text: the standard red reads at only 3.1:1 on a light panel, so
    /// light text takes a darker one (4.9:1 there); the dark look keeps the standard red.
    static QColor redText();
    static QColor redText(Appearance appearance);
    static bool isDark();
    static Appearance appearance();

    /// A palette for Qt's own widgets (Fusion) built from the tokens of `appearance`.
    static QPalette palette(Appearance appearance);

    /// Reads OSTINEL_APPEARANCE, the portal and the desktop palette (`desktopPalette`: the
    /// application palette before the program set its style; none: the current one), applies the
    /// palette to the application and starts following changes. Called once by the program after
    /// the QApplication exists; without it the appearance is light (or what a test forces).
    void startFollowingDesktop(std::optional<QPalette> desktopPalette = std::nullopt);

    /// Forces an appearance (tests), or returns to the resolved one with none.
    void setAppearanceOverride(std::optional<Appearance> appearance);

    /// Resolves again and, when the result differs, applies it and emits `appearanceChanged`.
    void reresolve();

signals:
    void appearanceChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit Theme(QObject* parent = nullptr);
    void apply(Appearance appearance);
    QPalette readDesktopPalette();
    friend class PortalWatcher;

    Appearance current_ = Appearance::Light;
    std::optional<Appearance> override_;
    AppearanceRequest request_ = AppearanceRequest::Auto;
    std::optional<unsigned> portalScheme_;
    QPalette desktopPalette_;
    bool following_ = false;
    bool applying_ = false;
};

}  // namespace ostinel::ui
