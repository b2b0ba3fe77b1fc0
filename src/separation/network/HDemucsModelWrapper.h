#pragma once
// The model wrappers over the hybrid network without a transformer and over the time-domain
// network: host samples or arrays in, one signal per source out (see SeparationModels.h).
// Created by checkpoint loading; used by one thread at a time; immutable after construction.

#include "separation/network/DemucsGraph.h"
#include "separation/network/HDemucsGraph.h"
#include "separation/network/SeparationModels.h"

namespace ostinel {

using HDemucsModelWrapper = NetworkModelWrapper<HDemucsGraph>;
using DemucsModelWrapper = NetworkModelWrapper<DemucsGraph>;

}  // namespace ostinel
