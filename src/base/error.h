// Error values. Operations that can fail return std::expected<T, Error>;
// nothing is thrown across module boundaries. Wrapping keeps the cause in
// the text, "prefix: cause", as the platform words its own errors.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tui {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // A new error whose text is "prefix: <cause's text>", with the cause's errno.
    static Error wrap(std::string_view prefix, const Error& cause) {
        Error e(std::string(prefix) + ": " + cause.text());
        e.errno_ = cause.errno_;
        return e;
    }

    // An error from errno, worded like the platform: "<what>: <strerror>".
    static Error fromErrno(std::string_view what, int err);

    const std::string& text() const { return message_; }
    // The errno behind a system failure, or 0.
    int sysErrno() const { return errno_; }

  private:
    std::string message_;
    int errno_ = 0;
};

template <typename T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tui
