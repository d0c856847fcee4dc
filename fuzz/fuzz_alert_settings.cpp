// The alert settings as a PUT body (over stored settings that hold secrets)
// and as the settings file give them, and the queue file. What a reader
// accepts is written back to the file and read again unchanged, and its
// reply form holds none of the secrets; any queue file reads into a queue
// that writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "alerts/alert_settings.h"
#include "alerts/outbox.h"
#include "check.h"
#include "http/json_out.h"

using namespace tui::alerts;

namespace {

AlertSettings stored() {
    AlertSettings s;
    Target ntfy;
    ntfy.kind = TargetKind::ntfy;
    ntfy.url = "https://ntfy.example/zqx-topic";
    ntfy.token = "zqx-token";
    Target telegram;
    telegram.kind = TargetKind::telegram;
    telegram.botToken = "1:zqxbot";
    telegram.chatId = "1";
    Target mail;
    mail.kind = TargetKind::email;
    mail.host = "mail.example";
    mail.port = 587;
    mail.security = "starttls";
    mail.username = "u";
    mail.password = "zqx-password";
    mail.from = "a@b.example";
    mail.to = {"c@d.example"};
    s.targets = {ntfy, telegram, mail};
    return s;
}

// The reply form shows no token and no address's path or query: other
// tokens (set as before) and other paths or queries give the same reply,
// byte for byte. A search for the secret's text would also find it by chance
// in the reply's own words.
void checkShown(const AlertSettings& s) {
    const std::string shown = tui::http::toJson(publicJson(s));
    AlertSettings other = s;
    for (auto& t : other.targets) {
        for (std::string* secret : {&t.token, &t.botToken, &t.password})
            if (!secret->empty()) *secret = "other " + *secret;
        // Past the origin, more bytes only lengthen its path or query.
        if (t.url.size() > originOf(t.url).size()) t.url += "zz";
    }
    FUZZ_CHECK(tui::http::toJson(publicJson(other)) == shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const AlertSettings old = stored();
    auto fromBody = alertSettingsFromBody(text, old);
    auto fromFile = alertSettingsFromFile(text);
    for (const auto* s : {&fromBody, &fromFile}) {
        if (!*s) continue;
        FUZZ_CHECK((*s)->targets.size() <= maxTargets);
        FUZZ_CHECK((*s)->after >= 1 && (*s)->after <= 60);
        const std::string file = encodeAlertSettings(**s);
        auto again = alertSettingsFromFile(file);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == **s);
        checkShown(**s);
    }
    const Outbox box = Outbox::decode(text);
    const std::string queue = box.encode();
    FUZZ_CHECK(Outbox::decode(queue).encode() == queue);
    return 0;
}
