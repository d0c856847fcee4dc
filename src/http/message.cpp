#include "http/message.h"

#include <algorithm>

#include "base/strings.h"
#include "http/url.h"

namespace tui::http {

namespace {
std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (equalsIgnoreCase(k, name)) return std::string_view(v);
    return std::nullopt;
}
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    return findHeader(headers, name);
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (!equalsIgnoreCase(k, "Cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view part = trimSpace(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            auto eq = part.find('=');
            if (eq == std::string_view::npos) continue;
            if (trimSpace(part.substr(0, eq)) != name) continue;
            std::string_view val = trimSpace(part.substr(eq + 1));
            // A value may be wrapped in double quotes.
            if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
                val = val.substr(1, val.size() - 2);
            return std::string(val);
        }
    }
    return std::nullopt;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        auto eq = part.find('=');
        auto key = percentDecode(part.substr(0, eq), true);
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return std::string();
        auto val = percentDecode(part.substr(eq + 1), true);
        if (val) return *val;
    }
    return std::nullopt;
}

void Response::set(std::string_view name, std::string_view value) {
    remove(name);
    headers.emplace_back(std::string(name), std::string(value));
}

void Response::add(std::string_view name, std::string_view value) {
    headers.emplace_back(std::string(name), std::string(value));
}

void Response::remove(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    return findHeader(headers, name);
}

}  // namespace tui::http
