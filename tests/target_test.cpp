// Where an -o name leads and how the file there is written: no rewrite in
// place that drops a line, links judged in every component of the name and
// never raced, hard links kept, new files made as a plain open makes them,
// leases waited for, descriptors reached through procfs, and the calls that
// fail under a quota, a security module or a failing disk.
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

std::string openError(const std::string& name) {
    return crlf({"Error opening " + name + ", aborting."});
}

struct stat lstatOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

const std::string areasOnly = "; areas\nEchoArea B.TAG b/path -x\nNetArea NETMAIL net\n";
const std::string areasOnlyTidied =
    crlf({"; areas", "NetArea   NETMAIL net    ", "EchoArea  B.TAG   b/path -x"});

// A child process, killed and waited for when the test is done with it.
class Child {
  public:
    explicit Child(const std::function<void()>& body) : pid_(fork()) {
        if (pid_ == 0) {
            body();
            _exit(0);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool started() const { return pid_ > 0; }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The child's exit status, or -1 when it did not exit.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_;
};

// A pipe on which a child tells the test that something has happened.
struct Notice {
    int fds[2] = {-1, -1};
    Notice() {
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~Notice() {
        close(fds[0]);
        close(fds[1]);
    }
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;
    void send(char c) const { [[maybe_unused]] auto n = write(fds[1], &c, 1); }
    // The byte sent, or 0 when none came within the time.
    char wait(int milliseconds) const {
        pollfd fd{fds[0], POLLIN, 0};
        char c = 0;
        if (poll(&fd, 1, milliseconds) == 1 && read(fds[0], &c, 1) != 1)
            c = 0;
        return c;
    }
};

bool becomeNobody() {
    return setgroups(0, nullptr) == 0 && setgid(nobodyId) == 0 && setuid(nobodyId) == 0;
}

// A full configuration: settings, an indented area line and a line that a
// NUL byte cuts short, among comment and area lines.
const std::string fullConfiguration = std::string("; Squish of 2:280/4711\n"
                                                  "\n"
                                                  "Address 2:280/4711\n"
                                                  "Origin The Quendra BBS\n"
                                                  "EchoArea Zeta.Echo mail/zeta -$\n"
                                                  "  EchoArea Indented.Echo mail/indented\n"
                                                  "Include areas.inc\n"
                                                  "EchoArea Cut.Echo mail/cut") +
                                      '\0' + " -$ junk\nNetArea NETMAIL mail/net\n";
const std::string fullTidied =
    crlf({"; Squish of 2:280/4711", "", "NetArea   NETMAIL   mail/net  ",
          "EchoArea  Cut.Echo  mail/cut  ", "EchoArea  Zeta.Echo mail/zeta -$"});

// However the -o name leads to the file that was read, lines that exist
// only in the input are never written over.
TEST(InPlace, RefusesToDropLinesOfTheFileItWrites) {
    for (const char* output : {"squish.cfg", "link.cfg", "hard.cfg"}) {
        TempDir dir;
        std::string file = dir.file("squish.cfg"), name = dir.file(output);
        writeFile(file, fullConfiguration);
        ASSERT_EQ(symlink("squish.cfg", dir.file("link.cfg").c_str()), 0);
        ASSERT_EQ(link(file.c_str(), dir.file("hard.cfg").c_str()), 0);
        RunResult run = runQuendra({"-s", file, "-o", name});
        EXPECT_EQ(run.status, 1) << output;
        EXPECT_EQ(run.out, "") << output;
        EXPECT_EQ(run.err,
                  progress(file) + crlf({"Error writing " + name +
                                         ": 5 lines would be dropped, the first is line 3"}))
            << output;
        EXPECT_TRUE(readFile(file) == fullConfiguration) << output;
        EXPECT_EQ(lstatOf(file).st_nlink, 2u) << output;
        EXPECT_EQ(listDir(dir.path()),
                  (std::vector<std::string>{"hard.cfg", "link.cfg", "squish.cfg"}))
            << output;
    }
}

TEST(InPlace, DropsLinesWithoutAWordWhenWritingElsewhere) {
    TempDir dir;
    std::string file = dir.file("squish.cfg");
    writeFile(file, fullConfiguration);
    RunResult run = runQuendra({"-s", file});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, fullTidied);
    EXPECT_EQ(run.err, progress(file));
    std::string other = dir.file("other.cfg");
    run = runQuendra({"-s", file, "-o", other});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, progress(file));
    EXPECT_EQ(readFile(other), fullTidied);
    EXPECT_TRUE(readFile(file) == fullConfiguration);
}

TEST(InPlace, CountsOnlyLinesThatHoldData) {
    struct Case {
        std::string input;
        std::string tidied; // empty: refused
        std::string why;    // the end of the refusal's message
    } cases[] = {
        // Empty lines and lines of whitespace are formatting, not data.
        {"; areas\n\n   \t\nEchoArea B b\n\t\n\nNetArea N n\n \n",
         crlf({"; areas", "", "NetArea   N n ", "EchoArea  B b "}), ""},
        {"; areas\nEchoArea B b\nCompress squish.cmp\n", "", "line 3 would be dropped"},
        {std::string("EchoArea B b\n; cut") + '\0' + "off\n", "", "line 2 would be dropped"},
        // A NUL byte that ends its line cuts nothing off.
        {std::string("EchoArea B b") + '\0' + "\n", crlf({"EchoArea  B b "}), ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string file = dir.file("areas.cfg");
        writeFile(file, c.input);
        RunResult run = runQuendra({"-s", file, "-o", file});
        if (c.tidied.empty()) {
            EXPECT_EQ(run.status, 1) << c.input;
            EXPECT_EQ(run.err, progress(file) + crlf({"Error writing " + file + ": " + c.why}))
                << c.input;
            EXPECT_TRUE(readFile(file) == c.input) << c.input;
        } else {
            EXPECT_EQ(run.status, 0) << c.input;
            EXPECT_EQ(run.err, progress(file)) << c.input;
            EXPECT_EQ(readFile(file), c.tidied) << c.input;
        }
        EXPECT_EQ(run.out, "") << c.input;
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"}) << c.input;
    }
}

// Another user's links in a sticky, world-writable directory owned by root,
// as the system's temporary directory is. The kernel refuses to follow them
// by itself where fs.protected_symlinks is 1; these cases are about the
// tool, which must refuse them wherever that is 0.
class SharedDirectory : public ::testing::Test {
  protected:
    TempDir dir;
    std::string shared = dir.file("shared");
    std::string victims = dir.file("victims");
    std::string victim = victims + "/v.cfg";
    std::string input = dir.file("in.cfg");
    const std::string victimBytes = "; root's own areas\nEchoArea ROOT.ONLY root\n";
    void SetUp() override {
        if (std::string why = whyNoOtherUsers(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(victims.c_str(), 0755), 0);
        writeFile(victim, victimBytes);
        writeFile(input, areasOnly);
    }
};

// The link is swapped between a device, which is written directly, and a
// file of root's while root's runs go on: none may reach the file.
TEST_F(SharedDirectory, SwappedLinkNeverLeadsToTheVictim) {
    std::string link = shared + "/link";
    Notice ready;
    Child swapper([&] {
        if (!becomeNobody())
            _exit(127);
        std::string device = shared + "/to-device", file = shared + "/to-file";
        for (bool first = true;; first = false) {
            if (symlink("/dev/null", device.c_str()) != 0 ||
                rename(device.c_str(), link.c_str()) != 0)
                _exit(1);
            if (first)
                ready.send('r');
            if (symlink(victim.c_str(), file.c_str()) != 0 ||
                rename(file.c_str(), link.c_str()) != 0)
                _exit(1);
        }
    });
    ASSERT_TRUE(swapper.started());
    ASSERT_EQ(ready.wait(5000), 'r') << "the swapping child did not start";
    ASSERT_EQ(lstatOf(link).st_uid, nobodyId);

    // Four seconds of runs, and at least 50 however slow a run is (under
    // emulation on two cores a run can take a tenth of a second).
    auto start = std::chrono::steady_clock::now();
    int runs = 0;
    while (runs < 2000 &&
           (runs < 50 || std::chrono::steady_clock::now() - start < std::chrono::seconds(4))) {
        RunResult run = runQuendra({"-s", input, "-o", link});
        ++runs;
        std::string bytes = readFile(victim);
        if (run.status != 1 || run.err != progress(input) + openError(link) ||
            bytes != victimBytes) {
            FAIL() << "run " << runs << ": status " << run.status << ", " << run.err
                   << "the victim holds " << bytes.size() << " bytes";
        }
    }
    EXPECT_TRUE(swapper.running()) << "the swapping child stopped";
    EXPECT_EQ(listDir(victims), std::vector<std::string>{"v.cfg"});
}

TEST_F(SharedDirectory, LinksAreJudgedInEveryComponent) {
    std::string link = shared + "/d";
    ASSERT_EQ(symlink(victims.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), nobodyId, nobodyId), 0);
    std::string output = link + "/v.cfg";
    RunResult run = runQuendra({"-s", input, "-o", output});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, progress(input) + openError(output));
    EXPECT_EQ(readFile(victim), victimBytes);
    EXPECT_EQ(listDir(victims), std::vector<std::string>{"v.cfg"});

    // Its owner's own run follows it.
    ASSERT_EQ(chown(victims.c_str(), nobodyId, nobodyId), 0);
    ASSERT_EQ(chown(victim.c_str(), nobodyId, nobodyId), 0);
    chmod(input.c_str(), 0644);
    run = runQuendra({"-s", input, "-o", output}, {.unprivileged = true});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, progress(input));
    EXPECT_EQ(readFile(victim), areasOnlyTidied);
}

// Forty links at most, counted over the whole name as the kernel counts
// them: a chain of directory links, then a chain of links to the file.
TEST(Links, FortyAtMostOverTheWholeName) {
    struct Case {
        int directoryLinks;
        int fileLinks;
        bool followed;
    } cases[] = {
        {40, 0, true}, {41, 0, false}, {20, 20, true}, {20, 21, false}, {1, 40, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string input = dir.file("in.cfg");
        writeFile(input, areasOnly);
        ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
        std::string target = dir.file("real/t.cfg");
        writeFile(target, "; old\n");
        // d1 -> d2 -> ... -> real, and real/f1 -> f2 -> ... -> t.cfg.
        for (int i = 1; i <= c.directoryLinks; ++i) {
            std::string to = i == c.directoryLinks ? "real" : "d" + std::to_string(i + 1);
            ASSERT_EQ(symlink(to.c_str(), dir.file("d" + std::to_string(i)).c_str()), 0);
        }
        for (int i = 1; i <= c.fileLinks; ++i) {
            std::string to = i == c.fileLinks ? "t.cfg" : "f" + std::to_string(i + 1);
            ASSERT_EQ(symlink(to.c_str(), dir.file("real/f" + std::to_string(i)).c_str()), 0);
        }
        std::string output =
            dir.file(c.directoryLinks > 0 ? "d1/" : "real/") + (c.fileLinks > 0 ? "f1" : "t.cfg");
        RunResult run = runQuendra({"-s", input, "-o", output});
        std::string what = std::to_string(c.directoryLinks) + " + " + std::to_string(c.fileLinks);
        if (c.followed) {
            EXPECT_EQ(run.status, 0) << what;
            EXPECT_EQ(run.err, progress(input)) << what;
            EXPECT_EQ(readFile(target), areasOnlyTidied) << what;
        } else {
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(run.err, progress(input) + openError(output)) << what;
            EXPECT_EQ(readFile(target), "; old\n") << what;
        }
        EXPECT_EQ(listDir(dir.file("real")).size(), static_cast<std::size_t>(c.fileLinks + 1))
            << what;
    }
}

TEST(HardLinks, EveryNameSeesTheNewContent) {
    TempDir dir;
    std::string file = dir.file("areas.cfg"), other = dir.file("other.cfg");
    writeFile(file, areasOnly);
    ASSERT_EQ(link(file.c_str(), other.c_str()), 0);
    ino_t before = lstatOf(file).st_ino;
    RunResult run = runQuendra({"-s", file, "-o", file});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, progress(file));
    for (const std::string& name : {file, other}) {
        struct stat st = lstatOf(name);
        EXPECT_EQ(readFile(name), areasOnlyTidied) << name;
        EXPECT_EQ(st.st_ino, before) << name;
        EXPECT_EQ(st.st_nlink, 2u) << name;
    }
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"areas.cfg", "other.cfg"}));
}

// A hard link in a shared directory may have been planted by anyone, to a
// file of another user or to one of root's own (where the kernel's
// protected_hardlinks is off): whoever writes through it would write that
// file, so the name is given a file of its own instead.
TEST_F(SharedDirectory, PlantedHardLinkIsReplaced) {
    std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    std::string original = home + "/areas.cfg", planted = shared + "/planted.cfg";
    const std::string owners = "; the owner's areas\nEchoArea OWN own\n";
    for (uid_t owner : {uid_t(spareGroup), uid_t(0)}) {
        writeFile(original, owners);
        ASSERT_EQ(chown(original.c_str(), owner, owner), 0);
        ASSERT_EQ(link(original.c_str(), planted.c_str()), 0);
        ino_t before = lstatOf(original).st_ino;
        RunResult run = runQuendra({"-s", input, "-o", planted});
        EXPECT_EQ(run.status, 0) << owner;
        EXPECT_EQ(run.err, progress(input)) << owner;
        EXPECT_EQ(readFile(planted), areasOnlyTidied) << owner;
        EXPECT_NE(lstatOf(planted).st_ino, before) << owner;
        EXPECT_EQ(lstatOf(planted).st_uid, owner) << owner;
        EXPECT_EQ(readFile(original), owners) << owner;
        EXPECT_EQ(lstatOf(original).st_nlink, 1u) << owner;
        EXPECT_EQ(listDir(shared), std::vector<std::string>{"planted.cfg"}) << owner;
        unlink(planted.c_str());
    }
}

// A file that may be written but not read cannot have its old bytes kept,
// so a write in place that failed in the middle could not be undone: it is
// not begun.
TEST(InPlace, FileThatCannotBeReadIsNotWrittenInPlace) {
    if (std::string why = whyNoOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    std::string input = dir.file("in.cfg"), output = dir.file("out.cfg");
    writeFile(input, areasOnly);
    writeFile(output, "; someone else's file\n");
    ASSERT_EQ(chmod(output.c_str(), 0622), 0); // root's: nobody cannot replace it
    RunResult run = runQuendra({"-s", input, "-o", output}, {.unprivileged = true});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, progress(input) + crlf({"Error writing " + output + ": Permission denied"}));
    EXPECT_EQ(readFile(output), "; someone else's file\n");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.cfg", "out.cfg"}));
}

constexpr std::uint32_t userObject = 0x01, namedUser = 0x02, groupObject = 0x04, mask = 0x10,
                        others = 0x20, noId = 0xffffffff;

std::string accessAcl(const std::string& path) {
    char value[4096];
    ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    return n < 0 ? "(" + std::string(std::strerror(errno)) + ")"
                 : std::string(value, static_cast<std::size_t>(n));
}

// Under a default ACL the umask does not count: a new file gets the
// default ACL, its mask cut only by the mode the creator asked for.
TEST(NewFiles, DefaultAclDecidesAsForAPlainOpen) {
    TempDir dir;
    std::string input = dir.file("in.cfg");
    writeFile(input, areasOnly);
    std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0775), 0);
    std::string acl = aclBytes({{userObject, 7, noId},
                                {namedUser, 7, nobodyId},
                                {groupObject, 5, noId},
                                {mask, 7, noId},
                                {others, 5, noId}});
    if (setxattr(shared.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no default ACL can be set on " << shared << ": " << std::strerror(errno);
    const std::string plainAcl = aclBytes({{userObject, 6, noId},
                                           {namedUser, 7, nobodyId},
                                           {groupObject, 5, noId},
                                           {mask, 6, noId},
                                           {others, 4, noId}});
    for (int umask : {022, 077}) {
        std::string what = umask == 022 ? "umask 022" : "umask 077";
        std::string plain = shared + "/plain-" + std::to_string(umask);
        Child maker([&] {
            ::umask(static_cast<mode_t>(umask));
            _exit(open(plain.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0664) < 0);
        });
        ASSERT_EQ(maker.wait(), 0) << what;
        ASSERT_EQ(accessAcl(plain), plainAcl) << what;

        std::string output = shared + "/new-" + std::to_string(umask) + ".cfg";
        RunResult run = runQuendra({"-s", input, "-o", output}, {.umask = umask});
        EXPECT_EQ(run.status, 0) << what;
        EXPECT_EQ(readFile(output), areasOnlyTidied) << what;
        EXPECT_EQ(accessAcl(output), accessAcl(plain)) << what;
        EXPECT_EQ(lstatOf(output).st_mode, lstatOf(plain).st_mode) << what;
    }
}

// A read lease, as Samba's oplocks and the NFS server's delegations hold
// them: opening the file for writing breaks it, and waits for the holder.
TEST(Leases, ARunWaitsForTheLeaseHolderToLetGo) {
    TempDir dir;
    std::string input = dir.file("in.cfg"), output = dir.file("out.cfg");
    writeFile(input, areasOnly);
    writeFile(output, "; leased\n");
    Notice ready, broken;
    static int leased = -1;
    static const Notice* told = nullptr;
    told = &broken;
    Child holder([&] {
        leased = open(output.c_str(), O_RDONLY);
        struct sigaction action {};
        action.sa_handler = [](int) {
            fcntl(leased, F_SETLEASE, F_UNLCK);
            told->send('b');
        };
        sigaction(SIGIO, &action, nullptr);
        if (leased < 0 || fcntl(leased, F_SETLEASE, F_RDLCK) != 0) {
            ready.send('e');
            ready.send(static_cast<char>(errno));
            _exit(1);
        }
        ready.send('r');
        for (;;)
            pause();
    });
    ASSERT_TRUE(holder.started());
    char state = ready.wait(5000);
    if (state == 'e')
        GTEST_SKIP() << "no read lease can be taken on " << output << ": "
                     << std::strerror(ready.wait(1000));
    ASSERT_EQ(state, 'r') << "the lease holder did not start";
    RunResult run = runQuendra({"-s", input, "-o", output});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, progress(input));
    EXPECT_EQ(readFile(output), areasOnlyTidied);
    EXPECT_EQ(broken.wait(1000), 'b') << "the lease was never broken";
}

// procfs gives 64 as the size of its links, whatever their text.
// A standard descriptor closed at start stays closed for its names too:
// /dev/stdin and /dev/stdout must not reach whatever stands in for it.
TEST(StandardOutputByName, ClosedDescriptorsCannotBeReachedByName) {
    TempDir dir;
    std::string input = dir.file("in.cfg"), output = dir.file("out.cfg");
    writeFile(input, areasOnly);
    const std::string precious = "; precious\n";
    struct Case {
        int closed;
        std::string input, output;
        std::string err; // after the banner
    } cases[] = {
        {0, "/dev/stdin", output,
         crlf({"Loading and sorting /dev/stdin", "Error loading /dev/stdin"})},
        {1, input, "/dev/stdout",
         crlf({"Loading and sorting " + input, input + " loaded ok"}) + openError("/dev/stdout")},
        {2, input, "/dev/stderr", ""},
    };
    for (const auto& c : cases) {
        writeFile(output, precious);
        RunResult run =
            runQuendra({"-s", c.input, "-o", c.output}, {.closedDescriptors = {c.closed}});
        EXPECT_EQ(run.status, 1) << c.closed;
        EXPECT_EQ(run.err, c.closed == 2 ? "" : bannerBytes() + c.err) << c.closed;
        EXPECT_EQ(run.out, "") << c.closed;
        EXPECT_EQ(readFile(output), precious) << c.closed;
    }
}

TEST(StandardOutputByName, ReachesAFileOfALongPath) {
    TempDir dir;
    std::string input = dir.file("in.cfg");
    writeFile(input, areasOnly);
    std::string name = dir.path() + "/";
    name += std::string(93 - name.size() - 4, 'n') + ".cfg";
    ASSERT_EQ(name.size(), 93u);
    writeFile(name, "");
    ino_t inode = lstatOf(name).st_ino;
    for (const char* output : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        RunResult run = runQuendra({"-s", input, "-o", output}, {.stdoutPath = name});
        EXPECT_EQ(run.status, 0) << output;
        EXPECT_EQ(run.err, progress(input)) << output;
        EXPECT_EQ(readFile(name), areasOnlyTidied) << output;
        EXPECT_EQ(lstatOf(name).st_ino, inode) << output;
        EXPECT_EQ(listDir(dir.path()).size(), 2u) << output;
    }
}

class Seams : public ::testing::Test {
  protected:
    TempDir dir;
    std::string file = dir.file("areas.cfg");
    std::string original = bigConfiguration();
    std::string tidied;
    void SetUp() override {
        writeFile(file, original);
        tidied = runQuendra({"-s", file}).out;
    }
};

// No quota is left for a new inode: the file is written in place.
TEST_F(Seams, QuotaOnTheTemporaryFileWritesInPlace) {
    chmod(file.c_str(), 0640);
    ino_t before = lstatOf(file).st_ino;
    RunResult run = runQuendra({"-s", file, "-o", file}, {.fault = "tempquota"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, progress(file));
    EXPECT_TRUE(readFile(file) == tidied);
    EXPECT_EQ(lstatOf(file).st_ino, before);
    EXPECT_EQ(lstatOf(file).st_mode & 07777, 0640u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"});
}

// The temporary file cannot be given the file's mode, so it must go, and
// it cannot: the user is told where it lies.
TEST_F(Seams, TemporaryFileThatCannotBeRemovedIsNamed) {
    chmod(file.c_str(), 0644);
    RunResult run = runQuendra({"-s", "areas.cfg", "-o", "areas.cfg"},
                               {.cwd = dir.path(), .umask = 077, .fault = "fchmod,tempunlink"});
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> names = listDir(dir.path());
    ASSERT_EQ(names.size(), 2u) << run.err;
    const std::string& temporary = names[0];
    EXPECT_EQ(temporary.rfind(".quendra-", 0), 0u);
    EXPECT_EQ(temporary.size(), 15u);
    EXPECT_EQ(names[1], "areas.cfg");
    EXPECT_EQ(run.err, progress("areas.cfg") + crlf({"Error writing areas.cfg: cannot remove ./" +
                                                     temporary + ": Operation not permitted"}));
    EXPECT_TRUE(readFile(file) == original);
    unlink(dir.file(temporary).c_str());
}

// A write fails in the middle of an in-place write: the old bytes are put
// back, or where that fails too, the user is told the file may be damaged.
TEST_F(Seams, FailingWriteInTheMiddleOfAnInPlaceWrite) {
    if (std::string why = whyNoPermissions(); !why.empty())
        GTEST_SKIP() << why;
    std::string other = dir.file("other.cfg");
    std::string locked = dir.file("locked"), inner = locked + "/areas.cfg";
    ASSERT_EQ(mkdir(locked.c_str(), 0777), 0);
    struct Case {
        const char* what;
        std::string name;
        bool unprivileged;
    } cases[] = {
        {"a hard-linked file, as root", file, false},
        {"a file in a directory it may not write, as nobody", inner, true},
    };
    // Where nothing was written yet, nothing needs putting back.
    struct Fault {
        const char* fault;
        bool damaged;
    } faults[] = {{"write:65536", false}, {"writeall:65536", true}, {"writeall:0", false}};
    for (const auto& c : cases) {
        for (auto [fault, damaged] : faults) {
            std::string what = std::string(c.what) + ", " + fault;
            chmod(locked.c_str(), 0777);
            writeFile(file, original);
            unlink(other.c_str());
            ASSERT_EQ(link(file.c_str(), other.c_str()), 0);
            writeFile(inner, original);
            chmod(inner.c_str(), 0666);
            chmod(locked.c_str(), 0555);
            ino_t before = lstatOf(c.name).st_ino;
            RunResult run = runQuendra({"-s", c.name, "-o", c.name},
                                       {.unprivileged = c.unprivileged, .fault = fault});
            std::string failed = "Error writing " + c.name + ": Input/output error";
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(run.err,
                      progress(c.name) + (damaged ? crlf({failed, c.name + " may be damaged: "
                                                                           "Input/output error"})
                                                  : crlf({failed})))
                << what;
            if (!damaged) {
                EXPECT_TRUE(readFile(c.name) == original) << what;
                EXPECT_TRUE(readFile(other) == readFile(file)) << what;
            }
            EXPECT_EQ(lstatOf(c.name).st_ino, before) << what;
            EXPECT_EQ(listDir(locked), std::vector<std::string>{"areas.cfg"}) << what;
            EXPECT_EQ(listDir(dir.path()),
                      (std::vector<std::string>{"areas.cfg", "locked", "other.cfg"}))
                << what;
        }
    }
    chmod(locked.c_str(), 0777);
}

} // namespace
