#include "transcription/PatternStore.h"

#include "platform/AppPaths.h"
#include "transcription/PatternJson.h"
#include "transcription/TranscriptionEngine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace ostinel {

namespace {

const QString patternsFileName = QStringLiteral("patterns.json");

void printLine(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

PatternStore::PatternStore(QObject* parent) : PatternStore(AppPaths::patternsDirectory(), parent) {}

PatternStore::PatternStore(const QString& directory, QObject* parent) : QObject(parent), saveDirectory_(directory) {
    // A folder that cannot be made shows up as a failed save, with the reason.
    QDir().mkpath(saveDirectory_);
    load();
}

QString PatternStore::fileName() const { return QDir(saveDirectory_).filePath(patternsFileName); }

void PatternStore::load() {
    const QString path = fileName();
    if (!QFileInfo::exists(path)) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        unreadableFileInPlace_ = true;
        printLine("Failed to load patterns: " + file.errorString().toStdString());
        return;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        unreadableFileInPlace_ = true;
        printLine("Failed to load patterns: " + file.errorString().toStdString());
        return;
    }
    try {
        patterns_ = decodePatternsFile(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const PatternJsonError& error) {
        unreadableFileInPlace_ = true;
        printLine(std::string("Failed to load patterns: ") + error.what());
        return;
    }
    emit patternsChanged();
}

bool PatternStore::moveUnreadableFileAside() {
    QDir directory(saveDirectory_);
    if (!QFileInfo::exists(fileName())) return true;  // gone meanwhile: nothing left to keep
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString asideName = patternsFileName + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(directory.filePath(asideName)); ++n) {
        asideName = patternsFileName + QStringLiteral(".unreadable-") + stamp + QStringLiteral("-") + QString::number(n);
    }
    if (!directory.rename(patternsFileName, asideName)) return false;
    printLine("Kept the unreadable patterns file as " + directory.filePath(asideName).toStdString());
    return true;
}

void PatternStore::save() {
    std::string bytes;
    try {
        bytes = encodePatternsFile(patterns_);
    } catch (const PatternJsonError& error) {
        printLine(std::string("Failed to save patterns: ") + error.what());
        return;
    }
    if (unreadableFileInPlace_) {
        if (!moveUnreadableFileAside()) {
            printLine("Failed to save patterns: the unreadable file " + fileName().toStdString() +
                      " could not be moved aside, so it is left untouched");
            return;
        }
        unreadableFileInPlace_ = false;
    }
    QSaveFile file(fileName());
    if (!file.open(QIODevice::WriteOnly)) {
        printLine("Failed to save patterns: " + file.errorString().toStdString());
        return;
    }
    const auto size = static_cast<qint64>(bytes.size());
    if (file.write(bytes.data(), size) != size || !file.commit()) {
        printLine("Failed to save patterns: " + file.errorString().toStdString());
    }
}

std::vector<Pattern> PatternStore::patternsForSong(const Uuid& songID) const {
    std::vector<Pattern> result;
    for (const auto& pattern : patterns_) {
        if (pattern.songID == songID) result.push_back(pattern);
    }
    return result;
}

Pattern PatternStore::createPattern(const TranscriptionEngine& engine, const QString& name, const Uuid& songID) {
    Pattern pattern;
    pattern.id = Uuid::random();
    pattern.songID = songID;
    pattern.name = name.toStdString();
    pattern.createdAt = secondsSinceReferenceDateNow();
    pattern.passes = engine.passes();
    pattern.interpretationConfig = engine.config();
    pattern.renderingDirectives = engine.renderingDirectives();
    pattern.editState = engine.editState();
    patterns_.push_back(pattern);
    emit patternsChanged();
    save();
    return pattern;
}

void PatternStore::updatePattern(const Uuid& patternID, const TranscriptionEngine& engine) {
    Pattern* pattern = findPattern(patternID);
    if (!pattern) return;
    if (!engine.songID() || *engine.songID() != pattern->songID) return;
    pattern->passes = engine.passes();
    pattern->interpretationConfig = engine.config();
    pattern->renderingDirectives = engine.renderingDirectives();
    pattern->editState = engine.editState();
    emit patternsChanged();
    save();
}

template <class Condition>
void PatternStore::removePatterns(Condition condition) {
    std::erase_if(patterns_, condition);
    emit patternsChanged();
    save();
}

void PatternStore::deletePattern(const Uuid& patternID) {
    removePatterns([&](const Pattern& p) { return p.id == patternID; });
}

void PatternStore::deletePatternsOfSong(const Uuid& songID) {
    removePatterns([&](const Pattern& p) { return p.songID == songID; });
}

std::optional<PatternTag> PatternStore::addTag(const Uuid& patternID, double timestamp,
                                               std::optional<double> endTimestamp, std::optional<QString> label) {
    Pattern* pattern = findPattern(patternID);
    if (!pattern) return std::nullopt;
    PatternTag tag;
    tag.id = Uuid::random();
    tag.timestamp = timestamp;
    tag.endTimestamp = endTimestamp;
    if (label) tag.label = label->toStdString();
    pattern->tags.push_back(tag);
    sortTags(*pattern);
    emit patternsChanged();
    save();
    return tag;
}

void PatternStore::removeTag(const Uuid& patternID, const Uuid& tagID) {
    Pattern* pattern = findPattern(patternID);
    if (!pattern) return;
    std::erase_if(pattern->tags, [&](const PatternTag& t) { return t.id == tagID; });
    emit patternsChanged();
    save();
}

void PatternStore::updateTag(const Uuid& patternID, const PatternTag& tag) {
    Pattern* pattern = findPattern(patternID);
    if (!pattern) return;
    const auto it = std::find_if(pattern->tags.begin(), pattern->tags.end(),
                                 [&](const PatternTag& t) { return t.id == tag.id; });
    if (it == pattern->tags.end()) return;
    *it = tag;
    sortTags(*pattern);
    emit patternsChanged();
    save();
}

Pattern* PatternStore::findPattern(const Uuid& patternID) {
    const auto it =
        std::find_if(patterns_.begin(), patterns_.end(), [&](const Pattern& p) { return p.id == patternID; });
    return it == patterns_.end() ? nullptr : &*it;
}

void PatternStore::sortTags(Pattern& pattern) {
    // A time that is not a number sorts after every other, so the order stays well defined.
    std::stable_sort(pattern.tags.begin(), pattern.tags.end(), [](const PatternTag& a, const PatternTag& b) {
        if (std::isnan(a.timestamp)) return false;
        if (std::isnan(b.timestamp)) return true;
        return a.timestamp < b.timestamp;
    });
}

}  // namespace ostinel
