// Accept-Encoding headers, one per input line, as acceptsGzip reads them to
// choose between the stored page and its gzip form. The headers are one
// list: joined into one header they give the same answer. A gzip named
// without a weight is always taken; one named with a weight of 0 never turns
// a refusal into an acceptance.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/accept_encoding.h"
#include "http/message.h"

using namespace tui;

namespace {

http::Request withHeaders(const std::vector<std::string>& values) {
    http::Request r;
    for (const auto& v : values) r.headers.emplace_back("Accept-Encoding", v);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::string joined;
    while (!input.empty()) {
        auto nl = input.find('\n');
        lines.emplace_back(input.substr(0, nl));
        joined += (joined.empty() ? "" : ",") + lines.back();
        input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    }
    const bool got = http::acceptsGzip(withHeaders(lines));
    FUZZ_CHECK(got == http::acceptsGzip(withHeaders({joined})));
    auto plus = [&](std::string last) {
        auto more = lines;
        more.push_back(std::move(last));
        return http::acceptsGzip(withHeaders(more));
    };
    FUZZ_CHECK(plus("gzip"));
    if (!got) FUZZ_CHECK(!plus("gzip;q=0"));
    return 0;
}
