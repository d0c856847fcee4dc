// The process as a whole: the settings it runs with from its first line on,
// and its end.
#pragma once

namespace tui {

// Signals as a supervisor of children needs them, no core file, OpenSSL
// without configuration or error strings, and room for many descriptors.
// Each step either works or changes nothing; none can fail the start.
void hardenProcess();

// Ends the process with `status` at once (_exit): handlers may still run on
// the workers, and the connector is not waited for. Sanitizer builds run
// LeakSanitizer's check first, which _exit skips; a leak then fails the run.
[[noreturn]] void endProcess(int status);

}  // namespace tui
