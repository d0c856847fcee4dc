// The release feed's "latest release" reply and the version texts read from
// it and from the connector's "--version" output. A reply decodes the same
// whether it arrives whole or in pieces; a version found is a piece of the
// text with the release pattern's shape; version order is antisymmetric.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "update/release.h"
#include "update/release_json.h"

using namespace tui::update;

namespace {

bool digits(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A version found in `text`: "0.0.0", or \d{4}\.\d{1,2}\.\d{1,3} taken from it.
void checkVersion(std::string_view text) {
    const std::string v = versionIn(text);
    FUZZ_CHECK(compareVersions(v, v) == 0);
    for (std::string_view other : {"2026.8.2", "0.0.0", "2026.10.0"})
        FUZZ_CHECK(compareVersions(v, other) == -compareVersions(other, v));
    if (v == "0.0.0") return;
    FUZZ_CHECK(text.find(v) != std::string_view::npos);
    const auto dot1 = v.find('.'), dot2 = v.find('.', dot1 + 1);
    FUZZ_CHECK(dot2 != std::string::npos);
    const std::string_view sv = v;
    FUZZ_CHECK(digits(sv.substr(0, dot1), 4, 4) &&
               digits(sv.substr(dot1 + 1, dot2 - dot1 - 1), 1, 2) &&
               digits(sv.substr(dot2 + 1), 1, 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto whole = decodeRelease(body);

    // Piece sizes from 1 to 997 bytes, chosen by the length, so seeds stay real replies.
    const std::size_t piece = 1 + size % 997;
    ReleaseDecoder decoder;
    for (std::size_t at = 0; at < size; at += piece)
        if (!decoder.feed(body.substr(at, std::min(piece, size - at)))) break;
    auto pieces = decoder.finish();
    FUZZ_CHECK(whole.has_value() == pieces.has_value());
    if (whole) {
        FUZZ_CHECK(whole->TagName == pieces->TagName);
        FUZZ_CHECK(whole->Assets.size() == pieces->Assets.size());
        checkVersion(whole->TagName);
        // Order holds for any text, not only the versions found.
        FUZZ_CHECK(compareVersions(whole->TagName, "2026.8.2") ==
                   -compareVersions("2026.8.2", whole->TagName));
    } else {
        FUZZ_CHECK(whole.error().text() == pieces.error().text());
    }
    checkVersion(body);
    return 0;
}
