#include "http/message.h"

// status.hpp prints statuses to streams: libc++ needs <ostream> first.
#include <ostream>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdio>

#include "base/strings.h"
#include "http/request_target.h"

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

bool bodyless(int status) {
    return status == 204 || status == 304 || (status >= 100 && status < 200);
}

std::string httpDate(std::time_t t) {
    std::tm gmt{};
    gmtime_r(&t, &gmt);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[gmt.tm_wday],
                  gmt.tm_mday, months[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min,
                  gmt.tm_sec);
    return buf;
}

void appendHead(std::string& out, const Response& w, std::string_view date, bool keepAlive) {
    out += "HTTP/1.1 ";
    out += std::to_string(w.status);
    out += ' ';
    out += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(w.status));
    out += "\r\n";
    for (const auto& [k, v] : w.headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += "Date: ";
    out += date;
    out += "\r\n";
    if (!bodyless(w.status)) {
        out += "Content-Length: ";
        out += std::to_string(w.bodyBytes().size());
        out += "\r\n";
    }
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
}

}  // namespace tui::http
