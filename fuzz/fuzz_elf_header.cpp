// The header check of a downloaded connector. validateELF reads a file, so
// each input is written to one temporary file first. Accepting a file means
// its first bytes are a little-endian ELF header of the asked architecture.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.h"
#include "update/install.h"

using namespace tui::update;

namespace {

struct TempFile {
    std::string path;
    int fd = -1;
    TempFile() {
        std::string pattern = "/tmp/fuzz-elf-XXXXXX";
        fd = ::mkstemp(pattern.data());
        FUZZ_CHECK(fd >= 0);
        path = pattern;
    }
    ~TempFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
};

bool header(const std::uint8_t* d, std::size_t size, unsigned elfClass, unsigned machine) {
    return size >= 20 && d[0] == 0x7f && d[1] == 'E' && d[2] == 'L' && d[3] == 'F' &&
           d[4] == elfClass && d[5] == 1 && static_cast<unsigned>(d[18] | (d[19] << 8)) == machine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TempFile file;
    // Written over, then cut to length: truncating to zero first makes ext4
    // flush the file at every close, which slows fuzzing a hundredfold.
    FUZZ_CHECK(::pwrite(file.fd, data, size, 0) == static_cast<ssize_t>(size));
    FUZZ_CHECK(::ftruncate(file.fd, static_cast<off_t>(size)) == 0);
    for (const tui::Arch& arch : {tui::amd64Arch, tui::arm64Arch})
        if (validateELF(file.path, arch))
            FUZZ_CHECK(header(data, size, arch.elfClass, arch.elfMachine));
    return 0;
}
