// JSON writing with the escaping our clients rely on: compact; "<", ">" and
// "&" as \u003c \u003e \u0026; U+2028 and U+2029 escaped; invalid UTF-8 as
// \ufffd; object members in insertion order (boost::json::object keeps it).
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace tui::http {

// Appends the JSON form of `v` to `out`.
void appendJson(std::string& out, const boost::json::value& v);
// Appends `s` as a JSON string literal.
void appendJsonString(std::string& out, std::string_view s);
std::string toJson(const boost::json::value& v);

}  // namespace tui::http
