// The machine this build runs on, and every name that follows from it: the
// status reply's architecture, the connector executable beside the launcher
// and its kept predecessor, the release asset and the ELF header a download
// must carry. The compiler's target chooses it, so a build can never name
// another machine than the one its code runs on.
#pragma once

#include <cstdint>
#include <string_view>

namespace tui {

struct Arch {
    std::string_view name;        // "amd64": the status reply, texts for the owner
    std::string_view executable;  // in bin/, run by the launcher, replaced by updates
    std::string_view previous;    // in bin/, the executable an update replaced
    std::string_view asset;       // the release asset to install
    unsigned char elfClass;       // ELFCLASS64: 2
    std::uint16_t elfMachine;     // EM_X86_64: 62, EM_AARCH64: 183
};

inline constexpr Arch amd64Arch{
    "amd64", "cloudflared-amd64", ".cloudflared-amd64.previous", "cloudflared-linux-amd64", 2, 62};
inline constexpr Arch arm64Arch{
    "arm64", "cloudflared-arm64", ".cloudflared-arm64.previous", "cloudflared-linux-arm64", 2, 183};

#if defined(__x86_64__)
inline constexpr const Arch& thisArch = amd64Arch;
#elif defined(__aarch64__)
inline constexpr const Arch& thisArch = arm64Arch;
#else
#error "tunnel-ui builds for x86-64 and arm64 Linux only"
#endif

}  // namespace tui
