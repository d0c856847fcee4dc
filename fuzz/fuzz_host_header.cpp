// A request's Host header, its peer address and its Cf-Connecting-IP header,
// one per input line: the Host check's reading of the name (hostName,
// HostCheck), and the PIN lock's reading of the client (clientOf).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "http/host_check.h"
#include "http/message.h"
#include "lock/attempts.h"

using namespace tui;

namespace {

std::string_view nextLine(std::string_view& input) {
    const auto nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    return line;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view host = nextLine(input);
    const std::string_view remote = nextLine(input);
    const std::string_view visitor = nextLine(input);

    const std::string name = http::hostName(host);
    for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    if (!name.empty() && name.find_first_of("[]") == std::string::npos) {
        // The name read back as a Host value (IPv6 in brackets) is itself.
        const bool v6 = name.find(':') != std::string::npos;
        FUZZ_CHECK(http::hostName(v6 ? "[" + name + "]" : name) ==
                   (name.ends_with('.') ? name.substr(0, name.size() - 1) : name));
    }
    if (!name.empty()) FUZZ_CHECK(http::nameMatches(name, name));

    const http::HostCheck check({"nas.example.org"});
    const std::vector<std::string> certNames{"*.home.arpa", "nas.local"};
    FUZZ_CHECK(check.accepts(host, certNames) == check.accepts(upper(host), certNames));
    FUZZ_CHECK(http::misdirectedText(host).find('\r') == std::string::npos);

    http::Request r;
    r.remoteAddr = std::string(remote);
    if (!visitor.empty()) r.headers.emplace_back("Cf-Connecting-IP", std::string(visitor));
    const lock::Client client = lock::clientOf(r);
    FUZZ_CHECK(client.key.size() <= remote.size() + 64);
    // The log names the peer as it is, or an address written by inet_ntop.
    if (client.shown != r.remoteAddr)
        FUZZ_CHECK(client.shown.find_first_not_of("0123456789abcdef.:") == std::string::npos);
    return 0;
}
