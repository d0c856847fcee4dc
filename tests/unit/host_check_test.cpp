#include "http/host_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/connector/ingress_config.h"
#include "tunnel/connector/page_names.h"

namespace tui::http {
namespace {

using Names = std::vector<std::string>;

TEST(HostCheck, MachineNamesFromHostNameAndResolvConf) {
    const std::string conf =
        "# written by dhcpcd\n"
        "nameserver 192.168.1.1\n"
        "domain Home.Arpa\n"
        "search lan. corp.example.com\n"
        "options ndots:1\n"
        "searchx not.a.keyword\n";
    EXPECT_EQ(machineNames("NAS-1\n", conf), (Names{"nas-1", "nas-1.local", "nas-1.home.arpa",
                                                    "nas-1.lan", "nas-1.corp.example.com"}));
    EXPECT_EQ(machineNames("box", ""), (Names{"box", "box.local"}));
    EXPECT_EQ(machineNames("", conf), Names{});
}

TEST(HostCheck, ListedNames) {
    EXPECT_EQ(listedNames(" a.example , B.Example.,,a.example"), (Names{"a.example", "b.example"}));
    EXPECT_EQ(listedNames(""), Names{});
}

// Rules whose service is this very page (https to a local address at our
// port) give their public names; others do not, and the latest
// configuration replaces the earlier one.
TEST(HostCheck, TunnelNamesOfThisPage) {
    const Names own{"192.168.1.10", "fe80::2"};
    struct Case {
        const char* service;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"https://localhost:38083", 38083},    {"HTTPS://127.0.0.1:38083", 38083},
        {"https://127.8.9.1:38083", 38083},    {"https://[::1]:38083", 38083},
        {"https://192.168.1.10:38083", 38083}, {"https://[fe80::2%eth0]:38083", 38083},
        {"https://192.168.1.10", 443},         {"http://localhost:38083", 0},
        {"https://192.168.1.11:38083", 0},     {"https://nas.example.com:38083", 0},
        {"tcp://localhost:38083", 0},          {"http_status:404", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tunnel::pagePort(c.service, own), c.port) << c.service;

    tunnel::PageNames names;
    tunnel::IngressConfig config;
    config.rules = {{"Admin.Example.com", "", "https://localhost:38083"},
                    {"*.ui.example.com", "", "https://127.0.0.1:38083"},
                    {"files.example.com", "", "http://localhost:8080"},
                    {"", "", "https://localhost:38083"}};
    names.learn(config);
    EXPECT_TRUE(names.sendsHere("admin.example.com", 38083));
    EXPECT_TRUE(names.sendsHere("nas.ui.example.com", 38083));
    EXPECT_FALSE(names.sendsHere("admin.example.com", 38084));
    EXPECT_FALSE(names.sendsHere("files.example.com", 38083));
    config.rules.erase(config.rules.begin());
    names.learn(config);
    EXPECT_FALSE(names.sendsHere("admin.example.com", 38083));
}

}  // namespace
}  // namespace tui::http
