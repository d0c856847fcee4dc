#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../sim/tunnel_help.h"
#include "tunnel/connector/connector_options.h"
#include "tunnel/endpoints/connector_settings.h"
#include "tunnel/supervision/manager.h"

namespace tui::tunnel {
namespace {

using Args = std::vector<std::string>;

const Args plainRun = {
    "tunnel", "--no-autoupdate", "--metrics", "127.0.0.1:38084", "--loglevel", "info",
    "run",    "--token-file",    "/t"};

// The nine arguments with `flags` before "run".
Args runWith(const Args& flags) {
    Args args(plainRun.begin(), plainRun.begin() + 6);
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), plainRun.begin() + 6, plainRun.end());
    return args;
}

struct HelpFlag {
    bool takesValue = false;
    std::string usage;
};

// The OPTIONS of `cloudflared tunnel --help`, by every name a flag has
// ("--edge-ip-version value", "--post-quantum, --pq").
std::map<std::string, HelpFlag> helpFlags(const char* help) {
    std::map<std::string, HelpFlag> out;
    std::istringstream in(help);
    std::string line;
    bool options = false;
    while (std::getline(in, line)) {
        if (line == "OPTIONS:") options = true;
        if (!options || !line.starts_with("   --")) continue;
        const auto gap = line.find("  ", 3);
        const std::string names = line.substr(3, gap - 3);
        const std::string usage = gap == std::string::npos ? "" : line.substr(gap);
        std::istringstream each(names);
        std::string one;
        while (std::getline(each, one, ',')) {
            if (one.starts_with(" ")) one.erase(0, 1);
            const auto space = one.find(' ');
            out[one.substr(0, space)] = {space != std::string::npos, usage};
        }
    }
    return out;
}

// Each option's arguments, exactly; the defaults add none.
TEST(ConnectorArgs, EachOption) {
    struct Case {
        ConnectorOptions options;
        Args flags;
    };
    const Case cases[] = {
        {{}, {}},
        {{"http2", "", "", false}, {"--protocol", "http2"}},
        {{"quic", "", "", false}, {"--protocol", "quic"}},
        {{"auto", "auto", "", false}, {"--edge-ip-version", "auto"}},
        {{"auto", "4", "", false}, {"--edge-ip-version", "4"}},
        {{"auto", "6", "", false}, {"--edge-ip-version", "6"}},
        {{"auto", "", "us", false}, {"--region", "us"}},
        {{"auto", "", "", true}, {"--post-quantum"}},
        {{"quic", "6", "us", true},
         {"--protocol", "quic", "--edge-ip-version", "6", "--region", "us", "--post-quantum"}},
    };
    for (const auto& c : cases) {
        const Args args = connectorArgs("/t", c.options);
        EXPECT_EQ(args, runWith(c.flags)) << ::testing::PrintToString(c.flags);
        EXPECT_EQ(args.size(), 9 + c.flags.size());
    }
}

// Every flag the service passes is one the connector's own help lists, with
// or without a value as the help says, and every value one it names: in the
// recorded 2025.5.0 help and in a current release's (2026.8.2).
TEST(ConnectorArgs, KnownToTheConnectorsHelp) {
    const ConnectorOptions all[] = {
        {"auto", "auto", "", false}, {"auto", "4", "", false}, {"auto", "6", "", false},
        {"auto", "", "us", false},   {"auto", "", "", true},   {"http2", "6", "us", true},
    };
    for (const char* help : {tunnelHelp, tunnelHelpCurrent}) {
        const auto flags = helpFlags(help);
        ASSERT_TRUE(flags.count("--edge-ip-version")) << "help not read";
        // --protocol is a hidden flag: known to the connector, not listed.
        EXPECT_FALSE(flags.count("--protocol"));
        for (const auto& o : all) {
            const Args args = connectorArgs("/t", o);
            // The tunnel-level part: after "tunnel", up to "run".
            for (std::size_t i = 1; args[i] != "run"; ++i) {
                const std::string& flag = args[i];
                if (flag == "--protocol") {
                    ++i;
                    continue;
                }
                ASSERT_TRUE(flags.count(flag)) << flag;
                const HelpFlag& known = flags.at(flag);
                if (!known.takesValue) continue;
                const std::string& value = args[++i];
                ASSERT_NE(value, "run") << flag << " without its value";
                if (flag == "--edge-ip-version") {
                    EXPECT_NE(known.usage.find("{4, 6, auto}"), std::string::npos) << known.usage;
                    EXPECT_TRUE(value == "4" || value == "6" || value == "auto") << value;
                }
            }
        }
    }
    // The connector's own default moved from "4" to "auto".
    EXPECT_NE(helpFlags(tunnelHelp)["--edge-ip-version"].usage.find("(default: \"4\")"),
              std::string::npos);
    EXPECT_NE(helpFlags(tunnelHelpCurrent)["--edge-ip-version"].usage.find("(default: \"auto\")"),
              std::string::npos);
}

// A PUT body names some members; the others keep the values in force.
TEST(ConnectorSettingsBody, NamesSomeMembers) {
    const ConnectorOptions current{"quic", "6", "us", true};
    const std::string invalid = "Invalid connector settings";
    struct Case {
        std::string body;
        ConnectorOptions want;  // when `error` is empty
        std::string error;
    };
    const Case cases[] = {
        {R"({"protocol":"http2"})", {"http2", "6", "us", true}, ""},
        {R"({"EDGEIPVERSION":"4"})", {"quic", "4", "us", true}, ""},
        {R"({"edgeIpVersion":""})", {"quic", "", "us", true}, ""},
        {R"({"region":""})", {"quic", "6", "", true}, ""},
        {R"({"postQuantum":false})", {"quic", "6", "us", false}, ""},
        {R"({"protocol":"auto","edgeIpVersion":"auto","region":"","postQuantum":false})",
         {"auto", "auto", "", false},
         ""},
        // null names nothing; the later of two members wins.
        {R"({"protocol":null,"region":"","region":"us"})", current, ""},
        {R"({"edgeIpVersion":"4"} trailing)", {"quic", "4", "us", true}, ""},
        {"{}", {}, invalid},
        {"null", {}, invalid},
        {R"({"protocol":null})", {}, invalid},
        {R"({"other":1})", {}, invalid},
        {"not json", {}, invalid},
        {R"({"protocol":"HTTP2","edgeIpVersion":"4"})", {}, invalid},
        {R"({"protocol":2})", {}, invalid},
        {R"({"edgeIpVersion":"ipv6"})",
         {},
         invalid + ": edgeIpVersion must be empty, auto, 4 or 6"},
        {R"({"edgeIpVersion":6})", {}, invalid + ": edgeIpVersion must be empty, auto, 4 or 6"},
        {R"({"region":"eu"})", {}, invalid + ": region must be empty or us"},
        {R"({"region":"US"})", {}, invalid + ": region must be empty or us"},
        {R"({"postQuantum":"true"})", {}, invalid + ": postQuantum must be true or false"},
        {R"({"postQuantum":1})", {}, invalid + ": postQuantum must be true or false"},
    };
    for (const auto& c : cases) {
        auto got = optionsFromBody(c.body, current);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().text();
            EXPECT_EQ(*got, c.want) << c.body;
        } else {
            ASSERT_FALSE(got.has_value()) << c.body;
            EXPECT_EQ(got.error().text(), c.error) << c.body;
        }
    }
}

// The file: members at their defaults left out, so a protocol alone reads
// (and is written) as before; an older file loads with the defaults.
TEST(ConnectorSettingsFile, BytesAndOlderFiles) {
    EXPECT_EQ(encodeOptions({}), R"({"protocol":"auto"})");
    EXPECT_EQ(encodeOptions({"http2", "", "", false}), R"({"protocol":"http2"})");
    EXPECT_EQ(encodeOptions({"quic", "6", "us", true}),
              R"({"protocol":"quic","edgeIpVersion":"6","region":"us","postQuantum":true})");
    EXPECT_EQ(optionsFromFile(R"({"protocol":"http2"})"),
              (ConnectorOptions{"http2", "", "", false}));
    EXPECT_EQ(optionsFromFile(R"({"protocol":"auto","edgeIpVersion":"4","postQuantum":true})"),
              (ConnectorOptions{"auto", "4", "", true}));
    for (const char* bad :
         {"", "{}", R"({"protocol":"tcp"})", R"({"edgeIpVersion":"6"})",
          R"({"protocol":"auto","region":"eu"})", R"({"protocol":"auto","postQuantum":"yes"})",
          R"({"protocol":"http2"}{})"})
        EXPECT_EQ(optionsFromFile(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tui::tunnel
