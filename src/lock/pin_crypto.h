// The lock's cryptography, all from OpenSSL: PBKDF2-HMAC-SHA-256 for the PIN,
// SHA-256 for the session token, the secure random source and a comparison
// whose time does not depend on where two byte strings differ.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tui::lock {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of the bytes of `text`.
Expected<Digest> sha256(std::string_view text);

// PBKDF2 (RFC 8018) with HMAC-SHA-256: 32 bytes of key from `password`.
Expected<Digest> deriveKey(std::string_view password, std::span<const unsigned char> salt,
                           int iterations);

// Fills `out` from the secure random source.
Expected<void> randomBytes(std::span<unsigned char> out);

// Equal lengths and equal bytes; every byte pair is looked at.
bool constantTimeEqual(std::span<const unsigned char> a, std::span<const unsigned char> b);

}  // namespace tui::lock
