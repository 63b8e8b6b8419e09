// The command line, run through the built binary: each case is the words
// after argv[0] and the exact standard error and status that must follow.
#include "driver/cli.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the tool through `runQuendra` with tables of arguments and compares the captured bytes with
// text built from `bannerBytes`, `crlf` and this usage text. Refused command lines print usage and
// end with status 10. Accepted ones get as far as loading the named file, fail there and end with
// status 1, so the two outcomes can't be confused. Two checks skip the built binary:
// `programNameOf` is called with null, and `quendraMain` runs in a forked child.
const std::string usage = usageBytes();

TEST(CommandLine, UsageErrors) {
    // Parsing stops at the first bad value: `-e bad -x` gives plain usage, with no complaint about
    // `x`. A plain word, `-` or `--` ends the options, so a later `-s` goes unseen and the run
    // counts as having no file. The number 2147483648 is refused, being one above the largest
    // 32-bit int.
    struct Case {
        std::vector<std::string> args;
        std::string err; // after the banner
    } cases[] = {
        {{}, usage},
        {{"-h"}, usage},
        {{"-s", "missing.cfg", "-h"}, usage},
        {{"-h", "-s", "missing.cfg"}, usage},
        {{"-x"}, crlf({"quendra: invalid option -- 'x'"}) + usage},
        {{"-s", "missing.cfg", "-?"}, crlf({"quendra: invalid option -- '?'"}) + usage},
        {{"-e"}, crlf({"quendra: option requires an argument -- 'e'"}) + usage},
        {{"-s", "missing.cfg", "-p"},
         crlf({"quendra: option requires an argument -- 'p'"}) + usage},
        {{"-s"}, crlf({"quendra: option requires an argument -- 's'"}) + usage},
        {{"-o"}, crlf({"quendra: option requires an argument -- 'o'"}) + usage},
        {{"-s", "missing.cfg", "-e", "+5"}, usage},
        {{"-s", "missing.cfg", "-e", "-5"}, usage},
        {{"-s", "missing.cfg", "-e", " 5"}, usage},
        {{"-s", "missing.cfg", "-e", ""}, usage},
        {{"-s", "missing.cfg", "-p", "abc"}, usage},
        {{"-s", "missing.cfg", "-p", "\xe9"}, usage},
        {{"-s", "missing.cfg", "-e", "2147483648"}, usage},
        {{"-s", "missing.cfg", "-p", "99999999999999999999999"}, usage},
        {{"-e", "bad", "-x"}, usage},
        {{"squish.cfg"}, usage},
        {{"squish.cfg", "-s", "other.cfg"}, usage},
        {{"--", "-s", "missing.cfg"}, usage},
        {{"-", "-s", "missing.cfg"}, usage},
        {{"-e", "5"}, usage},
    };
    for (const auto& c : cases) {
        RunResult run = runQuendra(c.args);
        // Brackets keep empty and blank arguments visible in a failure message: `-e` with an empty
        // value prints as `[-e][]`.
        std::string words;
        for (const auto& a : c.args)
            words += "[" + a + "]";
        EXPECT_EQ(run.err, bannerBytes() + c.err) << words;
        EXPECT_EQ(run.status, 10) << words;
        EXPECT_EQ(run.out, "") << words;
    }
}

// Options that are accepted: the run goes on to load the named file, which
// shows in the first progress line.
TEST(CommandLine, AcceptedOptions) {
    // The last `-s` wins, and `-s` takes even `-o` as its value. Digits followed by other text
    // pass, as in `12abc`. Had `-h` or `-x` after `--`, `-` or a word been read as an option, the
    // run would end in usage instead.
    struct Case {
        std::vector<std::string> args;
        std::string loading; // the name in "Loading and sorting NAME"
    } cases[] = {
        {{"-s", "a.cfg"}, "a.cfg"},
        {{"-sa.cfg"}, "a.cfg"},
        {{"-s", "a.cfg", "-s", "b.cfg"}, "b.cfg"},
        {{"-s", "-o"}, "-o"},
        {{"-sh"}, "h"}, // -s takes the rest of its word
        {{"-e12abc", "-s", "a.cfg"}, "a.cfg"},
        {{"-e", "0", "-p", "0", "-s", "a.cfg"}, "a.cfg"},
        {{"-e", "0002147483647", "-s", "a.cfg"}, "a.cfg"},
        {{"-s", "a.cfg", "--", "-h"}, "a.cfg"},
        {{"-s", "a.cfg", "-", "-h"}, "a.cfg"},
        {{"-s", "a.cfg", "word", "-x"}, "a.cfg"},
        {{"-s", "a\nb"}, "a\r\nb"},
    };
    // None of the named files exist here, so each load fails right after its progress line.
    TempDir dir;
    for (const auto& c : cases) {
        RunResult run = runQuendra(c.args, {.cwd = dir.path()});
        std::string name = c.loading;
        EXPECT_EQ(run.err,
                  bannerBytes() + crlf({"Loading and sorting " + name, "Error loading " + name}))
            << c.loading;
        EXPECT_EQ(run.status, 1);
    }
}

TEST(CommandLine, ProgramNameInUsage) {
    // The name is what follows the last slash or backslash, with case and extension kept; `dir/`
    // leaves nothing. A line feed in it is written as CR LF.
    struct Case {
        std::string argv0, name;
    } cases[] = {
        {"d:\\bin\\tool.exe", "tool.exe"},
        {"/usr/bin/tool", "tool"},
        {"a:b/c\\d", "d"},
        {"Tool.EXE", "Tool.EXE"},
        {"dir/", ""},
        {"x/a\nb", "a\r\nb"},
    };
    for (const auto& c : cases) {
        RunResult run = runQuendra({"-h"}, {.argv0 = {c.argv0}});
        // The empty line in front pins the name to the start of its line, so a leftover piece of
        // path would not match.
        EXPECT_NE(run.err.find("\r\n\r\n" + c.name + " -s <squish.cfg> [-o <output>]"),
                  std::string::npos)
            << c.argv0;
        EXPECT_EQ(run.status, 10);
    }
    EXPECT_EQ(programNameOf(nullptr), "");
}

TEST(CommandLine, DiagnosticNamesArgv0AsGiven) {
    RunResult run = runQuendra({"-q"}, {.argv0 = {"/usr/local/bin/quendra"}});
    // The diagnostic repeats the whole path, while the usage line below it has only the last
    // component.
    EXPECT_EQ(run.err.substr(bannerBytes().size()),
              crlf({"/usr/local/bin/quendra: invalid option -- 'q'", "Usage:", "",
                    "quendra -s <squish.cfg> [-o <output>] [-e colnum] [-p colnum]", "",
                    "See manual for details.", ""}));
}

// An empty argument vector cannot be made through exec on current kernels,
// which supply an empty argv[0], so the entry point is called directly.
TEST(CommandLine, EmptyArgumentVector) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        char* argv[] = {nullptr};
        // `_exit` skips exit handlers and stdio flushing, so the child can't write out test output
        // buffered before the fork a second time.
        _exit(quendraMain(0, argv));
    }
    // While the parent holds a write end, `read` would never report the end of the child's output.
    close(fds[1]);
    std::string err;
    char buffer[4096];
    // Drained before `waitpid`, since a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 10);
    // With no argv[0] the name is empty, so the usage line starts with the space before `-s`.
    EXPECT_EQ(err, bannerBytes() +
                       crlf({"Usage:", "", " -s <squish.cfg> [-o <output>] [-e colnum] [-p colnum]",
                             "", "See manual for details.", ""}));
}

} // namespace
