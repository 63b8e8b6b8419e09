// Helpers shared by the tests: temporary directories, whole-file reads and
// writes, in-process loading from bytes, and runs of the built binary with
// its standard output, standard error and exit status captured.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
std::vector<std::string> listDir(const std::string& path);

// Joins lines, each followed by CR LF: the form of everything the tool writes.
std::string crlf(const std::vector<std::string>& lines);

// The banner line and its empty line, as every run writes them first.
std::string bannerBytes();

// The usage text for the program name quendra.
std::string usageBytes();

// The banner, then the two progress lines of a good load of input.
std::string progress(const std::string& input);

// A configuration of about 230 KB of comment and area lines, its areas in
// reverse order: many times the output's block, so that a write that stops
// in the middle shows in the bytes.
std::string bigConfiguration();

// The user that unprivileged children run as, and a group that no group
// file names, for giving files to a group the child is or is not in.
inline constexpr uid_t nobodyId = 65534;
inline constexpr gid_t spareGroup = 4242;

struct RunOptions {
    std::string cwd;                           // working directory of the child, if set
    std::string stdoutPath;                    // standard output goes to this file, if set
    std::vector<std::string> argv0{"quendra"}; // empty: no arguments at all
    // Run as uid and gid 65534, with these supplementary groups, when root.
    bool unprivileged = false;
    std::vector<gid_t> groups;
    long long fileSizeLimit = -1;
    long long addressSpaceLimit = -1;
    long long openFileLimit = -1; // RLIMIT_NOFILE, if set, with nothing open beyond 0, 1 and 2
    // Any of descriptors 0, 1 and 2, closed once the pipes are in place.
    std::vector<int> closedDescriptors;
    int timeLimit = 30;        // seconds before the child gets SIGALRM
    bool closedStdout = false; // standard output is a pipe nobody reads
    int umask = -1;            // the child's umask, if set
    // The calls the fault shim makes fail (its QUENDRA_TEST_FAULT list, see
    // fault_shim.cpp); empty for none.
    std::string fault;
    // The CPUs the child may run on, as the CPU shim reports them; 0 for
    // the real ones.
    int cpus = 0;
    // Count the threads the run starts (through the fault shim).
    bool countThreads = false;
};

struct RunResult {
    int status = -1; // exit status, or -1 when killed
    int signal = 0;  // the signal that ended the child, or 0
    std::string out;
    std::string err;
    long long threadsStarted = -1; // where counted, and the run exited
};

RunResult runQuendra(const std::vector<std::string>& args, const RunOptions& options = {});

// Starts the binary with standard output and standard error on /dev/null,
// no core dump, files of at most 1 GiB and 60 seconds before SIGALRM, and
// returns its process id without waiting for it.
int startQuendra(const std::vector<std::string>& args);

// Waits for a child and returns its wait status.
int waitQuendra(int pid);

// Why tests that need permission bits to hold for the child cannot run
// here, or empty when they can. A child made unprivileged by a root test
// run is refused what permission bits refuse; so is any child of a test
// run that is not root.
std::string whyNoPermissions();

// Why tests that give files to other users and groups cannot run here, or
// empty when they can: that needs root.
std::string whyNoOtherUsers();

// The bytes of a POSIX ACL as the kernel keeps them in an attribute: a
// version, then (tag, permissions, id) entries in tag order.
std::string aclBytes(const std::vector<std::array<std::uint32_t, 3>>& entries);
