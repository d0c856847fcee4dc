// JSON request bodies, cut to the route's limit and read into each
// endpoint's record the way its handler does: the token endpoint's (then the
// token picked out of the pasted text), the PIN endpoint's, and one record
// with a field of every kind the reader offers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/json_in.h"
#include "lock/pin_lock.h"
#include "tunnel/connector/text.h"
#include "tunnel/endpoints/token.h"

using namespace tui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    std::string pasted;
    const http::JsonField tokenFields[] = {{"token", &pasted}};
    if (http::readJsonBody(body.substr(0, tunnel::tokenBodyLimit), tokenFields)) {
        const std::string token = tunnel::extractToken(trimFields(pasted));
        (void)tunnel::validToken(token);
    }

    std::string action, pin;
    const http::JsonField pinFields[] = {{"Action", &action}, {"PIN", &pin}};
    (void)http::readJsonBody(body.substr(0, lock::pinBodyLimit), pinFields);

    std::string text;
    bool flag = false;
    std::int64_t number = 0;
    const http::JsonField kinds[] = {{"Text", &text}, {"Flag", &flag}, {"Number", &number}};
    (void)http::readJsonBody(body, kinds);
    return 0;
}
