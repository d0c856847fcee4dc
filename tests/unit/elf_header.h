// The first 20 bytes of an ELF file (identification, type, machine): what the
// installer's check reads, for tests that need a file of some machine.
#pragma once

#include <string>

namespace tui {

inline std::string elfHeader(unsigned char elfClass, unsigned char data, unsigned machine) {
    std::string h =
        "\x7f"
        "ELF";
    h += static_cast<char>(elfClass);
    h += static_cast<char>(data);
    h += std::string(12, '\0');
    h += static_cast<char>(machine & 0xff);
    h += static_cast<char>(machine >> 8);
    return h;
}

}  // namespace tui
