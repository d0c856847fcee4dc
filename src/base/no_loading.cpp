// Stand-ins, in the static binary only, for the C library calls that would
// load shared objects at run time: dlopen and the NSS lookups. Code in
// OpenSSL's and c-ares's archives refers to them (DSO loading, BIO_lookup,
// service names) but the service never reaches it: OpenSSL reads no
// configuration and loads no module, names are resolved by c-ares, and ports
// are given as numbers. Should it ever be reached, it fails as on a system
// without those libraries instead of loading the build machine's.
// The link redirects the calls here (--wrap, see CMakeLists.txt).

#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>
#include <cstddef>

extern "C" {

void* __wrap_dlopen(const char*, int) {
    return nullptr;
}

int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** res) {
    if (res != nullptr) *res = nullptr;
    return EAI_FAIL;
}

hostent* __wrap_gethostbyname(const char*) {
    h_errno = NO_RECOVERY;
    return nullptr;
}

servent* __wrap_getservbyname(const char*, const char*) {
    return nullptr;
}

int __wrap_getservbyport_r(int, const char*, servent*, char*, std::size_t, servent** result) {
    if (result != nullptr) *result = nullptr;
    return ENOENT;
}

}  // extern "C"
