// Error values. Operations that can fail return std::expected<T, Error>;
// nothing is thrown across module boundaries. Wrapping keeps the cause
// attached and reads "prefix: cause".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tui {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // A new error whose text is "prefix: <cause's text>", keeping the cause.
    static Error wrap(std::string_view prefix, Error cause) {
        Error e(std::string(prefix) + ": " + cause.text());
        e.errno_ = cause.errno_;
        e.cause_ = std::make_shared<Error>(std::move(cause));
        return e;
    }
    // An error from errno, worded like the platform: "<what>: <strerror>".
    static Error fromErrno(std::string_view what, int err);

    const std::string& text() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The errno behind a system failure, or 0.
    int sysErrno() const { return errno_; }

private:
    std::string message_;
    int errno_ = 0;
    std::shared_ptr<const Error> cause_;
};

template <typename T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tui
