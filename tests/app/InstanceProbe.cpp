// A start of the program's gate in a process of its own, for the gate's tests:
//
//     ostinel_instance_probe DATA_FOLDER ANSWER_MS [FILE...]
//
// claims DATA_FOLDER, handing FILEs over when a copy holds it, and prints one line: "running",
// "handed-over" or "refused <why>". A probe that runs serves later starts until its standard
// input closes, printing "handed <files joined by |>" for each.

#include "app/InstanceGate.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>

#include <poll.h>
#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: %s DATA_FOLDER ANSWER_MS [FILE...]\n", argv[0]);
        return 2;
    }
    ostinel::ui::InstanceGate gate(arguments.at(1));
    bool told = false;
    const auto stillWaiting = [&told] {
        if (!told) {
            std::printf("waiting\n");
            std::fflush(stdout);
            told = true;
        }
        pollfd input {STDIN_FILENO, POLLIN, 0};
        char byte = 0;
        return !(::poll(&input, 1, 0) > 0 && ::read(STDIN_FILENO, &byte, 1) == 1 && byte == 's');
    };
    const auto outcome = gate.claim(arguments.mid(3), arguments.at(2).toInt(), stillWaiting);
    if (outcome == ostinel::ui::InstanceGate::Outcome::HandedOver) {
        std::printf("handed-over\n");
        return 0;
    }
    if (outcome == ostinel::ui::InstanceGate::Outcome::Refused) {
        std::printf("refused %s\n", qUtf8Printable(gate.problem()));
        return 1;
    }
    std::printf("running\n");
    std::fflush(stdout);
    QObject::connect(&gate, &ostinel::ui::InstanceGate::startedAgain, [](const QStringList& files) {
        std::printf("handed %s\n", qUtf8Printable(files.join(u'|')));
        std::fflush(stdout);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}
