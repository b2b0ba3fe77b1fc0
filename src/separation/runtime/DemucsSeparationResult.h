#pragma once
// What a separation gives back: the mix exactly as it was separated (after conversion to the
// model's channel count and rate) and one stem per source name, each with the mix's frame
// count. A plain value; the separator hands it to the main thread by move.

#include "separation/common/DemucsAudio.h"

#include <map>
#include <string>

namespace ostinel {

struct DemucsSeparationResult {
    DemucsAudio input;
    std::map<std::string, DemucsAudio> stems;
};

}  // namespace ostinel
