// Quits with a separation's progress smoothing still running, the way the application quits
// during a split: the smoothing's timer is running and its stop step is still queued, holding
// the last reference, when the application object goes away. The process must simply end.

#include "separation/runtime/ProgressInterpolator.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto interpolator = ostinel::ProgressInterpolator::make([](const ostinel::DemucsSeparationProgress&) {});
    interpolator->handleReport("STFT", 0.1f, interpolator->startTime());  // starts the timer
    interpolator->stop();                                                  // queued, never run
    interpolator.reset();  // the queued stop step now holds the last reference
    return 0;
}
