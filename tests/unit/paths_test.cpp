#include "base/paths.h"

#include <gtest/gtest.h>

namespace tui {
namespace {

TEST(ChoosePort, Table) {
    struct Case {
        const char* value;
        std::uint16_t want;
    };
    const Case cases[] = {
        {nullptr, 38083},  {"", 38083},     {"abc", 38083},   {" 8443", 38083},
        {"8443 ", 38083},  {"1024", 38083}, {"65536", 38083}, {"0", 38083},
        {"-443", 38083},   {"1025", 1025},  {"65535", 65535}, {"+8443", 8443},
        {"08443", 8443},   {"8443", 8443},  {"+", 38083},     {"99999999999999999999", 38083},
        {"0x1F90", 38083}, {"-0", 38083},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choosePort(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(AppDir, FromStartPath) {
    struct Case {
        const char* start;
        const char* want;
    };
    const Case cases[] = {
        {"tunnel-ui", "/work/app"},
        {"./tunnel-ui", "/work/app"},
        {"/opt/apps/tunnel/tunnel-ui", "/opt/apps/tunnel"},
        {"bin/../tunnel-ui", "/work/app"},
        {"../other/tunnel-ui", "/work/other"},
        {"/tunnel-ui", "/"},
        {"//opt//x/./tunnel-ui", "/opt/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(appDirFrom(c.start, "/work/app"), c.want) << c.start;
}

TEST(JoinPath, Cleans) {
    EXPECT_EQ(joinPath("/a/b", "etc"), "/a/b/etc");
    EXPECT_EQ(joinPath("/a/b/", "etc"), "/a/b/etc");
    EXPECT_EQ(joinPath("/", "etc"), "/etc");
    EXPECT_EQ(joinPath("/a/b", "../etc"), "/a/etc");
    EXPECT_EQ(cleanFilePath("/.."), "/");
    EXPECT_EQ(cleanFilePath("a/../../b"), "../b");
}

}  // namespace
}  // namespace tui
