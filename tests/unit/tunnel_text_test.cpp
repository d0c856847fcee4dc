#include <gtest/gtest.h>

#include <string>

#include "tunnel/connector/text.h"
#include "tunnel/endpoints/token.h"

namespace tui::tunnel {
namespace {

TEST(SanitizeMessage, CutsThenMasks) {
    const std::string a500(500, 'a');
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"", ""},
        {"plain line", "plain line"},
        {"0123456789eyJhbGciOi", "0123456789[token skjult]"},
        {"eyJabc", "[token skjult]"},
        {"a eyJ b eyJ c", "a [token skjult]"},
        {"ey J eyj EYJ", "ey J eyj EYJ"},
        {a500, a500},
        {a500 + "b", a500},
        // "eyJ" past the cut is never seen.
        {a500 + "eyJtoken", a500},
        // "eyJ" straddling the cut: only "ey" remains, nothing to mask.
        {std::string(498, 'a') + "eyJ", std::string(498, 'a') + "ey"},
        {std::string(497, 'a') + "eyJ", std::string(497, 'a') + "[token skjult]"},
        // The cut counts bytes, even inside a character.
        {std::string(499, 'a') + "\xc3\xa5", std::string(499, 'a') + "\xc3"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeMessage(c.in), c.want) << c.in;
}

TEST(LogFields, Table) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        std::string line;
        Map want;
    };
    const Case cases[] = {
        {"", {}},
        {"no fields here", {}},
        {"INF Registered tunnel connection connIndex=0 connection=abc ip=198.41.200.13 "
         "location=osl01 protocol=quic",
         {{"connIndex", "0"},
          {"connection", "abc"},
          {"ip", "198.41.200.13"},
          {"location", "osl01"},
          {"protocol", "quic"}}},
        {R"(location="osl01" q=""x"" e="")", {{"location", "osl01"}, {"q", "x"}, {"e", ""}}},
        {"a=1 a=2", {{"a", "2"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"=v", {{"", "v"}}},
        {"k=", {{"k", ""}}},
        {"\ta=1\r\n  b=2", {{"a", "1"}, {"b", "2"}}},
        // Unicode white space separates too (no-break space, ideographic space).
        {"a=1\xc2\xa0"
         "b=2\xe3\x80\x80"
         "c=3",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        // A quote inside the value stays.
        {R"(msg="a"b")", {{"msg", "a\"b"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(logFields(c.line), c.want) << c.line;
}

TEST(Fields, SplitAndTrim) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(splitFields("  a b\t\nc  "), (V{"a", "b", "c"}));
    EXPECT_EQ(splitFields("x\xe2\x80\x83y\xe2\x80\xafz"), (V{"x", "y", "z"}));  // U+2003, U+202F
    EXPECT_EQ(splitFields("\xe2\x80\x8b"), (V{"\xe2\x80\x8b"}));  // zero width space is not space
    EXPECT_EQ(splitFields(""), V{});
    EXPECT_EQ(trimFields("\xc2\xa0 tok \xe2\x80\xa8"), "tok");
    EXPECT_EQ(trimFields("\xc3\xa5"), "\xc3\xa5");
}

const std::string tok40 = "eyJ" + std::string(37, 'A');

TEST(ExtractToken, Table) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {tok40, tok40},
        {"cloudflared.exe service install " + tok40, tok40},
        {"docker run cloudflare/cloudflared:latest tunnel --no-autoupdate run --token " + tok40,
         tok40},
        {"sudo cloudflared service install '" + tok40 + "'", tok40},
        {"cloudflared service install \"" + tok40 + "\"", tok40},
        {"cloudflared service install \"'" + tok40 + "'\"", tok40},
        // The last of two eyJ words wins.
        {"eyJfirst x eyJsecond y", "eyJsecond"},
        // Pasted from a web page with a no-break space.
        {"install\xc2\xa0" + tok40, tok40},
        // "eyJ" alone counts (3 bytes).
        {"a eyJ", "eyJ"},
        // No eyJ word: the whole text with quotes stripped from its ends.
        {"\"abc def\"", "abc def"},
        {"'plainToken'", "plainToken"},
        {"\"\"", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extractToken(c.in), c.want) << c.in;
}

TEST(ValidToken, LengthAndAlphabet) {
    struct Case {
        std::string token;
        bool ok;
    };
    const Case cases[] = {
        {std::string(39, 'a'), false},
        {std::string(40, 'a'), true},
        {std::string(4096, 'a'), true},
        {std::string(4097, 'a'), false},
        {"AZaz09_-.=+/" + std::string(28, 'x'), true},
        {std::string(39, 'a') + " ", false},
        {std::string(39, 'a') + "\"", false},
        {std::string(39, 'a') + "\xc3", false},
        {std::string(39, 'a') + "\n", false},
        {std::string(39, 'a') + "%", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validToken(c.token), c.ok) << c.token;
}

}  // namespace
}  // namespace tui::tunnel
