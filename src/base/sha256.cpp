/*
 * Hashes bytes with OpenSSL's digest calls and reads whole files through them. One flag carries
 * the state: it is set when the context is ready, and a failed step or the final one clears it,
 * after which updates are ignored and the hex comes back empty.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/strings.h"

namespace tui {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

void Sha256::update(const void* data, std::size_t n) {
    if (ok_ && EVP_DigestUpdate(ctx_, data, n) != 1) ok_ = false;
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
    // A finished context takes no more data, so a second call returns an empty string.
    ok_ = false;
    return toHex(md, len);
}

Expected<std::string> fileSha256(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::fromErrno("open " + path, errno));
    Sha256 sha;
    if (!sha.ok()) return fail("sha256 unavailable");
    constexpr std::size_t step = 64 * 1024;
    auto buf = std::make_unique<char[]>(step);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.get(), step);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::fromErrno("read " + path, errno));
        if (n == 0) break;
        sha.update(buf.get(), static_cast<std::size_t>(n));
    }
    std::string hex = sha.hex();
    // A failed update does not stop the loop above; it shows only here, as an empty digest.
    if (hex.empty()) return fail("sha256 of " + path + " failed");
    return hex;
}

}  // namespace tui
