// Rewrites on real file systems, each made for its test: a disk that
// cannot hold the new content, inode flags and project IDs, directories
// where no temporary file can be made or removed, and standard streams
// closed while a rewrite fails. Every case is judged by the file's bytes
// and inode, the exit status and standard error.
#include "mounts.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Area lines that the tidying lengthens: one long tag sets the column that
// every short tag is padded to, and each LF end becomes CR LF.
std::string growingConfiguration(int lines) {
    std::string text = "; areas\nEchoArea " + std::string(60, 'L') + " long\n";
    for (int i = 0; i < lines; ++i)
        text += "EchoArea A." + std::to_string(i) + " p" + std::to_string(i) + "\n";
    return text;
}

// Area lines that the tidying shortens: long runs of spaces between the
// fields collapse to the columns.
std::string shrinkingConfiguration(int lines) {
    std::string gap(40, ' ');
    std::string text = "; areas\n";
    for (int i = 0; i < lines; ++i)
        text += "EchoArea" + gap + "A." + std::to_string(i) + gap + "p" + std::to_string(i) + gap +
                "\n";
    return text;
}

// What the tool writes to standard output for this content.
std::string tidiedFrom(const TempDir& dir, const std::string& content) {
    std::string copy = dir.file("tidied-from.cfg");
    writeFile(copy, content);
    RunResult run = runQuendra({"-s", copy});
    EXPECT_EQ(run.status, 0);
    unlink(copy.c_str());
    return run.out;
}

// Equal bytes, or where they first differ.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size() << " were expected, first "
           << "differing at " << at << ": \"" << actual.substr(at, 60) << "\" instead of \""
           << expected.substr(at, 60) << "\"";
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

// The error of making a new file in dir, or 0 when one can be made there.
int creationError(const std::string& dir) {
    std::string probe = dir + "/probe";
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    close(fd);
    unlink(probe.c_str());
    return 0;
}

int inodeFlags(const std::string& path) {
    int flags = -1;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        flags = -1;
    if (fd >= 0)
        close(fd);
    return flags;
}

bool setInodeFlags(const std::string& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return set;
}

// The project ID, and for a directory the flag that new files take it.
bool setProject(const std::string& path, unsigned id, bool inherit) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fsxattr attr{};
    bool set = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &attr) == 0;
    attr.fsx_projid = id;
    if (inherit)
        attr.fsx_xflags |= FS_XFLAG_PROJINHERIT;
    set = set && ioctl(fd, FS_IOC_FSSETXATTR, &attr) == 0;
    if (fd >= 0)
        close(fd);
    return set;
}

long long projectOf(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fsxattr attr{};
    bool got = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &attr) == 0;
    if (fd >= 0)
        close(fd);
    return got ? attr.fsx_projid : -1;
}

// A file of uid 65534 in a directory of root's that it may not write, so
// that its rewrite is done in place, on a new image filled until fewer
// bytes are free than the case says. On a file system that must write
// anew even what it overwrites, the free space must hold the whole new
// content; elsewhere the growth alone.
struct FullDiskCase {
    const char* what;
    std::string content;
    bool freeBelowGrowth; // else below the new length
    bool refused;
    // Run as root, the file written in place for a second hard link; root
    // may use blocks that others may not, but not on every file system.
    bool root = false;
};

void rewriteOnAFullDisk(const std::string& type, int megabytes, const FullDiskCase& c) {
    TempDir dir;
    std::string tidied = tidiedFrom(dir, c.content);
    auto oldLength = static_cast<long long>(c.content.size());
    auto newLength = static_cast<long long>(tidied.size());
    Mount disk(dir.file(type), Image{type, megabytes});
    if (!disk.why().empty())
        GTEST_SKIP() << disk.why();
    std::string locked = disk.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    std::string file = locked + "/areas.cfg";
    writeFile(file, c.content);
    ASSERT_EQ(chown(file.c_str(), nobodyId, nobodyId), 0);
    std::vector<std::string> names{"areas.cfg"};
    if (c.root) {
        ASSERT_EQ(link(file.c_str(), (locked + "/other.cfg").c_str()), 0);
        names.push_back("other.cfg");
    }
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    long long below = c.freeBelowGrowth ? newLength - oldLength : newLength;
    ASSERT_EQ(fillUntilFree(disk.path(), below, nobodyId), "");
    long long free = freeBytes(disk.path(), nobodyId);
    if (!c.freeBelowGrowth && newLength > oldLength) {
        ASSERT_GE(free, newLength - oldLength) << "the growth alone must fit, for " << c.what;
    }
    std::string at = c.what + std::string(" on ") + type + ", " + std::to_string(oldLength) +
                     " bytes to " + std::to_string(newLength) + " with " + std::to_string(free) +
                     " free";

    ino_t before = inodeOf(file);
    RunResult run = runQuendra({"-s", file, "-o", file}, {.unprivileged = !c.root});
    if (c.refused) {
        EXPECT_EQ(run.status, 1) << at;
        EXPECT_EQ(run.err,
                  progress(file) + crlf({"Error writing " + file + ": No space left on device"}))
            << at;
        EXPECT_TRUE(sameBytes(readFile(file), c.content)) << at;
    } else {
        EXPECT_EQ(run.status, 0) << at;
        EXPECT_EQ(run.err, progress(file)) << at;
        EXPECT_TRUE(sameBytes(readFile(file), tidied)) << at;
    }
    EXPECT_EQ(inodeOf(file), before) << at;
    EXPECT_EQ(listDir(locked), names) << at;
}

TEST(FullDisk, Ext2RefusesAGrowthItCannotHoldAndRewritesAShrinkingFile) {
    if (std::string why = whyNoOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    // ext2 has no fallocate: the growth is reserved by writing it. Files of
    // several of the output's 64 KB blocks, so that a write that stops in
    // the middle shows in the bytes.
    rewriteOnAFullDisk("ext2", 32, {"a growing file", growingConfiguration(8000), true, true});
    rewriteOnAFullDisk("ext2", 32,
                       {"a shrinking file", shrinkingConfiguration(12000), false, false});
}

TEST(FullDisk, BtrfsRefusesWhatItCannotHoldWhole) {
    if (std::string why = whyNoOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    rewriteOnAFullDisk("btrfs", 120, {"a growing file", growingConfiguration(8000), false, true});
    rewriteOnAFullDisk("btrfs", 120,
                       {"a shrinking file", shrinkingConfiguration(12000), false, true});
    // btrfs counts as free for root what data cannot use.
    rewriteOnAFullDisk(
        "btrfs", 120,
        {"a hard-linked file, as root", growingConfiguration(8000), false, true, true});
}

// Synchronous writes, no dump, no access times: flags a replacement must
// carry, for root and for the file's owner alike.
TEST(InodeFlags, AreKeptByTheReplacement) {
    if (std::string why = whyNoOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    std::string original = growingConfiguration(50);
    std::string tidied = tidiedFrom(dir, original);
    Mount disk(dir.file("ext4"), Image{"ext4", 32});
    if (!disk.why().empty())
        GTEST_SKIP() << disk.why();
    const int kept = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL;
    struct Case {
        const char* what;
        uid_t owner;
        bool unprivileged;
    } cases[] = {{"root's file", 0, false}, {"its owner's file", nobodyId, true}};
    for (const auto& c : cases) {
        std::string folder = disk.file(std::to_string(c.owner));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
        std::string file = folder + "/areas.cfg";
        writeFile(file, original);
        ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
        ASSERT_TRUE(setInodeFlags(file, inodeFlags(file) | kept)) << std::strerror(errno);
        int flags = inodeFlags(file) & FS_FL_USER_MODIFIABLE;
        ASSERT_EQ(flags & kept, kept);
        ino_t before = inodeOf(file);
        RunResult run = runQuendra({"-s", file, "-o", file}, {.unprivileged = c.unprivileged});
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.err, progress(file)) << c.what;
        EXPECT_TRUE(sameBytes(readFile(file), tidied)) << c.what;
        EXPECT_NE(inodeOf(file), before) << c.what << " is replaced";
        EXPECT_EQ(inodeFlags(file) & FS_FL_USER_MODIFIABLE, flags) << c.what;
        EXPECT_EQ(listDir(folder), std::vector<std::string>{"areas.cfg"}) << c.what;
    }
}

// A project ID is carried by the replacement, for root and for the file's
// owner, who may set it; in a directory tree of another project, where
// XFS refuses to rename a file of this one, the file is written in place.
TEST(InodeFlags, ProjectIdIsKept) {
    if (std::string why = whyNoOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    std::string original = growingConfiguration(50);
    std::string tidied = tidiedFrom(dir, original);
    Mount disk(dir.file("xfs"), Image{"xfs", 300});
    if (!disk.why().empty())
        GTEST_SKIP() << disk.why();
    const long long project = 42;
    struct Case {
        const char* what;
        uid_t owner;
        bool unprivileged;
        unsigned treeProject; // the directory's, inherited by new files; 0 for none
        bool inPlace;
    } cases[] = {
        {"root's file", 0, false, 0, false},
        {"its owner's file", nobodyId, true, 0, false},
        {"a file in another project's tree", nobodyId, true, 7, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string folder = disk.file(std::to_string(++n));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
        if (c.treeProject != 0) {
            ASSERT_TRUE(setProject(folder, c.treeProject, true)) << std::strerror(errno);
        }
        std::string file = folder + "/areas.cfg";
        writeFile(file, original);
        ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
        ASSERT_TRUE(setProject(file, static_cast<unsigned>(project), false))
            << std::strerror(errno);
        ino_t before = inodeOf(file);
        RunResult run = runQuendra({"-s", file, "-o", file}, {.unprivileged = c.unprivileged});
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.err, progress(file)) << c.what;
        EXPECT_TRUE(sameBytes(readFile(file), tidied)) << c.what;
        EXPECT_EQ(inodeOf(file) == before, c.inPlace) << c.what;
        EXPECT_EQ(projectOf(file), project) << c.what;
        EXPECT_EQ(listDir(folder), std::vector<std::string>{"areas.cfg"}) << c.what;
    }
}

// Where no temporary file can be made but the file itself may be written:
// a read-only directory that holds the file's own writable mount (EROFS),
// a tmpfs whose inodes are all used (ENOSPC). A new file needs an inode
// there, and cannot be made.
TEST(NoTemporaryFile, TheFileIsWrittenInPlace) {
    if (std::string why = whyNoMounts(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    std::string original = growingConfiguration(50);
    std::string tidied = tidiedFrom(dir, original);
    std::string config = dir.file("config");
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    writeFile(config + "/areas.cfg", original);
    Mount readOnly(dir.file("read-only"), Bind{config, true});
    if (!readOnly.why().empty())
        GTEST_SKIP() << readOnly.why();
    Mount writable(readOnly.file("areas.cfg"), Bind{config + "/areas.cfg"});
    Mount full(dir.file("tmpfs"), Tmpfs{"size=1m,nr_inodes=2"});
    for (const Mount* mount : {&writable, &full}) {
        if (!mount->why().empty())
            GTEST_SKIP() << mount->why();
    }
    writeFile(full.file("areas.cfg"), original);
    struct Case {
        const char* what;
        std::string folder;
        int error;
    } cases[] = {{"a read-only directory", readOnly.path(), EROFS},
                 {"a tmpfs without a free inode", full.path(), ENOSPC}};
    for (const auto& c : cases) {
        ASSERT_EQ(creationError(c.folder), c.error) << c.what;
        std::string file = c.folder + "/areas.cfg";
        ino_t before = inodeOf(file);
        RunResult run = runQuendra({"-s", file, "-o", file});
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.err, progress(file)) << c.what;
        EXPECT_TRUE(sameBytes(readFile(file), tidied)) << c.what;
        EXPECT_EQ(inodeOf(file), before) << c.what;
        EXPECT_EQ(listDir(c.folder), std::vector<std::string>{"areas.cfg"}) << c.what;

        std::string created = c.folder + "/new.cfg";
        run = runQuendra({"-s", file, "-o", created});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, progress(file) + crlf({"Error opening " + created + ", aborting."}))
            << c.what;
        EXPECT_EQ(listDir(c.folder), std::vector<std::string>{"areas.cfg"}) << c.what;
    }
    EXPECT_TRUE(sameBytes(readFile(config + "/areas.cfg"), tidied));
}

// chattr +a: files may be made in the directory but never removed or
// renamed, so a temporary file would stay there for good.
TEST(AppendOnlyDirectory, KeepsTheOneFile) {
    if (std::string why = whyNoMounts(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    std::string original = growingConfiguration(50);
    std::string tidied = tidiedFrom(dir, original);
    Mount disk(dir.file("ext4"), Image{"ext4", 32});
    if (!disk.why().empty())
        GTEST_SKIP() << disk.why();
    std::string folder = disk.file("areas");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string file = folder + "/areas.cfg";
    writeFile(file, original);
    ASSERT_TRUE(setInodeFlags(folder, inodeFlags(folder) | FS_APPEND_FL)) << std::strerror(errno);
    ino_t before = inodeOf(file);
    for (int i = 1; i <= 3; ++i) {
        RunResult run = runQuendra({"-s", file, "-o", file});
        EXPECT_EQ(run.status, 0) << "run " << i;
        EXPECT_EQ(run.err, progress(file)) << "run " << i;
        EXPECT_TRUE(sameBytes(readFile(file), tidied)) << "run " << i;
        EXPECT_EQ(inodeOf(file), before) << "run " << i;
        EXPECT_EQ(listDir(folder), std::vector<std::string>{"areas.cfg"}) << "run " << i;
    }
}

// With descriptor 0, 1 or 2 closed at start, no file may take its number:
// a rewrite that fails, or that can only be done in place, must not put a
// message into the file. Each case runs with each of the three closed.
struct ClosedStreamCase {
    const char* what;
    std::string file;
    RunOptions options;
    bool rewritten;
    std::string message; // after the progress lines
};

void rewriteWithAStreamClosed(const std::string& original, const std::string& tidied,
                              std::vector<ClosedStreamCase> cases) {
    for (int fd : {0, 1, 2}) {
        for (auto& c : cases) {
            std::string at = std::string(c.what) + ", descriptor " + std::to_string(fd) + " closed";
            writeFile(c.file, original);
            c.options.closedDescriptors = {fd};
            RunResult run = runQuendra({"-s", c.file, "-o", c.file}, c.options);
            EXPECT_EQ(run.status, c.rewritten ? 0 : 1) << at;
            EXPECT_TRUE(sameBytes(readFile(c.file), c.rewritten ? tidied : original)) << at;
            EXPECT_EQ(run.err, fd == 2 ? "" : progress(c.file) + c.message) << at;
        }
    }
}

TEST(ClosedStandardStreams, NoMessageGoesIntoTheFile) {
    if (std::string why = whyNoMounts(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    std::string original = growingConfiguration(50);
    std::string tidied = tidiedFrom(dir, original);
    ASSERT_GT(tidied.size(), 1024u);
    Mount full(dir.file("tmpfs"), Tmpfs{"size=1m,nr_inodes=2"});
    if (!full.why().empty())
        GTEST_SKIP() << full.why();
    writeFile(full.file("areas.cfg"), original);
    ASSERT_EQ(creationError(full.path()), ENOSPC);
    std::string plain = dir.file("areas.cfg");
    rewriteWithAStreamClosed(original, tidied,
                             {{"a size limit",
                               plain,
                               {.fileSizeLimit = 1024},
                               false,
                               crlf({"Error writing " + plain + ": File too large"})},
                              {"no free inode", full.file("areas.cfg"), {}, true, ""}});
}

// Apart from the others, since the sanitizers' runtimes take descriptors
// of their own while the program runs: their presets leave this suite out.
TEST(DescriptorLimit, ClosedStandardStreamsLeaveTheFileAsItWas) {
    TempDir dir;
    std::string original = growingConfiguration(50);
    std::string tidied = tidiedFrom(dir, original);
    std::string plain = dir.file("areas.cfg");
    // Enough for the input, not for the output as well.
    rewriteWithAStreamClosed(original, tidied,
                             {{"too few descriptors",
                               plain,
                               {.openFileLimit = 4},
                               false,
                               crlf({"Error opening " + plain + ", aborting."})}});
}

// A large input needs no more descriptors than a small one: the fewest
// with which a small file is tidied into a new file do for a large one.
TEST(DescriptorLimit, LargeInputNeedsNoMoreDescriptorsThanASmallOne) {
    TempDir dir;
    std::string small = dir.file("small.cfg"), large = dir.file("large.cfg");
    std::string output = dir.file("out.cfg");
    writeFile(small, "EchoArea B mail/b\nEchoArea A mail/a\n");
    std::string text;
    for (int i = 0; text.size() <= (2 << 20); ++i)
        text += "EchoArea AREA." + std::to_string(i * 7919 % 100003) + " mail/" +
                std::to_string(i) + "\n";
    writeFile(large, text);
    auto tidy = [&](const std::string& input, int descriptors) {
        unlink(output.c_str());
        return runQuendra({"-s", input, "-o", output}, {.openFileLimit = descriptors});
    };
    int fewest = 3;
    while (fewest < 32 && tidy(small, fewest).status != 0)
        ++fewest;
    ASSERT_LT(fewest, 32);
    RunResult run = tidy(large, fewest);
    EXPECT_EQ(run.status, 0) << fewest << " descriptors";
    EXPECT_EQ(run.err, progress(large)) << fewest << " descriptors";
}

} // namespace
