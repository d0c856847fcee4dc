/*
 * Checks how outbound addresses are parsed and normalised, how host and port are joined, and how a
 * redirect's location is resolved against a base address. Table rows go in as text and are
 * compared with what text() writes back, so parsing and printing are tested together. Refused
 * input is compared by its exact error text.
 */
#include <gtest/gtest.h>

#include "net/outbound_url.h"

namespace tui::net {
namespace {

TEST(ParseUrl, Table) {
    struct Case {
        const char* text;
        const char* want;  // text() of the result, or the error's text
        const char* host;
        // The port is filled in from the scheme when the address has none, and text() leaves such
        // a default out again.
        int port;
    } cases[] = {
        {"https://github.com/a/b?x=1#frag", "https://github.com/a/b?x=1", "github.com", 443},
        {"HTTPS://Example.COM", "https://example.com/", "example.com", 443},
        {"http://127.0.0.1:38084/metrics", "http://127.0.0.1:38084/metrics", "127.0.0.1", 38084},
        {"https://[::1]:8443/x", "https://[::1]:8443/x", "::1", 8443},
        {"https://h?q", "https://h/?q", "h", 443},
        {"https://h:/x", "https://h/x", "h", 443},
        // Normalised: what is sent is what was checked; escapes stay.
        {"https://h/a/./b/../%7e%2f/..?%41", "https://h/a/?%41", "h", 443},
        {"https://h/a/./b/../%7e%2f?%41", "https://h/a/%7e%2f?%41", "h", 443},
        {"https://h/%41%zz", "invalid address path", "", 0},
        {"https://h/a b", "invalid address path", "", 0},
        {"https://h/a|b", "invalid address path", "", 0},
        {"https://user@h/", "address with user info", "", 0},
        {"https://h:0/", "invalid address port", "", 0},
        {"https://h:65536/", "invalid address port", "", 0},
        {"https://h:+1/", "invalid address port", "", 0},
        {"https://h%41/", "invalid address host", "", 0},
        {"https://[v1.x]/", "invalid address host", "", 0},
        {"ftp://h/", "unsupported protocol scheme \"ftp\"", "", 0},
        {"https:///path", "invalid address host", "", 0},
        {"https:/path", "unsupported address", "", 0},
        // What Boost.URL 1.81 trips over (found by fuzzing) never reaches it.
        {"https:?#frag", "unsupported address", "", 0},
        {"https://h/\x11", "invalid address path", "", 0},
        {"github.com/x", "unsupported address", "", 0},
    };
    // Dot segments are resolved before escapes are looked into: in /a/./b/../%7e%2f/.. the first
    // ".." drops b and the last drops %7e%2f as one segment, as an escaped slash separates
    // nothing. That leaves /a/.
    for (const auto& c : cases) {
        auto u = parseUrl(c.text);
        // An empty host marks a row that must be refused; its want column then holds the error
        // text.
        if (!*c.host) {
            ASSERT_FALSE(u) << c.text;
            EXPECT_EQ(u.error().text(), c.want) << c.text;
            continue;
        }
        // The error is streamed only when the assertion fails, so it is not read from a result
        // that holds a value.
        ASSERT_TRUE(u) << c.text << ": " << u.error().text();
        EXPECT_EQ(u->text(), c.want);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
    }
}

// The host comes without brackets, and a colon in it is what calls for them, with or without a
// zone such as %eth0.
TEST(JoinHostPort, Table) {
    EXPECT_EQ(joinHostPort("github.com", 443), "github.com:443");
    EXPECT_EQ(joinHostPort("192.0.2.1", 8080), "192.0.2.1:8080");
    EXPECT_EQ(joinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
    EXPECT_EQ(joinHostPort("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
}

TEST(ResolveReference, Table) {
    // The query is there to show which references keep it: "" and "#frag" do, while "?" replaces
    // it with an empty one.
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
        {"?", "https://github.com/a/b/c?"},
        {"#frag", "https://github.com/a/b/c?q=1"},
        {"", "https://github.com/a/b/c?q=1"},
        {"HTTP://GitHub.com/%7Ex/../y", "http://github.com/y"},
        {"/a/../../../b/.", "https://github.com/b/"},
    };
    // A relative path replaces the last segment: from /a/b/c, "../d/./e" drops c, then b, and
    // gives /a/d/e. Surplus ".." steps stop at the root.
    for (const auto& c : cases) {
        auto u = resolveReference(base, c.location);
        ASSERT_TRUE(u) << c.location;
        EXPECT_EQ(u->text(), c.want) << c.location;
    }
    // A reference is held to the same rules as a full address, with the same error texts.
    EXPECT_EQ(resolveReference(base, "/bad path").error().text(), "invalid address path");
    EXPECT_EQ(resolveReference(base, "gopher://h/").error().text(),
              "unsupported protocol scheme \"gopher\"");
}

}  // namespace
}  // namespace tui::net
