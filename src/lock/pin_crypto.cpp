#include "lock/pin_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace tui::lock {

Expected<Digest> sha256(std::string_view text) {
    Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size())
        return fail("sha256 failed");
    return out;
}

Expected<Digest> deriveKey(std::string_view password, std::span<const unsigned char> salt,
                           int iterations) {
    Digest out{};
    if (password.size() > INT_MAX || salt.size() > INT_MAX) return fail("pbkdf2: input too long");
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1)
        return fail("pbkdf2 failed");
    return out;
}

Expected<void> randomBytes(std::span<unsigned char> out) {
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return fail("secure random source failed");
    return {};
}

bool constantTimeEqual(std::span<const unsigned char> a, std::span<const unsigned char> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tui::lock
