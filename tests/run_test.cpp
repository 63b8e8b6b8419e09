// The run sequence end to end: progress and error messages, exit statuses,
// and what happens to the files involved.
#include "config/instream.h"
#include "driver/mapped.h"
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string sample = "; areas\nEchoArea B.TAG b/path -x\nNetArea NETMAIL net\n";
const std::string sampleOut =
    crlf({"; areas", "NetArea   NETMAIL net    ", "EchoArea  B.TAG   b/path -x"});

class Run : public ::testing::Test {
  protected:
    TempDir dir;
    std::string input = dir.file("squish.cfg");
    void SetUp() override { writeFile(input, sample); }
};

TEST_F(Run, WritesToStandardOutputAndMessagesToStandardError) {
    RunResult run = runQuendra({"-s", input});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, sampleOut);
    EXPECT_EQ(run.err, progress(input));
}

TEST_F(Run, WritesNamedOutputFile) {
    std::string output = dir.file("out.cfg");
    RunResult run = runQuendra({"-s", input, "-o", output});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, progress(input));
    EXPECT_EQ(readFile(output), sampleOut);

    writeFile(output, std::string(10000, 'x'));
    runQuendra({"-s", input, "-o", output});
    EXPECT_EQ(readFile(output), sampleOut) << "an existing file is replaced whole";
}

// Names the kernel resolves by itself: /dev/stdout leads through
// /proc/self/fd/1, whose link text for a pipe ("pipe:[...]") is no path.
TEST_F(Run, OutputNamedThroughTheStandardOutputDevice) {
    for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
        RunResult run = runQuendra({"-s", input, "-o", name});
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.out, sampleOut) << name;
        EXPECT_EQ(run.err, progress(input)) << name;

        std::string file = dir.file("stdout.cfg");
        writeFile(file, "old");
        run = runQuendra({"-s", input, "-o", name}, {.stdoutPath = file});
        EXPECT_EQ(run.status, 0) << name << " to a file";
        EXPECT_EQ(readFile(file), sampleOut) << name << " to a file";
    }
}

TEST_F(Run, RewritesTheInputInPlace) {
    RunResult run = runQuendra({"-s", input, "-o", input});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, progress(input));
    EXPECT_EQ(readFile(input), sampleOut);
    run = runQuendra({"-s", input, "-o", input});
    EXPECT_EQ(readFile(input), sampleOut) << "tidying tidied output changes nothing";
}

TEST_F(Run, CrLfAndLfInputGiveTheSameOutput) {
    std::string dos = dir.file("dos.cfg");
    writeFile(dos, "; areas\r\nEchoArea B.TAG b/path -x\r\nNetArea NETMAIL net\r\n\x1a");
    RunResult run = runQuendra({"-s", dos});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, sampleOut);
}

TEST_F(Run, FileWithoutCommentsOrAreas) {
    writeFile(input, "Address 2:280/4711\n  EchoArea INDENTED x\n\n");
    RunResult run = runQuendra({"-s", input});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, progress(input));
}

TEST_F(Run, ColumnOptionsSetTheLayout) {
    RunResult run = runQuendra({"-s", input, "-e12abc", "-p", "9"});
    EXPECT_EQ(run.out, crlf({"; areas", "NetArea   NETMAIL     net      ",
                             "EchoArea  B.TAG       b/path   -x"}));
}

TEST_F(Run, InputErrorsLeaveTheOutputFileAlone) {
    std::string output = dir.file("out.cfg");
    writeFile(output, "precious\n");
    std::string missing = dir.file("missing.cfg");
    std::string overLong = dir.file("long.cfg");
    writeFile(overLong, "; one\n\n" + std::string(8191, 'x') + "\n; after\n");
    struct Case {
        std::string name;
        std::string lastLine;
    } cases[] = {
        {missing, "Error loading " + missing},
        {"", "Error loading "},
        {dir.path(), "Error loading " + dir.path()},
        {overLong, "Error loading " + overLong + ": line 3 is longer than 8190 bytes"},
    };
    for (const auto& c : cases) {
        RunResult run = runQuendra({"-s", c.name, "-o", output});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, bannerBytes() + crlf({"Loading and sorting " + c.name, c.lastLine}));
        EXPECT_EQ(readFile(output), "precious\n") << c.name;
    }
    RunResult run = runQuendra({"-s", missing, "-o", dir.file("new.cfg")});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fileExists(dir.file("new.cfg")));
}

// An input that never ends its line is refused as soon as the line is
// known to be too long, instead of being read for ever.
TEST_F(Run, EndlessLineIsRefusedAtOnce) {
    RunResult run = runQuendra({"-s", "/dev/zero"}, {.timeLimit = 10});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, bannerBytes() + crlf({"Loading and sorting /dev/zero",
                                             "Error loading /dev/zero: line 1 is longer than 8190 "
                                             "bytes"}));
}

TEST_F(Run, UnreadableInput) {
    if (std::string why = whyNoPermissions(); !why.empty())
        GTEST_SKIP() << why;
    chmod(input.c_str(), 0200);
    RunResult run = runQuendra({"-s", input}, {.unprivileged = true});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              bannerBytes() + crlf({"Loading and sorting " + input, "Error loading " + input}));
}

TEST_F(Run, OutputThatCannotBeOpened) {
    struct Case {
        std::string output;
    } cases[] = {{""}, {dir.file("no/such/dir/out.cfg")}, {dir.path()}};
    for (const auto& c : cases) {
        RunResult run = runQuendra({"-s", input, "-o", c.output});
        EXPECT_EQ(run.status, 1) << c.output;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, progress(input) + crlf({"Error opening " + c.output + ", aborting."}));
    }
    EXPECT_EQ(readFile(input), sample);
}

TEST_F(Run, WriteErrorsAreReported) {
    RunResult run = runQuendra({"-s", input, "-o", "/dev/full"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              progress(input) + crlf({"Error writing /dev/full: No space left on device"}));

    run = runQuendra({"-s", input}, {.stdoutPath = "/dev/full"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              progress(input) + crlf({"Error writing standard output: No space left on device"}));
}

TEST_F(Run, ClosedPipeEndsTheRunBySigpipe) {
    RunResult run = runQuendra({"-s", input}, {.closedStdout = true});
    EXPECT_EQ(run.signal, SIGPIPE);
    EXPECT_EQ(run.err, progress(input));
}

TEST_F(Run, NewOutputFileGetsMode0664LessUmask) {
    std::string output = dir.file("new.cfg");
    RunResult run = runQuendra({"-s", input, "-o", output}, {.umask = 0});
    EXPECT_EQ(run.status, 0);
    struct stat st;
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// Files of a thousand lines and more up to a megabyte are read into an
// arena, from which the run's memory is cut: lines of ordinary length fit
// in it, short ones outgrow it, so that its arrays and blocks move out of
// it as they grow. Every line is kept in its place either way.
TEST_F(Run, FilesReadIntoTheArenaKeepEveryLine) {
    struct Case {
        int lines;
        std::string path;
    };
    for (const Case& c : {Case{3000, "mail/echo/a/longer/path/than/most"}, Case{50000, "p"}}) {
        std::string text;
        std::vector<std::string> comments, areas(static_cast<std::size_t>(c.lines));
        for (int i = c.lines - 1; i >= 0; --i) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "T%05d", i);
            text += "EchoArea " + std::string(tag) + " " + c.path + "\n";
            areas[static_cast<std::size_t>(i)] =
                "EchoArea  " + std::string(tag) + " " + c.path + " ";
            if (i % 100 == 0) {
                comments.push_back("; before " + std::string(tag));
                text += comments.back() + "\n";
            }
        }
        writeFile(input, text);
        comments.insert(comments.end(), areas.begin(), areas.end());
        std::string expected = crlf(comments);
        RunResult run = runQuendra({"-s", input});
        EXPECT_EQ(run.status, 0) << c.lines;
        std::size_t same = 0;
        while (same < run.out.size() && same < expected.size() && run.out[same] == expected[same])
            ++same;
        EXPECT_EQ(same, expected.size())
            << c.lines << " lines: the output (" << run.out.size() << " bytes) differs from there";
        EXPECT_EQ(run.out.size(), expected.size()) << c.lines;
    }
}

// A file that a load shares out on threads wherever it can: it is read in
// parts, and its one class is sorted and made into nodes on threads, as a
// file of 4 MiB and 65,536 area lines is.
std::string sharedOutConfiguration() {
    std::string text = "; areas\n";
    for (int i = 0; text.size() < (6 << 20); ++i)
        text += "EchoArea AREA." + std::to_string(i * 7919 % 100003) + " mail/echo/" +
                std::to_string(i) + " -$\n";
    return text;
}

// A large load on eight threads whose threads start only so far: each one
// that cannot start leaves its share to the others, and the output is one
// thread's, byte for byte.
TEST_F(Run, ThreadsThatCannotStartLeaveTheirWorkToTheOthers) {
    writeFile(input, sharedOutConfiguration());
    RunResult one = runQuendra({"-s", input}, {.cpus = 1});
    ASSERT_EQ(one.status, 0);
    for (const char* fault : {"threads:0", "threads:1", "threads:3"}) {
        RunResult run = runQuendra({"-s", input}, {.fault = fault, .cpus = 8});
        EXPECT_EQ(run.status, 0) << fault;
        EXPECT_EQ(run.err, one.err) << fault;
        EXPECT_TRUE(run.out == one.out) << fault;
    }
}

// A bad block in the middle of a large file fails the load as on one
// thread, whichever of the pieces read side by side it falls in, though the
// pieces after it read well; the output file is not touched.
TEST_F(Run, BadBlockInTheMiddleFailsTheLoadOnAnyThreads) {
    writeFile(input, sharedOutConfiguration());
    std::string output = dir.file("output.cfg");
    for (const char* fault : {"badbyte:1000000", "badbyte:5000000"}) {
        for (int cpus : {1, 2, 8}) {
            std::string what = std::string(fault) + ", " + std::to_string(cpus) + " CPUs";
            writeFile(output, "; old\n");
            RunResult run = runQuendra({"-s", input, "-o", output}, {.fault = fault, .cpus = cpus});
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(run.err, bannerBytes() +
                                   crlf({"Loading and sorting " + input, "Error loading " + input}))
                << what;
            EXPECT_EQ(readFile(output), "; old\n") << what;
        }
    }
}

// A large load written on threads comes out as on one, byte for byte: to
// standard output, to a file replaced, and to a file of two names, which
// keeps its inode and is written in place after its length is counted. A
// write that fails in the middle is reported as on one thread, and leaves
// the file replaced, or written in place, as it was.
TEST_F(Run, WritingOnThreadsGivesOneThreadsBytes) {
    std::string large = sharedOutConfiguration();
    writeFile(input, large);
    std::string replaced = dir.file("replaced.cfg");
    std::string linked = dir.file("linked.cfg"), other = dir.file("other.cfg");
    auto inodeOf = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto makeLinked = [&] {
        writeFile(linked, large);
        unlink(other.c_str());
        return link(linked.c_str(), other.c_str()) == 0;
    };
    RunResult one = runQuendra({"-s", input}, {.cpus = 1});
    ASSERT_EQ(one.status, 0);
    ASSERT_GT(one.out.size(), std::size_t(6) << 20);
    for (int cpus : {1, 2, 8}) {
        std::string what = std::to_string(cpus) + " CPUs";
        RunResult run = runQuendra({"-s", input}, {.cpus = cpus});
        EXPECT_EQ(run.status, 0) << what;
        EXPECT_TRUE(run.out == one.out) << what;

        run = runQuendra({"-s", input, "-o", replaced}, {.cpus = cpus});
        EXPECT_EQ(run.status, 0) << what;
        EXPECT_TRUE(readFile(replaced) == one.out) << what;

        ASSERT_TRUE(makeLinked());
        ino_t before = inodeOf(linked);
        run = runQuendra({"-s", linked, "-o", linked}, {.cpus = cpus});
        EXPECT_EQ(run.status, 0) << what;
        EXPECT_EQ(run.err, progress(linked)) << what;
        EXPECT_TRUE(readFile(linked) == one.out) << what;
        EXPECT_EQ(inodeOf(linked), before) << what;

        writeFile(replaced, "; old\n");
        run = runQuendra({"-s", input, "-o", replaced}, {.fault = "write:3000000", .cpus = cpus});
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(run.err,
                  progress(input) + crlf({"Error writing " + replaced + ": Input/output error"}))
            << what;
        EXPECT_EQ(readFile(replaced), "; old\n") << what;

        ASSERT_TRUE(makeLinked());
        run = runQuendra({"-s", linked, "-o", linked}, {.fault = "write:3000000", .cpus = cpus});
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(run.err,
                  progress(linked) + crlf({"Error writing " + linked + ": Input/output error"}))
            << what;
        EXPECT_TRUE(readFile(linked) == large) << what;
        EXPECT_EQ(inodeOf(linked), inodeOf(other)) << what;
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"linked.cfg", "other.cfg",
                                                                 "replaced.cfg", "squish.cfg"}))
            << what;
    }
}

// A large input is read where it lies, so another program that changes it
// before its lines are all written out fails the run, whether the file
// shrank under it or was written to: a file replaced or written in place
// is left as it was, and standard output ends short, with the load
// reported as failed.
TEST_F(Run, InputChangedByAnotherProgramFailsTheWrite) {
    std::string large = sharedOutConfiguration();
    std::string source = dir.file("source.cfg"), printed = dir.file("printed.cfg");
    std::string replaced = dir.file("replaced.cfg");
    std::string linked = dir.file("linked.cfg"), other = dir.file("other.cfg");
    std::string failed = progress(source) + crlf({"Error loading " + source});
    for (const char* change : {"shrink:", "touch:"}) {
        for (int cpus : {1, 8}) {
            std::string what = std::string(change) + ", " + std::to_string(cpus) + " CPUs";
            RunOptions options{.fault = change + source, .cpus = cpus};
            // Written long ago, so that a change now shows in its time.
            auto newSource = [&] {
                writeFile(source, large);
                const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
                return utimensat(AT_FDCWD, source.c_str(), past, 0) == 0;
            };

            ASSERT_TRUE(newSource());
            writeFile(replaced, "; old\n");
            RunResult run = runQuendra({"-s", source, "-o", replaced}, options);
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(run.err, failed) << what;
            EXPECT_TRUE(readFile(replaced) == "; old\n") << what;

            ASSERT_TRUE(newSource());
            writeFile(linked, "; old\n");
            unlink(other.c_str());
            ASSERT_EQ(link(linked.c_str(), other.c_str()), 0);
            run = runQuendra({"-s", source, "-o", linked}, options);
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(run.err, failed) << what;
            EXPECT_TRUE(readFile(linked) == "; old\n") << what;

            ASSERT_TRUE(newSource());
            options.stdoutPath = printed;
            run = runQuendra({"-s", source}, options);
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(run.err, failed) << what;
            EXPECT_EQ(listDir(dir.path()),
                      (std::vector<std::string>{"linked.cfg", "other.cfg", "printed.cfg",
                                                "replaced.cfg", "source.cfg", "squish.cfg"}))
                << what;
        }
    }
}

// Its size and modification time do not tell that a file changed: a
// program may write it in place and put its times back, which anyone who
// may write the file may do. The bytes the output borrows were changed all
// the same, so the run fails as for any other change, on one thread or
// many.
TEST_F(Run, InputRewrittenWithItsTimesPutBackFailsTheWrite) {
    std::string source = dir.file("source.cfg"), replaced = dir.file("replaced.cfg");
    for (int cpus : {1, 8}) {
        writeFile(source, sharedOutConfiguration());
        writeFile(replaced, "; old\n");
        RunResult run = runQuendra({"-s", source, "-o", replaced},
                                   {.fault = "rewrite:" + source, .cpus = cpus});
        EXPECT_EQ(run.status, 1) << cpus << " CPUs";
        EXPECT_EQ(run.err, progress(source) + crlf({"Error loading " + source})) << cpus << " CPUs";
        EXPECT_TRUE(readFile(replaced) == "; old\n") << cpus << " CPUs";
    }
}

// Standard output cannot be taken back: a file that shrinks while its
// lines are printed leaves there the whole output of a good run, or the
// output's first bytes and a failed run, never the zeros that stand for
// the file's lost pages. Into a pipe, whose reader may be writing the file
// back, the file is read before any line is printed, as it always was.
TEST_F(Run, InputShrunkWhilePrintingPrintsOnlyTheOutputsBytes) {
    std::string source = dir.file("source.cfg"), printed = dir.file("printed.cfg");
    std::string large = sharedOutConfiguration();
    writeFile(source, large);
    RunResult good = runQuendra({"-s", source}, {.cpus = 1});
    ASSERT_EQ(good.status, 0);
    for (int cpus : {1, 8}) {
        writeFile(source, large);
        RunResult piped = runQuendra({"-s", source}, {.fault = "shrink:" + source, .cpus = cpus});
        EXPECT_EQ(piped.status, 0) << cpus << " CPUs";
        EXPECT_TRUE(piped.out == good.out) << cpus << " CPUs";
    }
    for (int cpus : {1, 8}) {
        writeFile(source, large);
        RunResult run = runQuendra(
            {"-s", source}, {.stdoutPath = printed, .fault = "shrink:" + source, .cpus = cpus});
        std::string bytes = readFile(printed);
        if (run.status == 0) {
            EXPECT_TRUE(bytes == good.out) << cpus << " CPUs";
            continue;
        }
        EXPECT_EQ(run.status, 1) << cpus << " CPUs";
        EXPECT_EQ(bytes.find('\0'), std::string::npos) << cpus << " CPUs";
        EXPECT_TRUE(good.out.compare(0, bytes.size(), bytes) == 0) << cpus << " CPUs";
    }
}

// A sanitizer takes a bus error itself: AddressSanitizer ends the run by
// abort, ThreadSanitizer with status 66.
struct BusErrorEnd {
    int signal;
    int status;
};
#if defined(__SANITIZE_ADDRESS__)
constexpr BusErrorEnd busErrorEnd{SIGABRT, -1};
#elif defined(__SANITIZE_THREAD__)
constexpr BusErrorEnd busErrorEnd{0, 66};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr BusErrorEnd busErrorEnd{SIGABRT, -1};
#elif __has_feature(thread_sanitizer)
constexpr BusErrorEnd busErrorEnd{0, 66};
#else
constexpr BusErrorEnd busErrorEnd{SIGBUS, -1};
#endif
#else
constexpr BusErrorEnd busErrorEnd{SIGBUS, -1};
#endif

// A bus error sent by another process is no fault of the mapped input's:
// it ends the run as it would any other, though the handler for the
// mapping's faults is in place.
TEST_F(Run, BusErrorSentByAnotherProcessEndsTheRun) {
    std::string source = dir.file("source.cfg"), printed = dir.file("printed.cfg");
    writeFile(source, sharedOutConfiguration());
    RunResult run = runQuendra({"-s", source}, {.stdoutPath = printed, .fault = "sigbus"});
    EXPECT_EQ(run.signal, busErrorEnd.signal);
    EXPECT_EQ(run.status, busErrorEnd.status);
}

// A file cut short while it is loaded failed to load: its lines are not
// too long, whatever the zeros in place of its lost pages would make of
// them.
TEST_F(Run, InputShrunkWhileLoadingIsReportedAsAFailedLoad) {
    std::string source = dir.file("source.cfg"), printed = dir.file("printed.cfg");
    for (int cpus : {1, 8}) {
        writeFile(source, sharedOutConfiguration());
        RunResult run = runQuendra(
            {"-s", source}, {.stdoutPath = printed, .fault = "mapshrink:" + source, .cpus = cpus});
        EXPECT_EQ(run.status, 1) << cpus << " CPUs";
        EXPECT_EQ(run.err, bannerBytes() +
                               crlf({"Loading and sorting " + source, "Error loading " + source}))
            << cpus << " CPUs";
    }
}

// A mapped input's bytes, once given pages of their own, stay as loaded
// however the file changes; before that, a file cut short reads as zeros
// (where its bytes went, at least), and a file cut short or written to
// counts as changed. The file is of whole pages, its last line without a line end.
TEST(MappedInput, CopiedBytesOutliveTheFileAndChangesShow) {
    TempDir dir;
    std::string path = dir.file("input.cfg");
    auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::string bytes;
    while (bytes.size() < 3 * page)
        bytes += "EchoArea A.TAG a/path\n";
    bytes.resize(3 * page);
    bytes.back() = 'x';
    enum Change { copiedThenShrunk, shrunk, touched };
    for (Change change : {copiedThenShrunk, shrunk, touched}) {
        writeFile(path, bytes);
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        InStream in;
        openInput(in, path.c_str());
        struct stat st {};
        ASSERT_EQ(fstat(in.fd, &st), 0);
        ASSERT_TRUE(mapInput(in, path.c_str(), st)) << change;
        closeInput(in);
        EXPECT_TRUE(std::string(in.next, in.end) == bytes) << change;
        EXPECT_TRUE(mappedInputIntact()) << change;
        if (change == copiedThenShrunk) {
            ASSERT_TRUE(copyMappedInput());
        }
        if (change == touched) {
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
        } else {
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(page)), 0);
        }
        // Byte by byte: qemu-s390x cannot resume a block move that faulted.
        std::string now;
        for (const volatile char* p = in.next; p < in.end; ++p)
            now += *p;
        if (change == shrunk)
            EXPECT_TRUE(now.substr(page) == std::string(2 * page, '\0'));
        else
            EXPECT_TRUE(now == bytes) << change;
        EXPECT_EQ(mappedInputIntact(), change == copiedThenShrunk) << change;
        unmapInput();
        EXPECT_TRUE(mappedInputIntact());
    }
}

// ThreadSanitizer starts a thread of its own along with a program's first.
#if defined(__SANITIZE_THREAD__)
constexpr long long sanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long long sanitizerThreads = 1;
#else
constexpr long long sanitizerThreads = 0;
#endif
#else
constexpr long long sanitizerThreads = 0;
#endif

// A whole run starts at most one thread fewer than the CPUs it may run on,
// however often it shares out work, and none for a file too small to share.
TEST_F(Run, StartsEachThreadOnceAndOnlyWhereItPays) {
    std::string large = dir.file("large.cfg");
    writeFile(large, sharedOutConfiguration());
    const struct {
        const std::string& file;
        int cpus;
        long long threads;
    } cases[] = {{input, 4, 0}, {large, 1, 0}, {large, 2, 1}, {large, 4, 3}};
    RunResult one = runQuendra({"-s", large}, {.cpus = 1});
    ASSERT_EQ(one.status, 0);
    for (const auto& c : cases) {
        RunResult run = runQuendra({"-s", c.file}, {.cpus = c.cpus, .countThreads = true});
        EXPECT_EQ(run.status, 0) << c.file << ", " << c.cpus << " CPUs";
        EXPECT_EQ(run.threadsStarted, c.threads + (c.threads > 0 ? sanitizerThreads : 0))
            << c.file << ", " << c.cpus << " CPUs";
        if (&c.file == &large) {
            EXPECT_TRUE(run.out == one.out) << c.cpus << " CPUs";
        }
    }
}

} // namespace
