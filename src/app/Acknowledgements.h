#pragma once
// What the About window credits: the projects this program really builds on and links, each
// with its licence text, read from the program's resources (":/licenses/<base name>.txt"). The
// build copies those texts from the Debian packages' copyright files.

#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace ostinel {
struct ModelDownloadSource;
}

namespace ostinel::ui {

struct Acknowledgement {
    QString id;
    QString name;
    QString summary;
    QString licenseSummary;
    std::optional<QUrl> url;
    QString licenseFileBaseName;

    /// The list for this build's configuration, in the order shown.
    static const std::vector<Acknowledgement>& all();
    /// The list for a build that downloads models from `models` (where it pins them down) and
    /// checks for updates or not: each entry says only what such a build does.
    static std::vector<Acknowledgement> forBuild(const ModelDownloadSource& models, bool checksForUpdates);
};

/// The licence text of a resource base name, or "License text not found in bundle." /
/// "License text could not be read.".
QString loadLicenseText(const QString& licenseFileBaseName);
/// The same for a file path (resources are paths beginning with ":/").
QString licenseTextAt(const QString& path);
/// A licence text as a box of any width shows it well: the lines of a paragraph that were broken
/// at about 70 columns become one line, which the box wraps at its own width (a narrower box
/// would otherwise leave a word or two on every other line). A line that ends a paragraph, a
/// short line (a title, a list entry, a file name), a field ("License: ...") and a list item
/// keep their breaks; indentation stays at the start of each kept line.
QString reflowLicenseText(const QString& text);

}  // namespace ostinel::ui
