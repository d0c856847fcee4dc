#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "elf_header.h"
#include "update/github.h"
#include "update/install.h"
#include "update/release.h"
#include "update/release_json.h"
#include "update/release_notes.h"

namespace tui::update {
namespace {

TEST(Versions, FoundByThePattern) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"cloudflared version 2025.9.3 (built 2025-09-01)", "2025.9.3"},
        {"v2025.10.0", "2025.10.0"},
        {"2025.10.123456", "2025.10.123"},  // at most three digits, no anchoring
        {"12025.1.1", "2025.1.1"},          // the leftmost four digits that fit
        {"2025.123.4 then 2026.1.2", "2026.1.2"},
        {"2025..1 2025.1. 2025.1.x", "0.0.0"},
        {"202.1.1", "0.0.0"},
        {"0.0.0", "0.0.0"},
        {"", "0.0.0"},
        {"2025.09.01", "2025.09.01"},
        {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa5.1.1", "0.0.0"},  // only ASCII digits
    };
    for (const auto& c : cases) EXPECT_EQ(versionIn(c.text), c.want) << c.text;
}

TEST(Versions, Compared) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"2025.10.0", "2025.9.3", 1},   {"2025.9.3", "2025.10.0", -1}, {"2025.09.1", "2025.9.1", 0},
        {"2026.1.0", "2025.12.999", 1}, {"0.0.0", "2025.1.1", -1},     {"2025.1.1", "2025.1.1", 0},
        {"2025.1.1.9", "2025.1.1", 0},  {"2025.x.1", "2025.0.1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(RedirectPolicy, HostsAndCount) {
    auto at = [](const char* url) { return *net::parseUrl(url); };
    struct Case {
        const char* url;
        std::size_t sent;
        const char* error;  // empty: allowed
    } cases[] = {
        {"https://github.com/x", 1, ""},
        {"https://GitHub.COM:443/x", 1, ""},
        {"https://release-assets.githubusercontent.com/x", 10, ""},
        {"http://objects.githubusercontent.com/x", 2, "untrusted download redirect"},
        {"http://github.com/x", 1, "untrusted download redirect"},
        {"https://objects.githubusercontent.com/x", 11, "too many redirects"},
        {"https://api.github.com/x", 1, "untrusted download redirect"},
        {"https://github.com.evil.example/x", 1, "untrusted download redirect"},
        {"https://evil.example/github.com", 1, "untrusted download redirect"},
    };
    for (const auto& c : cases) {
        auto r = redirectPolicy(at(c.url), c.sent);
        EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.url;
    }
}

TEST(ReleaseAssetAddress, BoundToTheRelease) {
    const std::string prefix = "https://github.com/cloudflare/cloudflared/releases/download/";
    const std::string asset = "cloudflared-linux-amd64";
    struct Case {
        std::string url;
        const char* tag;
        bool trusted;
    } cases[] = {
        {prefix + "2026.9.0/" + asset, "2026.9.0", true},
        {prefix + "v2026.9.0-rc_1/" + asset, "v2026.9.0-rc_1", true},
        {prefix + "2026.8.0/" + asset, "2026.9.0", false},  // another release's asset
        {prefix + "2026.9.0/" + asset + ".deb", "2026.9.0", false},
        {prefix + "2026.9.0/" + asset + "?x", "2026.9.0", false},
        {prefix + "2026.9.0/x/../" + asset, "2026.9.0", false},
        {prefix + "../download/" + asset, "..", false},
        {prefix + "./" + asset, ".", false},
        {prefix + "2026%2E9.0/" + asset, "2026%2E9.0", false},
        {prefix + "a/b/" + asset, "a/b", false},
        {prefix + "/" + asset, "", false},
        {"http://github.com/cloudflare/cloudflared/releases/download/2026.9.0/" + asset, "2026.9.0",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(releaseAssetAddress(c.url, c.tag, asset), c.trusted) << c.url;
}

TEST(NotesDigest, ListedUnderTheHeading) {
    const std::string hex = std::string(64, 'a');
    struct Case {
        const char* name;
        std::string notes;
        std::string want;
    } cases[] = {
        {"the connector's layout",
         "## Fixes\r\n- cloudflared-linux-amd64: faster\r\n### SHA256 Checksums:\r\n```\r\n"
         "cloudflared-linux-amd64.deb: " +
             std::string(64, 'b') +
             "\r\n"
             "cloudflared-linux-amd64: " +
             hex + "\r\n```",
         hex},
        {"before the heading only", "cloudflared-linux-amd64: " + hex + "\n", ""},
        {"no heading", "## What's changed\n", ""},
        {"not a digest", "SHA256 checksums\ncloudflared-linux-amd64: see below\n", "see below"},
        {"the first of two",
         "SHA256 Checksums\ncloudflared-linux-amd64:" + hex +
             "\ncloudflared-linux-amd64: " + std::string(64, 'c'),
         hex},
    };
    for (const auto& c : cases)
        EXPECT_EQ(notesDigest(c.notes, "cloudflared-linux-amd64"), c.want) << c.name;
}

TEST(ReleaseDecoder, Shapes) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
    } cases[] = {
        {"members in any case; unknown ignored; the later wins",
         R"({"TAG_NAME":"a","tag_name":"v2025.1.1","x":[1,{"y":null}],"Body":"b","Assets":[null,
             {"NAME":"n","size":5,"Digest":"d","browser_download_url":"u"}]} trailing garbage)",
         true},
        {"null members leave fields empty", R"({"tag_name":null,"assets":null})", true},
        {"size as a float", R"({"assets":[{"size":1.5}]})", false},
        {"size past int64", R"({"assets":[{"size":9223372036854775808}]})", false},
        {"assets not a list", R"({"assets":{}})", false},
        {"asset not an object", R"({"assets":["x"]})", false},
        {"top level list", "[]", false},
        {"cut short", R"({"tag_name":"v2025.1.1")", false},
        {"empty", "", false},
        {"too deep", std::string(100, '[') + std::string(100, ']'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeRelease(c.body).has_value(), c.ok) << c.name;

    auto r = decodeRelease(cases[0].body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TagName, "v2025.1.1");
    EXPECT_EQ(r->Body, "b");
    ASSERT_EQ(r->Assets.size(), 2u);
    EXPECT_EQ(r->Assets[1].Name, "n");
    EXPECT_EQ(r->Assets[1].Size, 5);
    EXPECT_EQ(r->Assets[1].Digest, "d");
    EXPECT_EQ(r->Assets[1].BrowserDownloadURL, "u");
}

TEST(ReleaseDecoder, EndsWithinTwoMebibytes) {
    const std::string head = R"({"tag_name":"2025.1.1","body":")";
    std::string fits = head + std::string(maxReleaseReply - head.size() - 2, 'x') + "\"}";
    EXPECT_TRUE(decodeRelease(fits));
    std::string over = head + std::string(maxReleaseReply - head.size() - 1, 'x') + "\"}";
    EXPECT_FALSE(decodeRelease(over));
    // Fed in pieces, the decoder stops asking once the value is complete.
    ReleaseDecoder d;
    EXPECT_TRUE(d.feed(R"({"tag_name":)"));
    EXPECT_FALSE(d.feed(R"("2025.1.1"} {"tag_name":"x"})"));
    EXPECT_EQ(d.finish()->TagName, "2025.1.1");
}

class ElfFile : public ::testing::Test {
  protected:
    std::string write(const std::string& bytes) {
        std::ofstream(path_, std::ios::binary) << bytes;
        return path_;
    }
    void TearDown() override { ::unlink(path_.c_str()); }
    std::string path_ = ::testing::TempDir() + "elf_check_" + std::to_string(::getpid());
};

TEST_F(ElfFile, Headers) {
    struct Case {
        const char* name;
        std::string bytes;
        const Arch& arch;
        const char* error;
    } cases[] = {
        {"x86-64", elfHeader(2, 1, 62) + "rest", amd64Arch, ""},
        {"exactly 20 bytes", elfHeader(2, 1, 62), amd64Arch, ""},
        {"19 bytes", elfHeader(2, 1, 62).substr(0, 19), amd64Arch, "download is not an executable"},
        {"empty", "", amd64Arch, "download is not an executable"},
        {"not ELF", "#!/bin/sh\nexec true\n....", amd64Arch,
         "download is not a little-endian Linux ELF"},
        {"big-endian", elfHeader(2, 2, 62), amd64Arch, "download is not a little-endian Linux ELF"},
        {"32-bit x86", elfHeader(1, 1, 3), amd64Arch, "download has the wrong amd64 architecture"},
        {"64-bit arm", elfHeader(2, 1, 183), amd64Arch,
         "download has the wrong amd64 architecture"},
        {"32-bit class, x86-64 machine", elfHeader(1, 1, 62), amd64Arch,
         "download has the wrong amd64 architecture"},
        {"arm64", elfHeader(2, 1, 183) + "rest", arm64Arch, ""},
        {"arm64 wanted, x86-64 given", elfHeader(2, 1, 62), arm64Arch,
         "download has the wrong arm64 architecture"},
        {"arm64 wanted, 32-bit arm given", elfHeader(1, 1, 40), arm64Arch,
         "download has the wrong arm64 architecture"},
        {"32-bit class, arm64 machine", elfHeader(1, 1, 183), arm64Arch,
         "download has the wrong arm64 architecture"},
        {"big-endian arm64", elfHeader(2, 2, 183), arm64Arch,
         "download is not a little-endian Linux ELF"},
    };
    for (const auto& c : cases) {
        auto r = validateELF(write(c.bytes), c.arch);
        EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.name;
    }
    EXPECT_FALSE(validateELF(path_ + ".missing", thisArch));
}

}  // namespace
}  // namespace tui::update
