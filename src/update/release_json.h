// Decoding the feed's "latest release" reply: the first JSON value of the
// body, which must end within the first 2 MiB, read as a stream. Members
// match fields by name without regard to letter case (an exact match is
// preferred; the later of two wins), unknown members are ignored, null or
// missing leaves a field empty, and a member of the wrong type fails the
// whole reply.
#pragma once

#include <boost/json/stream_parser.hpp>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/release.h"

namespace tui::update {

inline constexpr std::size_t maxReleaseReply = 2 * 1024 * 1024;

struct GithubRelease {
    std::string TagName;
    std::string Body;  // the release notes
    std::vector<ReleaseAsset> Assets;
};

class ReleaseDecoder {
  public:
    ReleaseDecoder();
    // Takes the next piece of the body; false once no more is wanted (the
    // value ended, it failed, or the limit was reached).
    bool feed(std::string_view piece);
    // The decoded release, or an error when the value is malformed, of the
    // wrong shape, or did not end within the limit (or the body).
    Expected<GithubRelease> finish();

  private:
    boost::json::stream_parser parser_;
    std::size_t read_ = 0;
    bool failed_ = false;
};

// The whole decode of a body held in memory (tests, fuzzing).
Expected<GithubRelease> decodeRelease(std::string_view body);

}  // namespace tui::update
