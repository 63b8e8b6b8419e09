// Preloaded into a child run of the binary, makes one system call fail
// with EPERM, as on file systems and under security modules that refuse
// it: QUENDRA_TEST_FAULT names the call ("fchmod" or "rename").
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

namespace {

bool failing(const char* call) {
    const char* fault = std::getenv("QUENDRA_TEST_FAULT");
    return fault && std::strcmp(fault, call) == 0;
}

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fchmod(int fd, mode_t mode) {
    if (failing("fchmod")) {
        errno = EPERM;
        return -1;
    }
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

extern "C" int rename(const char* from, const char* to) {
    if (failing("rename")) {
        errno = EPERM;
        return -1;
    }
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}
