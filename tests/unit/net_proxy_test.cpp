#include <gtest/gtest.h>

#include "net/proxy.h"

namespace tui::net {
namespace {

TEST(ProxyFor, ChosenAsGoChoosesIt) {
    struct Case {
        const char* name;
        const char* url;
        const char* proxy;
        const char* noProxy;
        const char* want;  // "host port authorization", "direct", or the error
    } cases[] = {
        {"no proxy set", "https://github.com/x", "", "", "direct"},
        {"proxy", "https://github.com/x", "http://10.0.0.1:3128", "", "10.0.0.1 3128 "},
        {"no scheme, default port", "https://github.com/x", "proxy.lan", "", "proxy.lan 80 "},
        {"IPv6 proxy", "https://github.com/x", "http://[fd00::1]:8080/", "", "fd00::1 8080 "},
        {"user info", "https://github.com/x", "http://us%65r:p%40ss@p:1", "",
         "p 1 Basic dXNlcjpwQHNz"},
        {"plain http is not proxied", "http://example.com/", "http://p:1", "", "direct"},
        {"loopback", "https://127.0.0.1/", "http://p:1", "", "direct"},
        {"localhost", "https://localhost:8443/", "http://p:1", "", "direct"},
        {"domain and its subdomains", "https://api.github.com/", "http://p:1",
         "example.com, GitHub.com", "direct"},
        {"the domain itself", "https://github.com/", "http://p:1", "github.com", "direct"},
        {"leading dot: subdomains only", "https://github.com/", "http://p:1", ".github.com",
         "p 1 "},
        {"star dot", "https://api.github.com/", "http://p:1", "*.github.com", "direct"},
        {"not a suffix label", "https://notgithub.com/", "http://p:1", "github.com", "p 1 "},
        {"port given, matching", "https://github.com/", "http://p:1", "github.com:443", "direct"},
        {"port given, other", "https://github.com/", "http://p:1", "github.com:8443", "p 1 "},
        {"everything", "https://github.com/", "http://p:1", "*", "direct"},
        {"CIDR", "https://10.1.2.3/", "http://p:1", "10.0.0.0/8", "direct"},
        {"CIDR, outside", "https://11.1.2.3/", "http://p:1", "10.0.0.0/8", "p 1 "},
        {"address", "https://[fd00::5]/", "http://p:1", "fd00::5", "direct"},
        {"socks is not ours", "https://github.com/", "socks5://p:1080", "",
         "unsupported proxy scheme"},
        {"bad port", "https://github.com/", "http://p:99999", "", "invalid proxy port"},
    };
    for (const auto& c : cases) {
        auto got = proxyFor(*parseUrl(c.url), ProxySettings{c.proxy, c.noProxy});
        std::string text = !got    ? got.error().text()
                           : !*got ? "direct"
                                   : (*got)->host + " " + std::to_string((*got)->port) + " " +
                                         (*got)->authorization;
        EXPECT_EQ(text, c.want) << c.name;
    }
}

}  // namespace
}  // namespace tui::net
