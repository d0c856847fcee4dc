// Standard base64 (RFC 4648 section 4, with padding), one line.
#pragma once

#include <string>
#include <string_view>

namespace tui {

std::string base64(std::string_view bytes);

}  // namespace tui
