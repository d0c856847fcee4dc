#include "alerts/send.h"

#include <openssl/rand.h>

#include <boost/json/object.hpp>

#include "base/strings.h"
#include "base/utc_time.h"
#include "http/json_out.h"
#include "net/client.h"
#include "net/mail_message.h"
#include "net/smtp_client.h"

namespace tui::alerts {

namespace json = boost::json;

namespace {

std::string batchText(const Batch& b, std::string_view language) {
    std::string text;
    if (b.dropped > 0) text = droppedText(b.dropped, language);
    for (const auto& m : b.messages) {
        if (!text.empty()) text += '\n';
        text += messageText(m, language);
    }
    return text;
}

// The home automation's form: the latest event, with every gathered text.
std::string eventJson(const Batch& b, std::string_view language) {
    const Message& m = b.messages.back();
    json::object o;
    o["event"] = eventName(m.event);
    o["text"] = batchText(b, language);
    o["at"] = utcStamp(m.at);
    o["state"] = m.state;
    o["cause"] = m.cause;
    if (m.event == EventKind::recovered) o["downSeconds"] = m.downSeconds;
    if (m.event == EventKind::update || m.event == EventKind::rollback ||
        m.event == EventKind::restore) {
        o["from"] = m.from;
        o["to"] = m.to;
    }
    if (b.dropped > 0) o["dropped"] = b.dropped;
    return http::toJson(o);
}

bool urgent(const Batch& b) {
    for (const auto& m : b.messages)
        if (m.event == EventKind::down || m.event == EventKind::rollback) return true;
    return false;
}

// Removes every secret of the target from an error text.
std::string withoutSecrets(std::string text, const Target& t, const std::string& url) {
    auto hide = [&text](const std::string& secret, const std::string& by) {
        if (secret.empty()) return;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
            text.replace(at, secret.size(), by), at += by.size();
    };
    // The client's errors open with `Post "<address>": `; the cause follows.
    for (const std::string& prefix : {"Post \"" + url + "\": ", "Get \"" + url + "\": "})
        if (text.starts_with(prefix)) text.erase(0, prefix.size());
    hide(url, originOf(url));
    hide(t.url, originOf(t.url));
    hide(t.token, "[hidden]");
    hide(t.botToken, "[hidden]");
    hide(t.password, "[hidden]");
    return text;
}

// "<32 hex digits>@<the sender's domain>": unique without naming the machine.
std::string newMessageId(const std::string& from) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        const auto now = std::chrono::system_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(now >> (8 * (i % 8)));
    }
    return toHex(bytes, sizeof bytes) + from.substr(from.rfind('@'));
}

Expected<void> sendEmail(const Target& t, const Request& r, Cancel& cancel,
                         std::chrono::milliseconds deadline) {
    net::SmtpRequest mail;
    mail.host = t.host;
    mail.port = static_cast<std::uint16_t>(t.port);
    mail.security = t.security == "tls" ? net::SmtpSecurity::tls : net::SmtpSecurity::starttls;
    mail.username = t.username;
    mail.password = t.password;
    mail.from = t.from;
    mail.to = t.to;
    mail.timeout = deadline;
    const auto date = std::chrono::system_clock::now();
    const std::string id = newMessageId(t.from);
    mail.message = [&](bool eightBit) { return mailFor(t, r, eightBit, date, id); };
    auto sent = net::sendMail(mail, cancel);
    if (!sent) return fail(withoutSecrets(sent.error().text(), t, r.url));
    return {};
}

}  // namespace

Request requestFor(const Target& t, const Batch& b, std::string_view language) {
    Request r;
    r.method = "POST";
    switch (t.kind) {
        case TargetKind::ntfy:
            r.url = t.url;
            r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                         {"Title", std::string(messageTitle)}};
            if (urgent(b)) r.headers.emplace_back("Priority", "high");
            if (!t.token.empty()) r.headers.emplace_back("Authorization", "Bearer " + t.token);
            r.body = batchText(b, language);
            break;
        case TargetKind::telegram: {
            r.url = "https://api.telegram.org/bot" + t.botToken + "/sendMessage";
            r.headers = {{"Content-Type", "application/json"}};
            json::object o;
            o["chat_id"] = t.chatId;
            o["text"] = std::string(messageTitle) + "\n" + batchText(b, language);
            r.body = http::toJson(o);
            break;
        }
        case TargetKind::webhook: {
            r.url = t.url;
            r.headers = {{"Content-Type", "application/json"}};
            if (t.format == "json") {
                r.body = eventJson(b, language);
            } else {
                json::object o;
                const std::string text = std::string(messageTitle) + ": " + batchText(b, language);
                o[t.format == "discord" ? "content" : "text"] = text;
                r.body = http::toJson(o);
            }
            break;
        }
        case TargetKind::heartbeat:
            return pingFor(t);
        case TargetKind::email:
            r.method = "SMTP";
            r.subject = subjectText(b.messages.back().event, language);
            r.body = batchText(b, language);
            break;
    }
    return r;
}

std::string mailFor(const Target& t, const Request& r, bool eightBit,
                    std::chrono::system_clock::time_point date, const std::string& messageId) {
    net::MailFields m;
    m.fromName = std::string(messageTitle);
    m.from = t.from;
    m.to = t.to;
    m.subject = r.subject;
    m.text = r.body;
    m.date = date;
    m.messageId = messageId;
    return net::composeMail(m, eightBit);
}

Request pingFor(const Target& t) {
    return Request{"GET", t.url, {}, {}, {}};
}

Expected<void> send(const Target& t, const Request& r, Cancel& cancel,
                    std::chrono::milliseconds deadline) {
    if (t.kind == TargetKind::email) return sendEmail(t, r, cancel, deadline);
    net::ClientOptions options;
    options.timeout = deadline;
    options.headers = r.headers;
    options.method = r.method;
    options.body = r.body;
    net::HttpGet exchange(std::move(options), cancel);
    auto status = exchange.open(r.url);
    if (!status) return fail(withoutSecrets(status.error().text(), t, r.url));
    if (*status < 200 || *status > 299) return fail("HTTP " + std::to_string(*status));
    return {};
}

}  // namespace tui::alerts
