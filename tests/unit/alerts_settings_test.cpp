#include <gtest/gtest.h>

#include <string>

#include "alerts/alert_settings.h"
#include "http/json_out.h"

namespace tui::alerts {
namespace {

TEST(AlertSettings, Defaults) {
    auto s = alertSettingsFromBody("{}", {});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE(s->enabled);
    EXPECT_EQ(s->after, 3);
    EXPECT_EQ(s->language, "en");
    EXPECT_EQ(s->events, (std::vector<EventKind>{EventKind::down, EventKind::recovered}));
    EXPECT_TRUE(s->targets.empty());
}

TEST(AlertSettings, Refusals) {
    const std::string five = R"({"type":"webhook","url":"https://h.example/x"})";
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {"[1]", "the settings must be an object"},
        {"{\"enabled\":", "the body is not JSON"},
        {R"({"enabled":"yes"})", "enabled must be true or false"},
        {R"({"after":0})", "after must be from 1 to 60 minutes"},
        {R"({"after":61})", "after must be from 1 to 60 minutes"},
        {R"({"after":1.5})", "after must be a whole number"},
        {R"({"language":"de"})", "language must be no or en"},
        {R"({"events":"down"})", "events must be a list"},
        {R"({"events":["down","exploded"]})",
         "events may hold only down, recovered, degraded, update and rollback"},
        {R"({"events":["test"]})",
         "events may hold only down, recovered, degraded, update and rollback"},
        {R"({"targets":{}})", "targets must be a list"},
        {R"({"targets":[1]})", "target 1: must be an object"},
        {R"({"targets":[{"type":"sms"}]})",
         "target 1: type must be ntfy, telegram, webhook, heartbeat or email"},
        {R"({"targets":[{"type":"ntfy"}]})", "target 1: url is required"},
        {R"({"targets":[{"type":"ntfy","url":"ntfy.sh/x"}]})",
         "target 1: url is not a valid address"},
        {R"({"targets":[{"type":"ntfy","url":"https://user:pw@ntfy.sh/x"}]})",
         "target 1: url is not a valid address"},
        {R"({"targets":[{"type":"ntfy","url":"http://ntfy.sh/x"}]})",
         "target 1: url must start with https:// (plain http only to a local address)"},
        {R"({"targets":[{"type":"ntfy","url":"https://ntfy.sh/"}]})",
         "target 1: url must name a topic"},
        {R"({"targets":[{"type":"ntfy","url":"https://ntfy.sh/x","token":"a b"}]})",
         "target 1: token is not an access token"},
        {R"({"targets":[{"type":"telegram","chatId":"1"}]})", "target 1: botToken is required"},
        {R"({"targets":[{"type":"telegram","botToken":"abc","chatId":"1"}]})",
         "target 1: botToken is not a bot token"},
        {R"({"targets":[{"type":"telegram","botToken":"1:a/b","chatId":"1"}]})",
         "target 1: botToken is not a bot token"},
        {R"({"targets":[{"type":"telegram","botToken":"1:ab","chatId":"x y"}]})",
         "target 1: chatId must be a chat's number or @name"},
        {R"({"targets":[{"type":"webhook","url":"https://h.example/","format":"xml"}]})",
         "target 1: format must be json, discord or slack"},
        {R"({"targets":[{"type":"heartbeat","url":"https://h.example/"}]})",
         "target 1: every must be from 1 to 60 minutes"},
        {R"({"targets":[{"type":"heartbeat","url":"https://h.example/","every":61}]})",
         "target 1: every must be from 1 to 60 minutes"},
        {R"({"targets":[{"type":"ntfy","url":"https://ntfy.sh/x"},{"type":"ntfy","url":7}]})",
         "target 2: url must be a string"},
        {R"({"targets":[{"type":"email","from":"a@b.example","to":["c@d.example"]}]})",
         "target 1: host is required"},
        {R"({"targets":[{"type":"email","host":"smtp example","from":"a@b.example","to":"c@d.example"}]})",
         "target 1: host must be a mail server's name or address"},
        {R"({"targets":[{"type":"email","host":"m.example","port":70000,"from":"a@b.example","to":["c@d.example"]}]})",
         "target 1: port must be from 1 to 65535"},
        {R"({"targets":[{"type":"email","host":"m.example","security":"none","from":"a@b.example","to":["c@d.example"]}]})",
         "target 1: security must be tls or starttls"},
        {R"({"targets":[{"type":"email","host":"m.example","username":"me","from":"a@b.example","to":["c@d.example"]}]})",
         "target 1: password is required with a username"},
        {R"({"targets":[{"type":"email","host":"m.example","username":"me","password":"a\r\nQUIT","from":"a@b.example","to":["c@d.example"]}]})",
         "target 1: password is not a password"},
        {R"({"targets":[{"type":"email","host":"m.example","username":"me\n","password":"x","from":"a@b.example","to":["c@d.example"]}]})",
         "target 1: username is not a user name"},
        {R"({"targets":[{"type":"email","host":"m.example","from":"owner","to":["c@d.example"]}]})",
         "target 1: from must be an e-mail address"},
        {R"({"targets":[{"type":"email","host":"m.example","from":"a@b.example>","to":["c@d.example"]}]})",
         "target 1: from must be an e-mail address"},
        {R"({"targets":[{"type":"email","host":"m.example","from":"a@b.example"}]})",
         "target 1: to must list from 1 to 10 e-mail addresses"},
        {R"({"targets":[{"type":"email","host":"m.example","from":"a@b.example","to":["c@d.example","x y@d.example"]}]})",
         "target 1: to must list from 1 to 10 e-mail addresses"},
        {R"({"targets":[{"type":"email","host":"m.example","from":"a@b.example","to":["ø@d.example"]}]})",
         "target 1: to must list from 1 to 10 e-mail addresses"},
        {R"({"targets":[{"type":"email","host":"m.example","from":"a@b.example","to":[1]}]})",
         "target 1: to must be a list of addresses"},
    };
    for (const auto& c : cases) {
        auto s = alertSettingsFromBody(c.body, {});
        ASSERT_FALSE(s) << c.body;
        EXPECT_EQ(s.error().text(), c.error) << c.body;
    }
    std::string six = "{\"targets\":[" + five;
    for (int i = 1; i < 6; ++i) six += "," + five;
    six += "]}";
    auto s = alertSettingsFromBody(six, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "at most 5 targets");
}

TEST(AlertSettings, PlainHttpOnlyToLocalAddresses) {
    struct Case {
        const char* host;
        bool local;
    } cases[] = {{"127.0.0.1", true},      {"10.1.2.3", true},     {"172.16.0.1", true},
                 {"172.31.9.9", true},     {"172.32.0.1", false},  {"192.168.1.5", true},
                 {"169.254.1.1", true},    {"8.8.8.8", false},     {"::1", true},
                 {"fd00::5", true},        {"fe80::1", true},      {"2001:db8::1", false},
                 {"localhost", true},      {"nas.example", false}, {"::ffff:192.168.1.1", true},
                 {"::ffff:1.1.1.1", false}};
    for (const auto& c : cases) EXPECT_EQ(privateHost(c.host), c.local) << c.host;
    EXPECT_TRUE(alertSettingsFromBody(
        R"({"targets":[{"type":"ntfy","url":"http://192.168.1.5:8080/alerts"}]})", {}));
}

TEST(AlertSettings, SecretsAreWrittenNeverReadBack) {
    const char* body =
        R"({"enabled":true,"after":5,"language":"no","events":["down","update","down"],
      "targets":[{"type":"ntfy","url":"https://ntfy.sh/s3cr3t-topic","token":"tk_s3cr3t"},
                 {"TYPE":"telegram","botToken":"123:s3cr3t","chatId":"@owner"},
                 {"type":"webhook","url":"https://hooks.example/s3cr3t?k=s3cr3t","format":"slack"},
                 {"type":"heartbeat","url":"https://kuma.example/api/push/s3cr3t","every":5}]})";
    auto s = alertSettingsFromBody(body, {});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->events, (std::vector<EventKind>{EventKind::down, EventKind::update}));
    const std::string shown = http::toJson(publicJson(*s));
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
    EXPECT_EQ(shown,
              R"({"enabled":true,"after":5,"language":"no","events":["down","update"],"targets":[)"
              R"({"type":"ntfy","url":"https://ntfy.sh","urlSet":true,"tokenSet":true},)"
              R"({"type":"telegram","botTokenSet":true,"chatId":"@owner"},)"
              R"({"type":"webhook","url":"https://hooks.example","urlSet":true,"format":"slack"},)"
              R"({"type":"heartbeat","url":"https://kuma.example","urlSet":true,"every":5}]})");

    // The file holds them, and reads back the same.
    auto file = alertSettingsFromFile(encodeAlertSettings(*s));
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(*file, *s);

    // A change that leaves the secrets out keeps them; a cleared one clears.
    auto changed = alertSettingsFromBody(
        R"({"enabled":true,"targets":[{"type":"ntfy","token":""},{"type":"telegram","chatId":"42"},
            {"type":"heartbeat","every":10},{"type":"webhook","format":"json"}]})",
        *s);
    ASSERT_FALSE(changed) << "a target of another kind in that place keeps nothing";
    EXPECT_EQ(changed.error().text(), "target 3: url is required");
    changed = alertSettingsFromBody(
        R"({"enabled":true,"targets":[{"type":"ntfy","token":""},{"type":"telegram","chatId":"42"}]})",
        *s);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(changed->targets[0].url, "https://ntfy.sh/s3cr3t-topic");
    EXPECT_EQ(changed->targets[0].token, "");
    EXPECT_EQ(changed->targets[1].botToken, "123:s3cr3t");
    EXPECT_EQ(changed->targets[1].chatId, "42");
}

TEST(AlertSettings, EmailTarget) {
    const char* body =
        R"({"targets":[{"type":"email","host":"smtp.example.com","security":"tls",
             "username":"owner@example.com","password":"s3cr3t pw","from":"nas@example.com",
             "to":["owner@example.com","Other.One+nas@example.org"]}]})";
    auto s = alertSettingsFromBody(body, {});
    ASSERT_TRUE(s) << s.error().text();
    const Target& t = s->targets[0];
    EXPECT_EQ(t.port, 465) << "implicit TLS's usual port by default";
    EXPECT_EQ(t.password, "s3cr3t pw");
    const std::string shown = http::toJson(publicJson(*s));
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
    EXPECT_NE(shown.find(R"({"type":"email","host":"smtp.example.com","port":465,)"
                         R"("security":"tls","username":"owner@example.com","passwordSet":true,)"
                         R"("from":"nas@example.com","to":["owner@example.com",)"
                         R"("Other.One+nas@example.org"]})"),
              std::string::npos)
        << shown;
    auto file = alertSettingsFromFile(encodeAlertSettings(*s));
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(*file, *s);

    auto starttls = alertSettingsFromBody(
        R"({"targets":[{"type":"email","host":"192.168.1.2","from":"a@b.example","to":"c@d.example"}]})",
        {});
    ASSERT_TRUE(starttls) << starttls.error().text();
    EXPECT_EQ(starttls->targets[0].security, "starttls");
    EXPECT_EQ(starttls->targets[0].port, 587);
    EXPECT_EQ(starttls->targets[0].to, std::vector<std::string>{"c@d.example"});

    // Left out, the password stays while the server and the user stay; a
    // change of either needs it again, so it never goes to another server.
    struct Case {
        const char* change;
        const char* password;  // kept, or null for the refusal
    } cases[] = {
        {R"("host":"smtp.example.com","username":"owner@example.com")", "s3cr3t pw"},
        {R"("host":"smtp.example.com","username":"owner@example.com","password":null)",
         "s3cr3t pw"},
        {R"("host":"evil.example","username":"owner@example.com")", nullptr},
        {R"("host":"smtp.example.com","username":"someone")", nullptr},
    };
    for (const auto& c : cases) {
        const std::string change = std::string(R"({"targets":[{"type":"email",)") + c.change +
                                   R"(,"from":"nas@example.com","to":["owner@example.com"]}]})";
        auto kept = alertSettingsFromBody(change, *s);
        if (c.password) {
            ASSERT_TRUE(kept) << change << ": " << kept.error().text();
            EXPECT_EQ(kept->targets[0].password, c.password) << change;
        } else {
            ASSERT_FALSE(kept) << change;
            EXPECT_EQ(kept.error().text(), "target 1: password is required with a username");
        }
    }
    // Without a user name there is no login, and no password kept.
    auto anonymous = alertSettingsFromBody(
        R"({"targets":[{"type":"email","host":"smtp.example.com","password":"x","from":"nas@example.com","to":["a@b.example"]}]})",
        *s);
    ASSERT_TRUE(anonymous) << anonymous.error().text();
    EXPECT_EQ(anonymous->targets[0].password, "");
}

}  // namespace
}  // namespace tui::alerts
