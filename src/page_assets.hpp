#pragma once
// Generated at build time from the page build and icons/32x32.png.

#include <cstdint>
#include <span>

#include "shell/context.hpp"

namespace launcher {

std::span<const shell::Asset> page_assets();
// 32x32 RGBA, 8 bits per channel.
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace launcher
