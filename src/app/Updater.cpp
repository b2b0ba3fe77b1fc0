#include "app/Updater.h"

#include "platform/AppInfo.h"

#include <QByteArray>
#include <QUrl>

namespace ostinel::ui {

std::optional<QString> buildSettingString(std::optional<QString> value) {
    if (!value) return std::nullopt;
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1String("$("))) return std::nullopt;
    return trimmed;
}

bool isUpdaterConfigured(std::optional<QString> feedURL, std::optional<QString> publicKey) {
    const std::optional<QString> feed = buildSettingString(std::move(feedURL));
    if (!feed) return false;
    const QUrl url(*feed, QUrl::StrictMode);
    if (!url.isValid()) return false;
    // QUrl lowers the scheme's letters; the test compares the text as written.
    const qsizetype colon = feed->indexOf(QLatin1Char(':'));
    if (colon < 0 || QStringView(*feed).left(colon) != QLatin1String("https")) return false;
    if (url.scheme() != QLatin1String("https")) return false;

    const std::optional<QString> key = buildSettingString(std::move(publicKey));
    if (!key) return false;
    const QByteArray text = key->toLatin1();
    if (text.size() % 4 != 0) return false;  // standard base64 is padded to whole quads
    for (const char c : text) {
        const bool inAlphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '+' || c == '/' || c == '=';
        if (!inAlphabet) return false;
    }
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok && decoded.decoded.size() == 32;
}

bool isUpdaterConfigured() {
    auto setting = [](std::string_view value) {
        return std::optional<QString>(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
    };
    return isUpdaterConfigured(setting(AppInfo::updateFeedURL), setting(AppInfo::updatePublicKey));
}

std::unique_ptr<Updater> makeUpdater(bool configured, QObject* parent) {
    // No update component is built in: a configured build still checks nothing, and the menu
    // item stays disabled because the null updater never allows a check.
    Q_UNUSED(configured);
    return std::make_unique<NullUpdater>(parent);
}

}  // namespace ostinel::ui
