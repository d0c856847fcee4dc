/*
 * Checks alerts from event to outgoing request: wording in English and Norwegian, then the body,
 * headers and address for each kind of receiver, and last a real send that fails on the loopback.
 * One sample message with its fields filled in serves the event kinds, so each expected text also
 * shows which fields that kind uses. The request tests build their expected bodies with
 * messageText(), so the wording itself is pinned only in the text tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "alerts/message.h"
#include "alerts/send.h"
#include "base/utc_time.h"
#include "tunnel/connector/hints.h"

namespace tui::alerts {
namespace {

// Fills fields that a given kind may ignore: the 2 connections show only in the degraded text, and
// the versions only in update, rollback and restore. The state stays "down" even for a recovered
// event, and the JSON body repeats it as it stands.
Message make(EventKind e) {
    Message m;
    m.event = e;
    m.at = *parseUtcStamp("2027-01-03T09:30:00Z");
    // Minutes: shown as "3 min" in the down and degraded texts.
    m.after = 3;
    m.cause = "dns-failed";
    // 3900 s is 3600 + 300, hence "1 h 5 min" in the recovered text.
    m.downSeconds = 3900;
    m.connections = 2;
    m.from = "2025.5.0";
    m.to = "2026.9.0";
    m.state = "down";
    return m;
}

TEST(AlertMessages, TextsInBothLanguages) {
    struct Case {
        EventKind event;
        const char* en;
        const char* no;
    } cases[] = {
        {EventKind::down,
         "The tunnel is down: no connection to Cloudflare for 3 min. The NAS cannot resolve names. "
         "Check the DNS servers it uses.",
         "Tunnelen er nede: ingen forbindelse til Cloudflare på 3 min. NAS-en får ikke slått opp "
         "navn. Kontroller DNS-serverne den bruker."},
        {EventKind::recovered,
         "The tunnel is up again after 1 h 5 min down. Cause: The NAS cannot resolve names. Check "
         "the DNS servers it uses.",
         "Tunnelen er oppe igjen etter 1 t 5 min nede. Årsak: NAS-en får ikke slått opp navn. "
         "Kontroller DNS-serverne den bruker."},
        {EventKind::degraded,
         "The tunnel is degraded: 2 of 4 connections to Cloudflare for 3 min. The NAS cannot "
         "resolve names. Check the DNS servers it uses.",
         "Tunnelen er svekket: 2 av 4 forbindelser til Cloudflare i 3 min. NAS-en får ikke slått "
         "opp navn. Kontroller DNS-serverne den bruker."},
        {EventKind::update, "cloudflared was updated from 2025.5.0 to 2026.9.0.",
         "cloudflared er oppdatert fra 2025.5.0 til 2026.9.0."},
        {EventKind::rollback,
         "cloudflared was rolled back from 2025.5.0 to 2026.9.0: the new version did not connect.",
         "cloudflared er rullet tilbake fra 2025.5.0 til 2026.9.0: den nye versjonen fikk ingen "
         "forbindelse."},
        {EventKind::restore, "cloudflared was restored from 2025.5.0 to 2026.9.0.",
         "cloudflared er satt tilbake fra 2025.5.0 til 2026.9.0."},
        {EventKind::test, "Test message from the tunnel's management page: alerts get through.",
         "Testmelding fra tunnelens administrasjonsside: varslene kommer fram."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageText(make(c.event), "en"), c.en);
        EXPECT_EQ(messageText(make(c.event), "no"), c.no);
    }
    Message unknown = make(EventKind::down);
    // An empty cause gets a sentence of its own in place of a hint.
    unknown.cause = "";
    EXPECT_EQ(messageText(unknown, "en"),
              "The tunnel is down: no connection to Cloudflare for 3 min. The cause is not known.");
    EXPECT_EQ(messageText(unknown, "no"),
              "Tunnelen er nede: ingen forbindelse til Cloudflare på 3 min. Årsaken er ukjent.");
}

TEST(AlertMessages, EveryHintHasWordsInBothLanguages) {
    // Two ids are listed by hand beside those of the rule table. A rule added to the table without
    // words in both languages fails here.
    std::vector<std::string_view> ids = {"connector-exits", tunnel::appFileWritable};
    for (const auto& rule : tunnel::hintRules()) ids.push_back(rule.id);
    for (auto id : ids) {
        EXPECT_FALSE(hintText(id, "en").empty()) << id;
        EXPECT_FALSE(hintText(id, "no").empty()) << id;
    }
}

// Durations are cut, not rounded, and seconds vanish from one minute up: 3599 s is 59 min 59 s and
// shows "59 min". A zero part is left out, so 3600 s is "1 h", and 7320 s, 2 × 3600 + 2 × 60, is
// "2 h 2 min".
TEST(AlertMessages, Durations) {
    struct Case {
        std::int64_t seconds;
        const char *en, *no;
    } cases[] = {{0, "0 s", "0 s"},      {59, "59 s", "59 s"},
                 {60, "1 min", "1 min"}, {3599, "59 min", "59 min"},
                 {3600, "1 h", "1 t"},   {7320, "2 h 2 min", "2 t 2 min"}};
    for (const auto& c : cases) {
        EXPECT_EQ(durationText(c.seconds, "en"), c.en);
        EXPECT_EQ(durationText(c.seconds, "no"), c.no);
    }
}

// Sets only what several kinds share; tokens, chat ids and mail fields are filled in by the test
// that needs them.
Target target(TargetKind kind, std::string url, std::string format = "") {
    Target t;
    t.kind = kind;
    t.url = std::move(url);
    t.format = std::move(format);
    return t;
}

TEST(AlertRequests, EachReceiverGetsItsBody) {
    Batch one{1, {make(EventKind::recovered)}, 0};
    // The fields are the target's key, the messages from oldest to newest, and the number dropped;
    // that 4 becomes the first line of the ntfy body.
    Batch two{1, {make(EventKind::down), make(EventKind::recovered)}, 4};
    Target ntfy = target(TargetKind::ntfy, "https://ntfy.sh/topic");
    ntfy.token = "tk_secret";
    auto r = requestFor(ntfy, two, "en");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://ntfy.sh/topic");
    EXPECT_EQ(r.body, "(4 older messages were dropped.)\n" + messageText(two.messages[0], "en") +
                          "\n" + messageText(two.messages[1], "en"));
    // Compared as a vector, so the order of the headers counts too.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/plain; charset=utf-8"},
                             {"Title", "Cloudflare Tunnel"},
                             {"Priority", "high"},
                             {"Authorization", "Bearer tk_secret"}}));

    // No URL is given, as the address is built from the bot token. The expected body holds a
    // backslash and an n, the JSON escape for a line break, not a raw one.
    Target telegram = target(TargetKind::telegram, "");
    telegram.botToken = "123:abc";
    telegram.chatId = "-100200";
    r = requestFor(telegram, one, "no");
    EXPECT_EQ(r.url, "https://api.telegram.org/bot123:abc/sendMessage");
    EXPECT_EQ(r.body, "{\"chat_id\":\"-100200\",\"text\":\"Cloudflare Tunnel\\n" +
                          messageText(one.messages[0], "no") + "\"}");

    Target hook = target(TargetKind::webhook, "https://example.org/hook", "json");
    EXPECT_EQ(requestFor(hook, one, "en").body,
              "{\"event\":\"recovered\",\"text\":\"" + messageText(one.messages[0], "en") +
                  "\",\"at\":\"2027-01-03T09:30:00Z\",\"state\":\"down\",\"cause\":\"dns-failed\","
                  "\"downSeconds\":3900}");
    // The sample sets downSeconds for this event too, yet the JSON carries it for recovered and
    // leaves it out for down.
    Batch down{1, {make(EventKind::down)}, 0};
    EXPECT_EQ(
        requestFor(hook, down, "en").body,
        "{\"event\":\"down\",\"text\":\"" + messageText(down.messages[0], "en") +
            "\",\"at\":\"2027-01-03T09:30:00Z\",\"state\":\"down\",\"cause\":\"dns-failed\"}");
    // The same target with another format: the title now leads the text on one line, and the two
    // chat formats differ in the key that holds it.
    hook.format = "discord";
    EXPECT_EQ(requestFor(hook, down, "en").body,
              "{\"content\":\"Cloudflare Tunnel: " + messageText(down.messages[0], "en") + "\"}");
    hook.format = "slack";
    EXPECT_EQ(requestFor(hook, down, "en").body,
              "{\"text\":\"Cloudflare Tunnel: " + messageText(down.messages[0], "en") + "\"}");

    // A heartbeat is a bare GET to its URL, so nothing of the batch shows in the request.
    Target beat = target(TargetKind::heartbeat, "https://kuma.example/api/push/abc?status=up");
    r = requestFor(beat, one, "en");
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
}

TEST(AlertRequests, AnEmailCarriesTheBatch) {
    Target mail = target(TargetKind::email, "");
    mail.host = "smtp.example.com";
    mail.from = "nas@example.com";
    mail.to = {"owner@example.com"};
    Batch two{1, {make(EventKind::down), make(EventKind::recovered)}, 0};
    auto r = requestFor(mail, two, "no");
    // Mail shares the request type with the HTTP receivers, and "SMTP" fills the place of the
    // verb.
    EXPECT_EQ(r.method, "SMTP");
    EXPECT_EQ(r.subject, "Cloudflare Tunnel: Tunnelen er oppe igjen") << "the latest event";
    EXPECT_EQ(r.body,
              messageText(two.messages[0], "no") + "\n" + messageText(two.messages[1], "no"));
    // The date and the message id are passed in, which makes the head of the mail predictable to
    // the byte.
    const auto date = std::chrono::sys_days{std::chrono::year(2027) / 1 / 3};
    const std::string m = mailFor(mail, r, false, date, "id@example.com");
    EXPECT_TRUE(
        m.starts_with("Date: Sun, 03 Jan 2027 00:00:00 +0000\r\n"
                      "From: Cloudflare Tunnel <nas@example.com>\r\n"
                      "To: owner@example.com\r\n"
                      "Subject: Cloudflare Tunnel: Tunnelen er oppe igjen\r\n"
                      "Message-ID: <id@example.com>\r\n"))
        << m;
    // Only the start of the body is sought, after the blank line that ends the head:
    // quoted-printable encodes letters such as å and breaks long lines, so the full text would not
    // be found as written.
    EXPECT_NE(m.find("Content-Transfer-Encoding: quoted-printable\r\n\r\nTunnelen er nede: "),
              std::string::npos)
        << m;
    // Recovered is not in this list; its subject is checked in Norwegian above.
    const std::pair<EventKind, const char*> subjects[] = {
        {EventKind::down, "Cloudflare Tunnel: Tunnel down"},
        {EventKind::degraded, "Cloudflare Tunnel: Tunnel degraded"},
        {EventKind::update, "Cloudflare Tunnel: cloudflared updated"},
        {EventKind::rollback, "Cloudflare Tunnel: cloudflared rolled back"},
        {EventKind::restore, "Cloudflare Tunnel: cloudflared restored"},
        {EventKind::test, "Cloudflare Tunnel: Test message"},
    };
    for (const auto& [e, text] : subjects) EXPECT_EQ(subjectText(e, "en"), text);
    EXPECT_EQ(subjectText(EventKind::test, "no"), "Cloudflare Tunnel: Testmelding");
}

TEST(AlertRequests, AFailedSendNamesNoSecret) {
    // Nothing listens on port 1 of the loopback.
    Target hook = target(TargetKind::webhook, "http://127.0.0.1:1/hook/s3cr3t?key=k3y", "json");
    Batch b{1, {make(EventKind::down)}, 0};
    Cancel cancel;
    auto r = send(hook, requestFor(hook, b, "en"), cancel);
    // Stops the test if the send succeeds, as there would be no error to read below.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("k3y"), std::string::npos) << r.error().text();
    // The error still has to give the reason, so dropping the whole text to hide the URL would not
    // pass.
    EXPECT_NE(r.error().text().find("Connection refused"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace tui::alerts
