#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "http/json_in.h"
#include "http/json_out.h"
#include "http/message.h"
#include "http/replies.h"

namespace tui::http {
namespace {

TEST(JsonOut, StringEscapes) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"blåbær ✓ 😀", "\"blåbær ✓ 😀\""},
        {"\xff", R"("\ufffd")"},
        {"ab\xe2\x82", R"("ab\ufffd\ufffd")"},        // cut inside a character
        {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(JsonOut, WriteErrorBytes) {
    Response w;
    writeError(w, "Unlock administration first", 401);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(w.body, "{\"error\":\"Unlock administration first\"}\n");

    Response w2;
    writeError(w2, "a<b", 400);
    EXPECT_EQ(w2.body, "{\"error\":\"a\\u003cb\"}\n");
}

TEST(JsonOut, MemberOrderKept) {
    boost::json::object o;
    o["zeta"] = true;
    o["alpha"] = 1;
    o["list"] = boost::json::array{"x", -2};
    EXPECT_EQ(toJson(o), R"({"zeta":true,"alpha":1,"list":["x",-2]})");
}

TEST(JsonOut, NumbersReadBackAndStayJson) {
    const double cases[] = {0.1,
                            1.0 / 3,
                            1.5,
                            -2.25,
                            1e300,
                            5e-324,
                            1e21,
                            0.0,
                            -0.0,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
    for (double d : cases) {
        const std::string out = toJson(boost::json::value(d));
        boost::system::error_code ec;
        const boost::json::value back = boost::json::parse(out, ec);
        ASSERT_FALSE(ec) << d << " gave " << out;
        if (!std::isfinite(d)) {  // JSON has no such numbers
            EXPECT_EQ(out, "null");
            continue;
        }
        ASSERT_TRUE(back.is_number()) << out;
        // The shortest text that reads back as the same double (0.1 is
        // "1E-1", not 0.10000000000000001).
        EXPECT_EQ(back.to_number<double>(), d) << out;
        EXPECT_LE(out.size(), 24u) << out;
    }
    EXPECT_EQ(toJson(boost::json::value(0.1)).size(), 4u);
}

struct Fields {
    std::string token;
    bool enabled = false;
    std::int64_t day = 0;
};

Expected<void> read(std::string_view body, Fields& f) {
    const JsonField fields[] = {{"token", &f.token}, {"enabled", &f.enabled}, {"day", &f.day}};
    return readJsonBody(body, fields);
}

TEST(JsonIn, Table) {
    struct Case {
        std::string body;
        bool ok;
        std::string token;
        bool enabled;
        std::int64_t day;
    };
    const Case cases[] = {
        {R"({"token":"abc"})", true, "abc", false, 0},
        {R"({"TOKEN":"abc"})", true, "abc", false, 0},
        {R"({"Token":"a","token":"b"})", true, "b", false, 0},
        {R"({"token":"b","Token":"a"})", true, "a", false, 0},
        {R"({"token":null})", true, "", false, 0},
        {"null", true, "", false, 0},
        {"{}", true, "", false, 0},
        {R"({"other":5,"token":"x"})", true, "x", false, 0},
        {R"({"token":"x"} trailing garbage)", true, "x", false, 0},
        {R"(  {"enabled":true,"day":31})", true, "", true, 31},
        {R"({"token":5})", false, "", false, 0},
        {R"({"enabled":"true"})", false, "", false, 0},
        {R"({"day":1.5})", false, "", false, 0},
        {R"({"day":1e2})", false, "", false, 0},
        {R"({"day":99999999999999999999})", false, "", false, 0},
        {R"(["token"])", false, "", false, 0},
        {R"("token")", false, "", false, 0},
        {"", false, "", false, 0},
        {"   ", false, "", false, 0},
        {"{\"token\":\"abc", false, "", false, 0},
        {"not json", false, "", false, 0},
    };
    for (const auto& c : cases) {
        Fields f;
        auto r = read(c.body, f);
        EXPECT_EQ(r.has_value(), c.ok) << c.body;
        if (!c.ok) continue;
        EXPECT_EQ(f.token, c.token) << c.body;
        EXPECT_EQ(f.enabled, c.enabled) << c.body;
        EXPECT_EQ(f.day, c.day) << c.body;
    }
}

}  // namespace
}  // namespace tui::http
