// What the owner pastes into the token field: a bare token or a whole
// installation command, with any quoting and white space. The token picked
// out is always a piece of what was pasted, and trimming is stable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "tunnel/connector/text.h"
#include "tunnel/endpoints/token.h"

using namespace tui;
using namespace tui::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view pasted(reinterpret_cast<const char*>(data), size);
    const std::string_view trimmed = trimFields(pasted);
    FUZZ_CHECK(trimFields(trimmed) == trimmed);
    const std::string token = extractToken(trimmed);
    FUZZ_CHECK(trimmed.find(token) != std::string_view::npos);
    if (validToken(token)) FUZZ_CHECK(token.size() >= 40 && token.size() <= 4096);
    return 0;
}
