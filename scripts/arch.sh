# The machines the app package is built for, by the names the connector's
# releases use, and what the build scripts need to know of each. Sourced by
# scripts/package and scripts/check-static; the service itself takes its
# machine from the compiler (src/base/arch.h).
#
# arch_settings NAME sets preset (the CMake preset of the shipped binary),
# tools (the binutils prefix for its objects), elf_machine (readelf's name of
# the ELF machine) and file_machine (what `file` says); fails for another name.
arch_settings() {
  case "$1" in
    amd64) preset=release tools= elf_machine="Advanced Micro Devices X86-64" file_machine=x86-64 ;;
    arm64) preset=release-arm64 tools=aarch64-linux-gnu- elf_machine=AArch64 file_machine="ARM aarch64" ;;
    *) return 1 ;;
  esac
}
