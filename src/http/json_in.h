// Reading a JSON request body (or a small stored file) into fields.
//
// Only the first JSON value is read and it must end within the bytes the
// route's limit let through; whatever follows it is ignored. The value must be
// an object or null. Members match fields by name without regard to letter
// case (an exact match is preferred); the later of two members that land on
// one field wins; unknown members are ignored; a member of the wrong type is
// an error; null leaves its field as it was. An optional field says whether
// a member gave it a value (a request that names some members only).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace boost::json {
class value;
}

namespace tui::http {

struct JsonField {
    std::string_view name;
    std::variant<std::string*, bool*, std::int64_t*, std::optional<std::string>*,
                 std::optional<bool>*>
        target;
};

// `body` holds the bytes read (at most the route's limit).
Expected<void> readJsonBody(std::string_view body, std::span<const JsonField> fields);

// The same reading for a whole stored document: `text` must hold exactly one
// value with nothing but white space around it.
Expected<void> readJsonDocument(std::string_view text, std::span<const JsonField> fields);

// The value itself, read by the same two rules, for records that the fields
// above cannot hold (lists of objects).
Expected<boost::json::value> parseJsonBody(std::string_view body);
Expected<boost::json::value> parseJsonDocument(std::string_view text);

// The fields from a value read once (to tell apart which member was wrong).
Expected<void> applyJsonFields(const boost::json::value& v, std::span<const JsonField> fields);

}  // namespace tui::http
