#include <gtest/gtest.h>

#include "net/url.h"

namespace tui::net {
namespace {

TEST(ParseUrl, Table) {
    struct Case {
        const char* text;
        const char* want;  // text() of the result, or "" when refused
        const char* host;
        int port;
    } cases[] = {
        {"https://github.com/a/b?x=1#frag", "https://github.com/a/b?x=1", "github.com", 443},
        {"HTTPS://Example.COM", "https://Example.COM/", "Example.COM", 443},
        {"http://127.0.0.1:38084/metrics", "http://127.0.0.1:38084/metrics", "127.0.0.1", 38084},
        {"https://[::1]:8443/x", "https://[::1]:8443/x", "::1", 8443},
        {"https://h?q", "https://h/?q", "h", 443},
        {"https://h/%41%zz", "", "", 0},
        {"https://h/a b", "", "", 0},
        {"https://user@h/", "", "", 0},
        {"https://h:0/", "", "", 0},
        {"https://h:65536/", "", "", 0},
        {"https://h:+1/", "", "", 0},
        {"ftp://h/", "", "", 0},
        {"https:///path", "", "", 0},
        {"github.com/x", "", "", 0},
    };
    for (const auto& c : cases) {
        auto u = parseUrl(c.text);
        if (!*c.want) {
            EXPECT_FALSE(u) << c.text;
            continue;
        }
        ASSERT_TRUE(u) << c.text << ": " << u.error().text();
        EXPECT_EQ(u->text(), c.want);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
    }
}

TEST(ResolveReference, Table) {
    const Url base = *parseUrl("https://github.com/a/b/c?q=1");
    struct Case {
        const char* location;
        const char* want;
    } cases[] = {
        {"https://objects.githubusercontent.com/x?y", "https://objects.githubusercontent.com/x?y"},
        {"//release-assets.githubusercontent.com/z",
         "https://release-assets.githubusercontent.com/z"},
        {"/root?k=v", "https://github.com/root?k=v"},
        {"d", "https://github.com/a/b/d"},
        {"../d/./e", "https://github.com/a/d/e"},
        {"../../../../d", "https://github.com/d"},
        {"?only", "https://github.com/a/b/c?only"},
        {"#frag", "https://github.com/a/b/c?q=1"},
    };
    for (const auto& c : cases) {
        auto u = resolveReference(base, c.location);
        ASSERT_TRUE(u) << c.location;
        EXPECT_EQ(u->text(), c.want) << c.location;
    }
    EXPECT_FALSE(resolveReference(base, "/bad path"));
    EXPECT_FALSE(resolveReference(base, "gopher://h/"));
}

}  // namespace
}  // namespace tui::net
