// SHA-256 and standard Base64, for the policy hashes computed at build time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marblet {

std::array<std::uint8_t, 32> sha256(std::string_view data);

// Standard alphabet, with padding.
std::string base64(const std::uint8_t *data, std::size_t size);

}  // namespace marblet
