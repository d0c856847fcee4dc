/* Makes the calling process (and everything it starts from then on) behave
 * as on an older Linux: every system call numbered at or above
 * `first_missing` fails with ENOSYS, as on a kernel that predates it, and
 * uname reports a 2.6 release (personality UNAME26), so that libraries that
 * choose by the release (OpenSSL's seeding) take their old-kernel path.
 * x86-64 numbers: 314 for Linux 3.10, 326 for 4.4, 424 for 5.0.
 * Returns 0, or -1 with errno set and a message on standard error.
 * A test tool, never shipped. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int old_kernel_enter(unsigned first_missing);

#ifdef __cplusplus
}
#endif
