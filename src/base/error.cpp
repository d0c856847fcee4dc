#include "base/error.h"

#include <cstring>

namespace tui {

Error Error::fromErrno(std::string_view what, int err) {
    Error e(std::string(what) + ": " + std::strerror(err));
    e.errno_ = err;
    return e;
}

}  // namespace tui
