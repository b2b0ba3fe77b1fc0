#pragma once
// The raised-panel widget lives with the other painters.
#include "ui/common/Painters.h"
