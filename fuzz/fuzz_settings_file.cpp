// The automatic-update settings as the settings file and the PUT body give
// them. What either reader accepts is valid, is written back to the file's
// exact bytes and read again unchanged, and a schedule's next check lies
// after the time it was asked for. The connector settings' readers accept
// only valid options, which survive their own encoding. The connector
// history that the file reader accepts is written back and read again
// unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "tunnel/endpoints/connector_settings.h"
#include "update/auto_settings.h"
#include "update/history.h"

using namespace tui::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto read : {settingsFromFile, settingsFromBody}) {
        auto s = read(text);
        if (!s) continue;
        FUZZ_CHECK(valid(*s));
        const std::string file = encodeSettingsFile(*s);
        auto again = settingsFromFile(file);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *s);
        FUZZ_CHECK(encodeSettingsFile(*again) == file);
        if (!s->Schedule.empty()) {
            const WallTime now{std::chrono::seconds(1797408000)};
            FUZZ_CHECK(nextAfter(*s, now) > now);
        }
    }
    // The connector options: what is read is valid and its encoding reads
    // back the same; a body changes only what it names.
    if (auto o = tui::tunnel::optionsFromFile(text)) {
        FUZZ_CHECK(valid(*o));
        FUZZ_CHECK(tui::tunnel::optionsFromFile(tui::tunnel::encodeOptions(*o)) == o);
    }
    const tui::tunnel::ConnectorOptions current{"quic", "6", "us", true};
    if (auto o = tui::tunnel::optionsFromBody(text, current)) {
        FUZZ_CHECK(valid(*o));
        FUZZ_CHECK(tui::tunnel::optionsFromFile(tui::tunnel::encodeOptions(*o)) == *o);
    }
    if (auto h = decodeHistory(text)) {
        const std::string file = encodeHistory(*h);
        auto again = decodeHistory(file);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *h);
        FUZZ_CHECK(encodeHistory(*again) == file);
    }
    return 0;
}
