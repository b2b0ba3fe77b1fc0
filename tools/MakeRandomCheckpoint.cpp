// Writes a full-size checkpoint of the hybrid transformer network with seeded random weights,
// in the format the loader reads, for benchmarks and manual runs, and says where Ostinel looks
// for it. Never commit its output.
//
//   ostinel_make_random_checkpoint <folder> [htdemucs|htdemucs_6s] [seed]
//   ostinel_make_random_checkpoint --help

#include "separation/network/CheckpointLoader.h"
#include "separation/network/RandomCheckpoint.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Where the program looks for the model, and whether `folder` is one of those places.
void tellWhereOstinelLooks(const std::string& folder, const std::string& name) {
    const auto model = ostinel::demucsStemSeparationModelFromRawValue(name);
    if (!model) return;
    const QString install = ostinel::modelVersionDirectory() + "/" + QString::fromStdString(name);
    const QStringList candidates = ostinel::modelFolderCandidates(*model, install);
    const QString written = QDir::cleanPath(QFileInfo(QString::fromStdString(folder)).absoluteFilePath());
    bool found = false;
    for (const QString& candidate : candidates) found = found || QDir::cleanPath(candidate) == written;
    if (found) {
        std::printf("Ostinel finds the %s there (a running Ostinel when its stem mixer is shown again).\n",
                    std::string(ostinel::displayName(*model)).c_str());
        return;
    }
    // $VESKIT_MODEL_DIR may name the folder itself, or its parent when it is named after the model.
    const bool namedAfterModel = QFileInfo(written).fileName() == QString::fromStdString(name);
    const std::string variable =
        written.toStdString() +
        (namedAfterModel ? " (or at " + QFileInfo(written).path().toStdString() + ")" : std::string());
    std::printf("Ostinel does not look there. To use it, write it into %s:\n  %s %s %s\n"
                "or point VESKIT_MODEL_DIR at %s.\n",
                install.toStdString().c_str(), "ostinel_make_random_checkpoint", install.toStdString().c_str(),
                name.c_str(), variable.c_str());
}

void printUsage(std::FILE* stream, const char* program) {
    std::fprintf(stream,
                 "usage: %s <folder> [htdemucs|htdemucs_6s] [seed]\n"
                 "Writes a full-size checkpoint with seeded random weights into <folder>.\n"
                 "  -h, --help  print this and write nothing\n",
                 program);
}

}  // namespace

int main(int argc, char** argv) {
    // Options are looked at before anything is written: a folder named "--help" is never wanted.
    std::vector<std::string> arguments;
    bool optionsEnded = false;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == "-h" || argument == "--help")) {
            printUsage(stdout, argv[0]);
            return 0;
        } else if (!optionsEnded && argument.size() > 1 && argument.front() == '-') {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argument.c_str());
            printUsage(stderr, argv[0]);
            return 2;
        } else {
            arguments.push_back(argument);
        }
    }
    if (arguments.empty() || arguments.size() > 3) {
        printUsage(stderr, argv[0]);
        return 2;
    }
    const std::string folder = arguments[0];
    const std::string name = arguments.size() >= 2 ? arguments[1] : "htdemucs";
    std::vector<std::string> sources{"drums", "bass", "other", "vocals"};
    if (name == "htdemucs_6s") {
        sources.push_back("guitar");
        sources.push_back("piano");
    } else if (name != "htdemucs") {
        std::fprintf(stderr, "unknown variant %s (htdemucs or htdemucs_6s)\n", name.c_str());
        return 2;
    }
    std::uint64_t seed = 1;
    if (arguments.size() == 3) {
        char* end = nullptr;
        seed = std::strtoull(arguments[2].c_str(), &end, 10);
        if (arguments[2].empty() || !end || *end != '\0') {
            std::fprintf(stderr, "seed must be a decimal integer\n");
            return 2;
        }
    }
    try {
        const auto count = ostinel::writeRandomCheckpoint(folder, name, ostinel::fullSizeHTDemucsConfig(sources), seed);
        std::printf("wrote %s/%s.safetensors (%lld parameters, seed %llu)\n", folder.c_str(), name.c_str(),
                    static_cast<long long>(count), static_cast<unsigned long long>(seed));
        // Read it back through the loader the application uses.
        const auto model = ostinel::loadDemucsModel(ostinel::DemucsModelDescriptor{name, sources, 44100, 2, 8.0},
                                                    std::filesystem::path(folder), ostinel::ModelSearchRoots{});
        std::printf("loaded back: %zu sources at %lld Hz\n", model->descriptor().sourceNames.size(),
                    static_cast<long long>(model->descriptor().sampleRate));
        tellWhereOstinelLooks(folder, name);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
