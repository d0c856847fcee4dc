#include "update/release_json.h"

#include <boost/json/value.hpp>

#include "base/strings.h"

namespace tui::update {

namespace json = boost::json;

namespace {

boost::json::parse_options parseOptions() {
    json::parse_options o;
    o.max_depth = 64;
    // Bytes that are not UTF-8 inside a text do not make the reply unreadable.
    o.allow_invalid_utf8 = true;
    return o;
}

// The member of `obj` that fills the field `name`: an exact match if any,
// else the last case-insensitive one.
const json::value* member(const json::object& obj, std::string_view name) {
    const json::value* found = nullptr;
    for (const auto& kv : obj) {
        if (kv.key() == name) found = &kv.value();
    }
    if (found) return found;
    for (const auto& kv : obj)
        if (equalsIgnoreCase(kv.key(), name)) found = &kv.value();
    return found;
}

Expected<void> readString(const json::object& obj, std::string_view name, std::string& out) {
    const json::value* v = member(obj, name);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return fail("wrong type for " + std::string(name));
    out = std::string(v->get_string());
    return {};
}

Expected<void> readInt64(const json::object& obj, std::string_view name, std::int64_t& out) {
    const json::value* v = member(obj, name);
    if (!v || v->is_null()) return {};
    if (v->is_int64()) {
        out = v->get_int64();
        return {};
    }
    return fail("wrong type for " + std::string(name));
}

Expected<ReleaseAsset> readAsset(const json::value& v) {
    ReleaseAsset a;
    if (v.is_null()) return a;
    if (!v.is_object()) return fail("wrong type for asset");
    const auto& obj = v.get_object();
    if (auto r = readString(obj, "name", a.Name); !r) return std::unexpected(r.error());
    if (auto r = readString(obj, "browser_download_url", a.BrowserDownloadURL); !r)
        return std::unexpected(r.error());
    if (auto r = readString(obj, "digest", a.Digest); !r) return std::unexpected(r.error());
    if (auto r = readInt64(obj, "size", a.Size); !r) return std::unexpected(r.error());
    return a;
}

Expected<GithubRelease> readRelease(const json::value& v) {
    GithubRelease rel;
    if (v.is_null()) return rel;
    if (!v.is_object()) return fail("wrong type for release");
    const auto& obj = v.get_object();
    if (auto r = readString(obj, "tag_name", rel.TagName); !r) return std::unexpected(r.error());
    if (auto r = readString(obj, "body", rel.Body); !r) return std::unexpected(r.error());
    const json::value* assets = member(obj, "assets");
    if (!assets || assets->is_null()) return rel;
    if (!assets->is_array()) return fail("wrong type for assets");
    for (const auto& item : assets->get_array()) {
        auto a = readAsset(item);
        if (!a) return std::unexpected(a.error());
        rel.Assets.push_back(std::move(*a));
    }
    return rel;
}

}  // namespace

ReleaseDecoder::ReleaseDecoder() : parser_(json::storage_ptr(), parseOptions()) {}

bool ReleaseDecoder::feed(std::string_view piece) {
    if (failed_ || parser_.done()) return false;
    if (piece.size() > maxReleaseReply - read_) piece = piece.substr(0, maxReleaseReply - read_);
    read_ += piece.size();
    boost::system::error_code ec;
    parser_.write_some(piece.data(), piece.size(), ec);
    if (ec) {
        failed_ = true;
        return false;
    }
    return !parser_.done() && read_ < maxReleaseReply;
}

Expected<GithubRelease> ReleaseDecoder::finish() {
    if (failed_) return fail("malformed JSON");
    if (!parser_.done()) {
        // The body ended (or the limit came) inside the value; a bare number
        // at the very end is complete only now.
        boost::system::error_code ec;
        parser_.finish(ec);
        if (ec || !parser_.done()) return fail("unexpected end of JSON input");
    }
    return readRelease(parser_.release());
}

Expected<GithubRelease> decodeRelease(std::string_view body) {
    ReleaseDecoder d;
    d.feed(body);
    return d.finish();
}

}  // namespace tui::update
