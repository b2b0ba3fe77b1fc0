// Prepares what the stem scenarios need, in the data folder the program would use (the same
// XDG variables): a small random stem model installed as a download leaves it, and test songs.
//
//   ostinel_stems_fixture install-model [htdemucs|htdemucs_6s] [segment seconds]
//   ostinel_stems_fixture write-song <path> <seconds> [frequency]

#include "StemTestSupport.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string command = argc >= 2 ? argv[1] : "";
    try {
        if (command == "install-model" && argc <= 4) {
            const std::string name = argc >= 3 ? argv[2] : "htdemucs";
            const auto model = ostinel::demucsStemSeparationModelFromRawValue(name);
            if (!model) {
                std::fprintf(stderr, "unknown model %s\n", name.c_str());
                return 2;
            }
            const double segment = argc == 4 ? std::strtod(argv[3], nullptr) : 0.1;
            if (!(segment > 0.01 && segment < 60.0)) {
                std::fprintf(stderr, "segment seconds must lie between 0.01 and 60\n");
                return 2;
            }
            ostinel::testing::installRandomStemModel(*model, segment);
            return 0;
        }
        if (command == "write-song" && (argc == 4 || argc == 5)) {
            const double seconds = std::strtod(argv[3], nullptr);
            const double frequency = argc == 5 ? std::strtod(argv[4], nullptr) : 220.0;
            if (!(seconds > 0.0 && seconds <= 600.0) || !(frequency > 0.0 && frequency < 20000.0)) {
                std::fprintf(stderr, "seconds must lie in (0, 600], frequency in (0, 20000)\n");
                return 2;
            }
            ostinel::testing::writeTestSong(argv[2], seconds, frequency);
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s install-model [htdemucs|htdemucs_6s] [segment seconds]\n"
                 "       %s write-song <path> <seconds> [frequency]\n",
                 argv[0], argv[0]);
    return 2;
}
