#include "http/json_in.h"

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
    if (auto* s = std::get_if<std::string*>(&f.target)) {
        if (!v.is_string()) return fail("json: member " + std::string(f.name) + " is not a string");
        **s = std::string(v.get_string());
        return {};
    }
    if (auto* b = std::get_if<bool*>(&f.target)) {
        if (!v.is_bool()) return fail("json: member " + std::string(f.name) + " is not a boolean");
        **b = v.get_bool();
        return {};
    }
    auto* i = std::get<std::int64_t*>(f.target);
    if (v.is_int64()) {
        *i = v.get_int64();
        return {};
    }
    // Only integer literals fit an integer field; 1.5, 1e2 and values past
    // the signed 64-bit range do not.
    return fail("json: member " + std::string(f.name) + " is not an integer");
}

}  // namespace

Expected<void> readJsonBody(std::string_view body, std::span<const JsonField> fields) {
    boost::json::parse_options opt;
    opt.max_depth = 64;
    boost::json::stream_parser parser({}, opt);
    boost::system::error_code ec;
    parser.write_some(body.data(), body.size(), ec);
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) return fail("json: " + ec.message());
    if (!parser.done()) return fail("json: unexpected end of input");
    boost::json::value v = parser.release();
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

}  // namespace tui::http
