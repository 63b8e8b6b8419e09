/*
 * Runs the built binary as a child process for the tests and hands back what it wrote and how it
 * ended, with small helpers for files and expected texts around that. A captured run goes from
 * RunOptions through fork, where the child sets up descriptors, limits, environment and user
 * before execv, while the parent drains both pipes and then waits. Runs that drop root use copies
 * of the binary and shim made once and shared by later runs. The permission probe is itself such a
 * run, and its answer is kept for the whole process.
 */
#include "support.h"

#include "emulator.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and path_
    // is taken from it only afterwards.
    char pattern[] = "/tmp/quendra-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Children that run unprivileged must be able to work in here.
    chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
    // The error code keeps remove_all from throwing out of a destructor; what cannot be removed is
    // left behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, so a test that must tell the two apart
// asks fileExists as well.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no set order; sorting lets tests compare the list
    // directly.
    std::sort(names.begin(), names.end());
    return names;
}

std::string crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

std::string bannerBytes() {
    return crlf(
        {"Quendra v " QUENDRA_VERSION " - Squish area tidier, by the Quendra developers", ""});
}

std::string usageBytes() {
    return crlf({"Usage:", "", "quendra -s <squish.cfg> [-o <output>] [-e colnum] [-p colnum]", "",
                 "See manual for details.", ""});
}

std::string progress(const std::string& input) {
    return bannerBytes() + crlf({"Loading and sorting " + input, input + " loaded ok"});
}

std::string bigConfiguration() {
    std::string text = "; generated areas\n";
    // Names count down while paths count up: the first line has AREA.4999 with mail/echo/0, the
    // last AREA.0 with mail/echo/4999.
    for (int i = 0; i < 5000; ++i)
        text += "EchoArea AREA." + std::to_string(4999 - i) + " mail/echo/" + std::to_string(i) +
                " -$ -p2:280/4711\n";
    return text;
}

namespace {

// The words that start a binary of the target, before its own: none where
// it runs natively, else an emulator or the target's dynamic loader, which
// ends them and takes the loader's options.
const std::vector<std::string> emulator = {QUENDRA_EMULATOR_WORDS};

// An argument vector for execv of binary: argv0 (none at all when empty),
// then args; through the emulator, if there is one, with preload (if not
// empty) preloaded into the binary alone.
struct Argv {
    std::string program;
    std::vector<std::string> words;
    std::vector<char*> pointers;
    // With emulator words {E}, argv0 {"quendra"}, preload P and args {"-s", "f"}, the words become
    // E --argv0 quendra --preload P binary -s f, and program is E. Natively they are just quendra
    // -s f.
    Argv(const std::string& binary, std::vector<std::string> argv0,
         const std::vector<std::string>& args, const std::string& preload = "")
        : program(binary), words(std::move(argv0)) {
        if (!emulator.empty()) {
            std::vector<std::string> start = emulator;
            if (!words.empty())
                start.insert(start.end(), {"--argv0", words[0]});
            if (!preload.empty())
                start.insert(start.end(), {"--preload", preload});
            start.push_back(binary);
            program = emulator[0];
            words = std::move(start);
        } else if (!preload.empty()) {
            // This changes the environment of the calling process, so an Argv with a preload is to
            // be built only in the child, after fork.
            setenv("LD_PRELOAD", preload.c_str(), 1);
        }
        // Without argv0 on a native run the list stays empty and args are dropped too, which gives
        // the program an argc of 0.
        if (!words.empty())
            words.insert(words.end(), args.begin(), args.end());
        // The pointers lead into the strings of words, so they are collected after its last
        // change. A copied Argv would still point into the original's strings.
        for (auto& word : words)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
    }
};

// Children that drop root run a copy of the binary (and of the fault shim)
// in a folder that every user may enter, since the build folder may lie
// below one that only its owner may enter.
struct SharedCopies {
    TempDir dir;
    std::string binary = dir.file("quendra");
    std::string shim = dir.file("fault-shim.so");
    SharedCopies() {
        // TempDir opens its folder to writing by everyone; here other users may only enter and
        // read, so a child cannot replace the copies.
        chmod(dir.path().c_str(), 0755);
        for (auto [from, to] : {std::pair<std::string, std::string>{QUENDRA_BINARY, binary},
                                {QUENDRA_FAULT_SHIM, shim}}) {
            fs::copy_file(from, to);
            chmod(to.c_str(), 0755);
        }
    }
};

const SharedCopies& sharedCopies() {
    // Made at the first call and removed at process exit. runQuendra makes that call before fork,
    // so the copies belong to the parent and serve later runs.
    static const SharedCopies copies;
    return copies;
}

void limit(int resource, long long value) {
    if (value < 0)
        return;
    // Soft and hard limit are set alike, so a child without privileges cannot raise its limit
    // again.
    rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    setrlimit(resource, &limit);
}

// Both pipes are read as data comes. Reading one to its end first could hang: a child blocked on
// the other, full pipe would never close the first.
void readBoth(int outFd, int errFd, std::string& out, std::string& err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup without data must be read too, since only the read that returns 0 closes
            // the descriptor and lowers the count.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

} // namespace

RunResult runQuendra(const std::vector<std::string>& args, const RunOptions& options) {
    bool dropRoot = options.unprivileged && geteuid() == 0;
    std::string binary = dropRoot ? sharedCopies().binary : QUENDRA_BINARY;
    std::string shim = dropRoot ? sharedCopies().shim : QUENDRA_FAULT_SHIM;

    std::unique_ptr<TempDir> countDir;
    std::string countPath;
    if (options.countThreads) {
        // The folder has to outlive the child, as the count is read from it after the wait.
        countDir = std::make_unique<TempDir>();
        countPath = countDir->file("threads");
    }

    int outPipe[2], errPipe[2];
    // Close-on-exec drops the child's original pipe ends at execv; the copies that dup2 makes on 1
    // and 2 do not inherit the flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(127);
        // An ignored signal stays ignored across execv, so the default is restored whatever the
        // test runner had set.
        signal(SIGPIPE, SIG_DFL);
        if (options.umask >= 0)
            ::umask(static_cast<mode_t>(options.umask));
        if (options.closedStdout) {
            int dead[2];
            if (pipe(dead) != 0)
                _exit(127);
            // With its only read end closed, a write to this pipe raises SIGPIPE or fails with
            // EPIPE.
            close(dead[0]);
            dup2(dead[1], 1);
        } else if (options.stdoutPath.empty()) {
            dup2(outPipe[1], 1);
        } else {
            int fd = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0)
                _exit(127);
            dup2(fd, 1);
        }
        dup2(errPipe[1], 2);
        for (int fd : options.closedDescriptors)
            close(fd);
        // A descriptor limit counts from the standard descriptors alone,
        // whatever the test runner left open for us.
        if (options.openFileLimit >= 0)
            closefrom(3);
        limit(RLIMIT_FSIZE, options.fileSizeLimit);
        limit(RLIMIT_AS, options.addressSpaceLimit);
        limit(RLIMIT_NOFILE, options.openFileLimit);
        limit(RLIMIT_CORE, 0);
        std::string preload;
        if (!options.fault.empty())
            setenv("QUENDRA_TEST_FAULT", options.fault.c_str(), 1);
        if (!countPath.empty())
            setenv("QUENDRA_TEST_THREAD_COUNT", countPath.c_str(), 1);
        if (!options.fault.empty() || !countPath.empty())
            preload = shim;
        if (options.cpus > 0) {
            setenv("QUENDRA_TEST_CPUS", std::to_string(options.cpus).c_str(), 1);
            // Both shims can be wanted at once; they are then joined by a colon, the fault shim
            // first.
            preload += (preload.empty() ? "" : ":") + std::string(QUENDRA_CPUS_SHIM);
        }
        Argv argv(binary, options.argv0, args, preload);
        // The user id goes last: once root is given up, the process may no longer set its groups.
        if (dropRoot) {
            if (setgroups(options.groups.size(), options.groups.data()) != 0 ||
                setgid(nobodyId) != 0 || setuid(nobodyId) != 0)
                _exit(127);
        }
        // A pending alarm survives execv, so the time limit holds for the binary itself.
        alarm(static_cast<unsigned>(options.timeLimit));
        execv(argv.program.c_str(), argv.pointers.data());
        // Reached only when execv fails. _exit skips static destructors, which in this forked
        // child would delete the parent's shared copies.
        _exit(127);
    }
    // While the parent held a write end open, readBoth would never see the end of that pipe.
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult result;
    readBoth(outPipe[0], errPipe[0], result.out, result.err);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    if (!countPath.empty() && fileExists(countPath))
        result.threadsStarted = std::stoll(readFile(countPath));
    return result;
}

int startQuendra(const std::vector<std::string>& args) {
    // Built before fork, which is harmless to the parent's environment because no preload is
    // given.
    Argv argv(QUENDRA_BINARY, {"quendra"}, args);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        limit(RLIMIT_CORE, 0);
        // A run that nobody ends must not fill the disk, nor last for ever.
        limit(RLIMIT_FSIZE, 1ll << 30);
        alarm(60);
        execv(argv.program.c_str(), argv.pointers.data());
        _exit(127);
    }
    return pid;
}

int waitQuendra(int pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string whyNoPermissions() {
    if (geteuid() != 0)
        return "";
    static const std::string why = [] {
        TempDir dir;
        std::string secret = dir.file("secret.cfg");
        writeFile(secret, "; secret\n");
        chmod(secret.c_str(), 0);
        // The probe expects exit status 1 for a file of mode 0. 127 means the child's setup or
        // execv failed, and any other result is taken as the file having been readable.
        RunResult run = runQuendra({"-s", secret}, {.unprivileged = true});
        if (run.status == 127)
            return std::string("a child cannot be made to run as uid 65534 here");
        if (run.status != 1)
            return std::string("uid 65534 may read a file of mode 0 here");
        return std::string();
    }();
    return why;
}

std::string whyNoOtherUsers() {
    if (geteuid() != 0)
        return "giving files to other users and groups needs root";
    return whyNoPermissions();
}

std::string aclBytes(const std::vector<std::array<std::uint32_t, 3>>& entries) {
    // Little-endian on every machine, as the kernel keeps them.
    std::string bytes;
    // Writes the low size bytes of value, lowest first: put(0x1234, 2) appends 34 12. An entry
    // takes 8 bytes after the 4 at the start, so three entries give 28.
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes += static_cast<char>(value >> (8 * i) & 0xff);
    };
    put(2, 4);
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return bytes;
}
