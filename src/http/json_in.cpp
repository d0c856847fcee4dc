#include "http/json_in.h"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "base/strings.h"

namespace tui::http {

namespace {

const JsonField* findField(std::span<const JsonField> fields, std::string_view key) {
    for (const auto& f : fields)
        if (f.name == key) return &f;
    for (const auto& f : fields)
        if (equalsIgnoreCase(f.name, key)) return &f;
    return nullptr;
}

Expected<void> assign(const JsonField& f, const boost::json::value& v) {
    if (v.is_null()) return {};
    auto notA = [&](const char* type) {
        return fail("json: member " + std::string(f.name) + " is not " + type);
    };
    // Into a plain field or an optional one alike.
    auto text = [&](auto& out) -> Expected<void> {
        if (!v.is_string()) return notA("a string");
        out = std::string(v.get_string());
        return {};
    };
    auto flag = [&](auto& out) -> Expected<void> {
        if (!v.is_bool()) return notA("a boolean");
        out = v.get_bool();
        return {};
    };
    if (auto* s = std::get_if<std::string*>(&f.target)) return text(**s);
    if (auto* s = std::get_if<std::optional<std::string>*>(&f.target)) return text(**s);
    if (auto* b = std::get_if<bool*>(&f.target)) return flag(**b);
    if (auto* b = std::get_if<std::optional<bool>*>(&f.target)) return flag(**b);
    auto* i = std::get<std::int64_t*>(f.target);
    if (v.is_int64()) {
        *i = v.get_int64();
        return {};
    }
    // Only integer literals fit an integer field; 1.5, 1e2 and values past
    // the signed 64-bit range do not.
    return notA("an integer");
}

Expected<void> applyFields(const boost::json::value& v, std::span<const JsonField> fields) {
    if (v.is_null()) return {};
    if (!v.is_object()) return fail("json: value is not an object");
    // Members are applied in order, so the later of two members that land
    // on one field wins.
    Expected<void> firstError;
    for (const auto& m : v.get_object()) {
        const JsonField* f = findField(fields, m.key());
        if (!f) continue;
        auto r = assign(*f, m.value());
        if (!r && firstError) firstError = r;
    }
    return firstError;
}

boost::json::parse_options parseOptions() {
    boost::json::parse_options opt;
    opt.max_depth = 64;
    return opt;
}

}  // namespace

Expected<boost::json::value> parseJsonBody(std::string_view body) {
    boost::json::stream_parser parser({}, parseOptions());
    boost::system::error_code ec;
    parser.write_some(body.data(), body.size(), ec);
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) return fail("json: " + ec.message());
    if (!parser.done()) return fail("json: unexpected end of input");
    return parser.release();
}

Expected<boost::json::value> parseJsonDocument(std::string_view text) {
    boost::system::error_code ec;
    // parse() takes white space around the value and nothing else.
    boost::json::value v = boost::json::parse(text, ec, {}, parseOptions());
    if (ec) return fail("json: " + ec.message());
    return v;
}

Expected<void> applyJsonFields(const boost::json::value& v, std::span<const JsonField> fields) {
    return applyFields(v, fields);
}

Expected<void> readJsonBody(std::string_view body, std::span<const JsonField> fields) {
    auto v = parseJsonBody(body);
    if (!v) return std::unexpected(v.error());
    return applyFields(*v, fields);
}

Expected<void> readJsonDocument(std::string_view text, std::span<const JsonField> fields) {
    auto v = parseJsonDocument(text);
    if (!v) return std::unexpected(v.error());
    return applyFields(*v, fields);
}

}  // namespace tui::http
