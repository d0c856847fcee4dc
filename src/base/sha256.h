// SHA-256 over a stream of bytes, and over a whole file, as lower-case hex.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tui {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when the digest cannot be had at all (no memory, no provider).
    bool ok() const { return ok_; }
    void update(const void* data, std::size_t n);
    // Ends the digest: 64 hex digits, or empty when it failed.
    std::string hex();

  private:
    EVP_MD_CTX* ctx_;
    bool ok_;
};

// The digest of the file at `path`, read in 64 KiB steps. Blocks: the
// connector's executable takes tens of milliseconds, several times that on
// a NAS; never on the I/O thread.
Expected<std::string> fileSha256(const std::string& path);

}  // namespace tui
