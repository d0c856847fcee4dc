#include "tunnel/endpoints/token.h"

#include "base/atomic_file.h"
#include "http/json_in.h"
#include "http/peer_address.h"
#include "http/replies.h"
#include "tunnel/connector/text.h"
#include "tunnel/supervision/manager.h"

namespace tui::tunnel {

namespace {

constexpr std::size_t minToken = 40;
constexpr std::size_t maxToken = 4096;

constexpr std::string_view badRequest = "Ugyldig forespørsel";
constexpr std::string_view badToken =
    "Tokenet ser ikke gyldig ut. Lim inn tunnel-tokenet eller hele installasjonskommandoen.";

std::string_view stripQuotes(std::string_view s) {
    return trimChars(s, "\"'");
}

bool tokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '=' || c == '+' || c == '/';
}

}  // namespace

std::string extractToken(std::string_view text) {
    auto words = splitFields(text);
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        std::string_view word = stripQuotes(*it);
        if (word.size() >= 3 && word.starts_with("eyJ")) return std::string(word);
    }
    return std::string(stripQuotes(text));
}

bool validToken(std::string_view token) {
    if (token.size() < minToken || token.size() > maxToken) return false;
    for (char c : token)
        if (!tokenChar(c)) return false;
    return true;
}

void handleToken(Manager& m, const http::Request& r, http::Response& w) {
    handleToken([&m](std::string_view token, bool) { return m.saveToken(token); }, r, w);
}

void handleToken(const SaveToken& save, const http::Request& r, http::Response& w) {
    // A form post from another site cannot send this type without a
    // preflight; the page always sends it.
    if (r.header("Content-Type") != std::optional<std::string_view>("application/json")) {
        http::writeError(w, badRequest, 400);
        return;
    }
    std::string pasted;
    const http::JsonField fields[] = {{"token", &pasted}};
    if (!http::readJsonBody(r.body, fields)) {
        http::writeError(w, badRequest, 400);
        return;
    }
    const std::string token = extractToken(trimFields(pasted));
    if (!validToken(token)) {
        http::writeError(w, badToken, 400);
        return;
    }
    if (auto saved = save(token, http::tunnelVisitor(r).has_value()); !saved) {
        switch (saved.error().step) {
            case ReplaceStep::write:
                http::writeError(w, "Kunne ikke lagre token", 500);
                break;
            case ReplaceStep::chmod:
                http::writeError(w, "Kunne ikke sikre tokenfilen", 500);
                break;
            case ReplaceStep::rename:
                http::writeError(w, "Kunne ikke aktivere token", 500);
                break;
        }
        return;
    }
    boost::json::object ok;
    ok["ok"] = true;
    http::writeJSON(w, 200, ok);
}

}  // namespace tui::tunnel
