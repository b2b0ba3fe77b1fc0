/*
 * Builds the fixed list of acknowledged projects, with two summaries worded after what this build
 * downloads, and reads and reflows the bundled licence texts that the About window's cards show.
 * Acknowledgement::all computes the list once per process from the configured model source and
 * updater setting; forBuild takes both as parameters. loadLicenseText turns a base name into a
 * resource path, and licenseTextAt turns each failure into a message to display. reflowLicenseText
 * joins hard-wrapped prose back into paragraphs, leaving fields, list items, comments and rules on
 * their own lines.
 */
#include "app/Acknowledgements.h"

#include "app/Updater.h"
#include "separation/stems/ModelStore.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

namespace ostinel::ui {

namespace {

// What this build does with the pretrained weights: download them (from where), or only use
// the copies the musician places in the model folder that the paragraph above names.
QString weightsSummary(const ModelDownloadSource& models) {
    // Each model goes into one of two groups, depending on whether the source has a verified entry
    // for it; display names are lowercased to sit mid-sentence.
    QStringList downloaded, placed;
    for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
        const QString name = QString::fromUtf8(displayName(model).data(), qsizetype(displayName(model).size())).toLower();
        (hasVerifiedSource(models, model) ? downloaded : placed).push_back(name);
    }
    const QString weights = QStringLiteral("The pretrained model weights of the Demucs authors");
    const QString host = models.baseURL.host();
    // There are three wordings: every model downloaded, none downloaded, or a mix that names both
    // groups joined with "and". The host is taken from the source's base URL.
    if (placed.isEmpty()) {
        return weights + QStringLiteral(", downloaded from %1 when a split first needs them and checked against their "
                                        "SHA-256 digests before use.").arg(host);
    }
    if (downloaded.isEmpty()) {
        return weights + QStringLiteral(". This build downloads none: stem separation uses the copies you place in "
                                        "the model folder named above.");
    }
    return weights + QStringLiteral(". This build downloads those of the %1 from %2 and checks them against their "
                                    "SHA-256 digests before use; for the %3 it uses the copies you place in the model "
                                    "folder named above.")
                         .arg(downloaded.join(QStringLiteral(" and ")), host, placed.join(QStringLiteral(" and ")));
}

}  // namespace

const std::vector<Acknowledgement>& Acknowledgement::all() {
    // Static local: built on the first call and never rebuilt, so configuration changes later in
    // the process do not alter the list.
    static const std::vector<Acknowledgement> list = forBuild(ModelDownloadSource::configured(), isUpdaterConfigured());
    return list;
}

std::vector<Acknowledgement> Acknowledgement::forBuild(const ModelDownloadSource& models, bool checksForUpdates) {
    // Any model with a verified source, or a configured updater, means the build downloads
    // something; this flag only changes the wording of the Qt entry.
    bool downloadsModels = false;
    for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
        downloadsModels = downloadsModels || hasVerifiedSource(models, model);
    }
    const bool downloads = downloadsModels || checksForUpdates;
    auto url = [](const char* text) { return std::optional<QUrl>(QUrl(QString::fromLatin1(text))); };
    // Each entry gives an id, a display name, a summary, a licence line, an address and the base
    // name of its licence file.
    return std::vector<Acknowledgement>{
        {QStringLiteral("demucs"), QStringLiteral("Demucs"),
         QStringLiteral("Hybrid Spectrogram and Waveform Source Separation by Meta AI Research. The htdemucs "
                        "architecture used for stem separation originates from this PyTorch implementation."),
         QStringLiteral("MIT License (source code)"), url("https://github.com/facebookresearch/demucs"),
         QStringLiteral("Demucs")},
        {QStringLiteral("htdemucs-weights"), QStringLiteral("htdemucs Pretrained Weights"),
         weightsSummary(models),
         QStringLiteral("MIT License"), url("https://github.com/facebookresearch/demucs"),
         QStringLiteral("htdemucs-Weights")},
        {QStringLiteral("qt"), QStringLiteral("Qt"),
         downloads ? QStringLiteral("The application framework that draws Ostinel's windows and runs its events, "
                                    "files, settings and downloads (Qt Base and Qt SVG).")
                   : QStringLiteral("The application framework that draws Ostinel's windows and runs its events, "
                                    "files and settings (Qt Base and Qt SVG)."),
         QStringLiteral("GNU LGPL 3.0, or GNU GPL 2.0 or later"), url("https://www.qt.io/"),
         QStringLiteral("Qt")},
        {QStringLiteral("ffmpeg"), QStringLiteral("FFmpeg"),
         QStringLiteral("The libraries that decode the audio files you add, write the separated stems and convert "
                        "sample rates."),
         QStringLiteral("GNU LGPL 2.1 or later; GNU GPL 2.0 or later as built by Debian"),
         url("https://ffmpeg.org/"), QStringLiteral("FFmpeg")},
        {QStringLiteral("rubberband"), QStringLiteral("Rubber Band Library"),
         QStringLiteral("The time-stretching library that changes the playback speed without changing the pitch."),
         QStringLiteral("GNU GPL 2.0 or later"), url("https://breakfastquay.com/rubberband/"),
         QStringLiteral("RubberBand")},
        {QStringLiteral("fftw"), QStringLiteral("FFTW"),
         QStringLiteral("The fast Fourier transform library behind the spectrograms of the stem separation."),
         QStringLiteral("GNU GPL 2.0 or later"), url("https://www.fftw.org/"), QStringLiteral("FFTW")},
        {QStringLiteral("portaudio"), QStringLiteral("PortAudio"),
         QStringLiteral("The portable audio output library that plays Ostinel's sound on your output device."),
         QStringLiteral("MIT License"), url("https://www.portaudio.com/"), QStringLiteral("PortAudio")},
        {QStringLiteral("openblas"), QStringLiteral("OpenBLAS"),
         QStringLiteral("The optimised linear algebra library that computes the matrix products of the stem "
                        "separation network."),
         QStringLiteral("BSD 3-Clause License"), url("https://www.openblas.net/"), QStringLiteral("OpenBLAS")},
        {QStringLiteral("onednn"), QStringLiteral("oneDNN"),
         QStringLiteral("The oneAPI Deep Neural Network Library, whose matrix and convolution kernels speed up the "
                        "stem separation network on the processor."),
         QStringLiteral("Apache License 2.0"), url("https://github.com/oneapi-src/oneDNN"),
         QStringLiteral("oneDNN")},
        {QStringLiteral("nlohmann-json"), QStringLiteral("JSON for Modern C++"),
         QStringLiteral("The JSON library that reads and writes your library, your patterns and the model "
                        "configurations."),
         QStringLiteral("MIT License"), url("https://github.com/nlohmann/json"), QStringLiteral("nlohmann-json")},
    };
}

QString licenseTextAt(const QString& path) {
    QFile file(path);
    // A missing file is told apart from one that cannot be opened or read. Every failure returns a
    // message string, so callers always have text to show.
    if (!file.exists()) return QStringLiteral("License text not found in bundle.");
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("License text could not be read.");
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return QStringLiteral("License text could not be read.");
    // The whole file is decoded as UTF-8 at once; any invalid byte sequence rejects it instead of
    // showing replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return QStringLiteral("License text could not be read.");
    return text;
}

QString loadLicenseText(const QString& licenseFileBaseName) {
    // For example, "FFTW" reads :/licenses/FFTW.txt from the resources.
    return licenseTextAt(QStringLiteral(":/licenses/") + licenseFileBaseName + QStringLiteral(".txt"));
}

namespace {

// A line this long (tabs counted as 8 columns) was broken because it reached the text's width.
constexpr int brokenAtWidth = 60;

int columns(const QString& line) {
    int n = 0;
    // Tabs advance to the next multiple of 8: "ab\tc" counts 1, 2, then 8 for the tab, then 9.
    for (const QChar c : line) n = c == QLatin1Char('\t') ? (n / 8 + 1) * 8 : n + 1;
    return n;
}

int indentation(const QString& line) {
    int n = 0;
    while (n < line.size() && line[n].isSpace()) ++n;
    // Counts only the leading whitespace, so a one-tab indent is 8 columns and two tabs are 16.
    return columns(line.left(n));
}

// Whether `line` goes on the line broken before it: prose at about the same indentation. Not a
// field, a comment, a list item or a rule, and not a single word (a file of a list of files), nor
// a line indented deeper (the next holder of a "Copyright:" field).
bool continues(const QString& previous, const QString& line) {
    static const QRegularExpression entry(QStringLiteral(
        "^(?:[A-Za-z][A-Za-z0-9-]*:(?:\\s|$)|\\s*#|\\s*(?:[-*\u2022]|\\(?(?:[0-9]{1,3}|[a-zA-Z])[.)])\\s|\\s*={3,})"));
    const QString words = line.trimmed();
    // A continuation also needs at least two words and an indent at most 4 columns deeper than the
    // line before: after a line at 0, one at 4 continues but one at 6 starts anew.
    return !words.isEmpty() && words.contains(QLatin1Char(' ')) && !entry.match(line).hasMatch() &&
           indentation(line) <= indentation(previous) + 4;
}

}  // namespace

QString reflowLicenseText(const QString& text) {
    // Windows line ends are normalised first, so no \r ends up inside a joined paragraph.
    const QStringList lines = QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(QLatin1Char('\n'));
    QStringList out;
    QString previous;  // the source line before, when it was broken at the width
    for (const QString& line : lines) {
        // A line is joined only when the source line just before it was long enough to have been
        // broken; a short or blank line empties previous and so ends the paragraph. out is never
        // empty here, because previous is set only after a line has been appended.
        if (!previous.isEmpty() && continues(previous, line)) {
            out.last() += QLatin1Char(' ') + line.trimmed();
        } else {
            out.append(line);
        }
        // previous holds the raw source line, not the joined one, so joins chain line by line:
        // lines of 72, 70 and 30 columns become one, and the line after the 30-column one starts
        // anew.
        previous = !line.trimmed().isEmpty() && columns(line) >= brokenAtWidth ? line : QString();
    }
    return out.join(QLatin1Char('\n'));
}

}  // namespace ostinel::ui
