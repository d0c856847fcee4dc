// Cookie headers as browsers (and anything else) send them, one header per
// input line, looked up by the session cookie's name the way the lock does.
// A value found never spans a cookie separator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "http/message.h"
#include "lock/pin_lock.h"

using namespace tui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    http::Request r;
    while (!input.empty()) {
        auto nl = input.find('\n');
        // Lines that start with a blank carry some other header, so the
        // lookup must pass over them.
        std::string_view line = input.substr(0, nl);
        const bool other = !line.empty() && line.front() == ' ';
        r.headers.emplace_back(other ? "X-Cookie" : "Cookie", std::string(line));
        input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    }
    for (std::string_view name : {std::string_view(lock::sessionCookie), std::string_view("a")}) {
        auto value = r.cookie(name);
        if (value) FUZZ_CHECK(value->find(';') == std::string::npos);
    }
    return 0;
}
