// Data compiled into the executable at build time.
#pragma once

#include <span>

#include "assets.h"

namespace marblet {

// The shell's icon file (several PNG images of different sizes).
std::span<const unsigned char> embedded_window_icon();

}  // namespace marblet
