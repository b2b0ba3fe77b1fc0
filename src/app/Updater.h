#pragma once
// The update check. On Linux the package manager installs new versions, so the program never
// replaces its own files; an updater may only look for news of a newer version. The build is
// configured for it when AppInfo carries an https feed and a base64 signing key of 32 bytes;
// otherwise (the default) the program runs with the null updater and "Check for Updates…" is
// disabled.

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string_view>

namespace ostinel::ui {

/// One build setting as usable text: trimmed; none when empty or when it is a placeholder that
/// was never expanded (it begins with "$(").
std::optional<QString> buildSettingString(std::optional<QString> value);

/// The configuration test: the feed, through `buildSettingString`, parses as a URL whose scheme
/// is exactly "https"; the key, through `buildSettingString`, decodes as standard base64 (any
/// other character, a line break included, fails) to exactly 32 bytes.
bool isUpdaterConfigured(std::optional<QString> feedURL, std::optional<QString> publicKey);
/// The test on this build's AppInfo settings.
bool isUpdaterConfigured();

class Updater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    /// Whether a check may start now.
    virtual bool canCheckForUpdates() const = 0;
    /// A check the user asked for.
    virtual void checkForUpdates() = 0;

signals:
    void canCheckForUpdatesChanged(bool canCheck);
};

/// The updater of a build without update configuration: it never checks.
class NullUpdater : public Updater {
    Q_OBJECT
public:
    using Updater::Updater;
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
};

/// The updater this build uses (today always the null updater: no update component is built in).
std::unique_ptr<Updater> makeUpdater(bool configured, QObject* parent = nullptr);

}  // namespace ostinel::ui
