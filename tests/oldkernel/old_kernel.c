/* Runs a program as on an older Linux (see filter.h).
 *
 * Usage: old_kernel FIRST_MISSING PROGRAM ARGV0 [ARG...]
 *   runs PROGRAM with the argument vector ARGV0 ARG..., so the caller keeps
 *   the start path that the program sees.
 * A test tool, never shipped. */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "filter.h"

int main(int argc, char** argv) {
    char* end = NULL;
    unsigned long first = argc >= 4 ? strtoul(argv[1], &end, 10) : 0;
    if (first == 0 || *end != '\0' || first > 0xffffffffUL) {
        fprintf(stderr, "usage: old_kernel FIRST_MISSING PROGRAM ARGV0 [ARG...]\n");
        return 2;
    }
    if (old_kernel_enter((unsigned)first) != 0) return 1;
    execv(argv[2], argv + 3);
    fprintf(stderr, "old_kernel: exec %s: %s\n", argv[2], strerror(errno));
    return 127;
}
