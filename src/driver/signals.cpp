// The handler may run at any moment, so what it reads is set with the
// signals held, and it calls only unlinkat, signal and raise.
#include "driver/signals.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

namespace {

// The temporary file's name, a short one of our own, in its directory.
char pendingName[64];
volatile sig_atomic_t pendingDirectory = -1;
volatile sig_atomic_t havePending = 0;

// Every signal whose default action ends the process, but the faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), which keep
// their defaults so that sanitizers and debuggers still see them, and
// SIGPIPE, which ends a run on a closed pipe as other tools end.
sigset_t cleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                       SIGPROF, SIGXCPU, SIGPOLL, SIGPWR})
        sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
    return set;
}

void removeTempAndDie(int signal) {
    if (havePending)
        ::unlinkat(pendingDirectory, pendingName, 0);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

} // namespace

void installCleanupSignals() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = removeTempAndDie;
    action.sa_mask = cleanupSignals();
    sigset_t set = cleanupSignals();
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&set, signal) != 1)
            continue;
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}

void ignoreFileSizeSignal() {
    ::signal(SIGXFSZ, SIG_IGN);
}

void setPendingTemp(int directory, const char* name) {
    HeldSignals held;
    holdSignals(held);
    havePending = 0;
    if (name && std::strlen(name) < sizeof pendingName) {
        std::strcpy(pendingName, name);
        pendingDirectory = directory;
        havePending = 1;
    }
    releaseSignals(held);
}

int removePendingTemp() {
    HeldSignals held;
    holdSignals(held);
    int error = 0;
    if (havePending && ::unlinkat(pendingDirectory, pendingName, 0) != 0 && errno != ENOENT)
        error = errno;
    if (error == 0)
        havePending = 0;
    releaseSignals(held);
    return error;
}

void holdSignals(HeldSignals& held) {
    if (held.held)
        return;
    sigset_t set = cleanupSignals();
    pthread_sigmask(SIG_BLOCK, &set, &held.old);
    held.held = true;
}

void releaseSignals(HeldSignals& held) {
    if (held.held)
        pthread_sigmask(SIG_SETMASK, &held.old, nullptr);
    held.held = false;
}
