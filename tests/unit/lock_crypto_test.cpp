// The lock's cryptography against published and independently computed answers.
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "lock/pin_crypto.h"

namespace tui::lock {
namespace {

std::string hex(const Digest& d) {
    return toHex(d.data(), d.size());
}

std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(PinCrypto, KnownAnswers) {
    struct Case {
        std::string password, salt;
        int iterations;
        std::string key;  // first 32 bytes
    };
    const Case cases[] = {
        // RFC 7914, section 11.
        {"passwd", "salt", 1, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
        // Python's hashlib.pbkdf2_hmac('sha256', b'123456', bytes(range(16)), 600000).
        {"123456",
         std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
         600000, "93922e39f17be3ac82ee49e41b689b2f825ffcb9b18c64406350c92b4fa3c59c"},
    };
    for (const auto& c : cases) {
        auto key = deriveKey(c.password, bytes(c.salt), c.iterations);
        ASSERT_TRUE(key);
        EXPECT_EQ(hex(*key), c.key) << c.password;
    }
    EXPECT_EQ(hex(*sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(constantTimeEqual(bytes("abc"), bytes("abc")));
    EXPECT_FALSE(constantTimeEqual(bytes("abc"), bytes("abd")));
    EXPECT_FALSE(constantTimeEqual(bytes("abc"), bytes("abcd")));
}

}  // namespace
}  // namespace tui::lock
