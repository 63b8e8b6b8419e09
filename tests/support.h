// Helpers shared by the tests: temporary directories, whole-file reads and
// writes, in-process loading from bytes, and runs of the built binary with
// its standard output, standard error and exit status captured.
#pragma once

#include <string>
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

struct RunOptions {
    std::string cwd;                           // working directory of the child, if set
    std::string stdoutPath;                    // standard output goes to this file, if set
    std::vector<std::string> argv0{"quendra"}; // empty: no arguments at all
    bool unprivileged = false;                 // run as uid and gid 65534 when root
    long long fileSizeLimit = -1;
    bool closedStdout = false; // standard output is a pipe nobody reads
    int umask = -1;            // the child's umask, if set
};

struct RunResult {
    int status = -1; // exit status, or -1 when killed
    int signal = 0;  // the signal that ended the child, or 0
    std::string out;
    std::string err;
};

RunResult runQuendra(const std::vector<std::string>& args, const RunOptions& options = {});

// Starts the binary with standard output and standard error on /dev/null
// and returns its process id without waiting for it.
int startQuendra(const std::vector<std::string>& args);

// Waits for a child and returns its wait status.
int waitQuendra(int pid);

// True when a child run with unprivileged set is refused access to a file
// without read permission, so that permission tests mean something.
bool permissionsApply();
