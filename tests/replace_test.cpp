// Rewriting a file in place is all or nothing: whatever fails, the old file
// stays whole and no temporary file is left behind. The file keeps its
// owner, group, mode and extended attributes; where a replacement could
// not keep them, the file is written in place, which shows as an unchanged
// inode.
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

// The tests run the program as a child process on files in a temporary directory, then compare its
// exit status, its messages, the bytes on disk, the mode and the directory listing with what is
// expected. The fixture first tidies the same configuration to standard output, and those bytes
// are what a rewritten file must hold. The inode tells the two ways of writing apart: a new one
// means that another file was renamed over the old, the same one that the old file was written in
// place. The listing would show a temporary file left behind. Tests that need other users or
// enforced permissions skip themselves where the machine cannot give them.
mode_t modeOf(const std::string& path) {
    struct stat st;
    // The mask drops the file type but keeps the set-ID and sticky bits beside the nine permission
    // bits. A failed stat gives 0, which matches none of the modes expected here.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The structure is zeroed first, so a failed stat gives inode 0 and not stray bytes.
struct stat statOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test. The
// signal test uses it to tell when a replacement is under way.
bool isTemporary(const std::string& name) {
    return name.rfind(".quendra-", 0) == 0;
}

// The paths are built from dir, so dir must stay declared before them: members are initialised in
// order of declaration. locked stands further down but is still set before SetUp runs.
class Replace : public ::testing::Test {
  protected:
    TempDir dir;
    std::string file = dir.file("areas.cfg");
    // The size limit tests rely on the tidied form of this being longer than 65536 bytes; a
    // shorter one would be written without an error.
    std::string original = bigConfiguration();
    std::string tidied;
    void SetUp() override {
        writeFile(file, original);
        // Without -o the result goes to standard output, so the input stays as it was. Comparing
        // with these bytes tests how a file is written, not how it is laid out.
        tidied = runQuendra({"-s", file}).out;
    }
    // This runs before the members are destroyed, and also after a failed assertion. In tests that
    // never make the directory the chmod fails, and the failure is ignored.
    void TearDown() override { chmod(locked.c_str(), 0777); } // so that it can be removed

    // A file anyone may write, in a directory nobody may write.
    std::string locked = dir.file("locked");
    // The directory loses its write permission last, because the file has to be created in it
    // first. The modes are set with chmod since the umask cuts those given at creation. The check
    // is an EXPECT because a fatal assertion cannot be used in a function that returns a value.
    std::string lockedFile(const std::string& content) {
        EXPECT_EQ(mkdir(locked.c_str(), 0777), 0);
        std::string inner = locked + "/areas.cfg";
        writeFile(inner, content);
        chmod(inner.c_str(), 0666);
        chmod(locked.c_str(), 0555);
        return inner;
    }
};

TEST_F(Replace, SizeLimitDuringAReplacementKeepsTheOldFile) {
    RunResult run = runQuendra({"-s", file, "-o", file}, {.fileSizeLimit = 65536});
    EXPECT_EQ(run.status, 1);
    // Writing past the file size limit raises SIGXFSZ, which by default kills the process. Signal
    // 0 together with status 1 shows that the run lived on to report the error and clean up.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, progress(file) + crlf({"Error writing " + file + ": File too large"}));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large contents.
    EXPECT_TRUE(readFile(file) == original);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"});
}

TEST_F(Replace, SizeLimitOnANewFileLeavesNothing) {
    std::string output = dir.file("new.cfg");
    RunResult run = runQuendra({"-s", file, "-o", output}, {.fileSizeLimit = 65536});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, progress(file) + crlf({"Error writing " + output + ": File too large"}));
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"});
}

TEST_F(Replace, KeepsPermissionBitsAndOwner) {
    chmod(file.c_str(), 0640);
    bool root = geteuid() == 0;
    if (root) {
        // The file is given away first, because a replacement made by root would belong to root
        // unless the owner and group were put back. Without root only the mode is tested.
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    }
    RunResult run = runQuendra({"-s", file, "-o", file});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(modeOf(file), 0640u);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(readFile(file).rfind("; generated areas\r\nEchoArea  AREA.0 ", 0), 0u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"});
}

TEST_F(Replace, SymbolicLinkStaysALink) {
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    std::string target = dir.file("real/areas.cfg");
    writeFile(target, "EchoArea B b\nEchoArea A a\n");
    std::string link = dir.file("link.cfg");
    ASSERT_EQ(symlink("real/areas.cfg", link.c_str()), 0);
    RunResult run = runQuendra({"-s", link, "-o", link});
    EXPECT_EQ(run.status, 0);
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and never report one. A rename
    // onto the link's own name would leave a regular file here.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(target), crlf({"EchoArea  A a ", "EchoArea  B b "}));
    EXPECT_EQ(listDir(dir.file("real")), std::vector<std::string>{"areas.cfg"});
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"areas.cfg", "link.cfg", "real"}));
}

TEST_F(Replace, ReadOnlyFileIsNotReplaced) {
    if (std::string why = whyNoPermissions(); !why.empty())
        GTEST_SKIP() << why;
    // Renaming over a file needs write permission on its directory, not on the file, so mode 0444
    // alone would not stop a replacement. The run has to refuse by itself.
    chmod(file.c_str(), 0444);
    RunResult run = runQuendra({"-s", file, "-o", file}, {.unprivileged = true});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, progress(file) + crlf({"Error opening " + file + ", aborting."}));
    EXPECT_TRUE(readFile(file) == original);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"});
}

TEST_F(Replace, FileInAReadOnlyDirectoryIsWrittenInPlace) {
    if (std::string why = whyNoPermissions(); !why.empty())
        GTEST_SKIP() << why;
    // In a directory of mode 0555 no temporary file can be made, so success here can come only
    // from writing to the existing file.
    std::string inner = lockedFile("EchoArea B b\nEchoArea A a\n");
    RunResult run = runQuendra({"-s", inner, "-o", inner}, {.unprivileged = true});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, progress(inner));
    EXPECT_EQ(readFile(inner), crlf({"EchoArea  A a ", "EchoArea  B b "}));
}

TEST_F(Replace, DevicesAreWrittenDirectly) {
    // A rename over this name, which root could do, would put a regular file in the place of the
    // device.
    RunResult run = runQuendra({"-s", file, "-o", "/dev/null"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, progress(file));
}

TEST_F(Replace, EveryTerminatingSignalRemovesTheTemporaryFile) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGRTMIN + 3}) {
        // Columns this wide make the write last long enough to be interrupted.
        int pid = startQuendra({"-s", file, "-o", file, "-p", "2000000000"});
        ASSERT_GT(pid, 0) << "fork failed"; // kill(-1) would reach every process
        bool seen = false;
        // Polls up to 5000 times with a pause of one millisecond, so it waits about five seconds
        // or a little more before giving up.
        for (int i = 0; i < 5000 && !seen; ++i) {
            for (const auto& name : listDir(dir.path()))
                seen = seen || isTemporary(name);
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The signal is sent and the child waited for even when no temporary file was seen;
        // asserting first would leave the child writing into a directory that is about to be
        // removed.
        kill(pid, signal);
        int status = waitQuendra(pid);
        ASSERT_TRUE(seen) << "the temporary file never appeared";
        // The child must die of the signal itself. Cleaning up and then exiting with a status
        // would hide the cause from its parent.
        ASSERT_TRUE(WIFSIGNALED(status)) << strsignal(signal);
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_TRUE(readFile(file) == original);
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"}) << strsignal(signal);
    }
}

TEST_F(Replace, SizeLimitDuringAnInPlaceWriteKeepsTheFile) {
    if (std::string why = whyNoPermissions(); !why.empty())
        GTEST_SKIP() << why;
    // A directory that may not be written: the file is written in place, and
    // its new length is checked against the limit before a byte is written.
    std::string inner = lockedFile(original);
    RunResult run =
        runQuendra({"-s", inner, "-o", inner}, {.unprivileged = true, .fileSizeLimit = 65536});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, progress(inner) + crlf({"Error writing " + inner + ": File too large"}));
    EXPECT_TRUE(readFile(inner) == original);
    EXPECT_EQ(listDir(locked), std::vector<std::string>{"areas.cfg"});
}

// Who rewrites a file of which owner, group and mode, in which directory:
// the file keeps all of them, replaced where that keeps them and written in
// place where a replacement could not.
TEST_F(Replace, KeepsOwnerGroupAndModeOrWritesInPlace) {
    if (std::string why = whyNoOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    const uid_t root = 0;
    // An unprivileged process cannot give a file to another user, and can give its own file only
    // to a group it belongs to. So nobody can replace its own file of group spareGroup only while
    // it is in that group; in the other unprivileged rows the file has to be written in place.
    // Root can restore everything and replaces the file.
    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool unprivileged; // the child runs as nobody, with these groups
        std::vector<gid_t> groups;
        mode_t directoryMode;
        // Whether the inode must stay the same.
        bool inPlace;
    } cases[] = {
        {"a group member who is not the owner",
         root,
         spareGroup,
         0660,
         true,
         {spareGroup},
         0777,
         true},
        {"an owner outside the file's group", nobodyId, spareGroup, 0640, true, {}, 0777, true},
        {"an owner in the file's group",
         nobodyId,
         spareGroup,
         0640,
         true,
         {spareGroup},
         0777,
         false},
        {"another user's writable file in a sticky directory",
         root,
         root,
         0666,
         true,
         {},
         01777,
         true},
        {"root, with set-ID and sticky bits", nobodyId, spareGroup, 07640, false, {}, 0755, false},
    };
    for (const auto& c : cases) {
        std::string folder = dir.file("case");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::string shared = folder + "/areas.cfg";
        writeFile(shared, original);
        ASSERT_EQ(chown(shared.c_str(), c.uid, c.gid), 0);
        // The mode is set after the owner because chown can clear the set-ID bits, which the last
        // row needs.
        ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
        // chmod is not subject to the umask, so 0777 and 01777 arrive whole.
        ASSERT_EQ(chmod(folder.c_str(), c.directoryMode), 0);
        ino_t before = statOf(shared).st_ino;
        RunResult run = runQuendra({"-s", shared, "-o", shared},
                                   {.unprivileged = c.unprivileged, .groups = c.groups});
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.err, progress(shared)) << c.what;
        struct stat after = statOf(shared);
        EXPECT_EQ(after.st_uid, c.uid) << c.what;
        EXPECT_EQ(after.st_gid, c.gid) << c.what;
        EXPECT_EQ(after.st_mode & 07777, c.mode) << c.what;
        // A temporary file exists beside the old one, so the two cannot share an inode number; a
        // replacement therefore always shows as a change.
        EXPECT_EQ(after.st_ino == before, c.inPlace) << c.what;
        EXPECT_TRUE(readFile(shared) == tidied) << c.what;
        EXPECT_EQ(listDir(folder), std::vector<std::string>{"areas.cfg"}) << c.what;
        // The next row makes a directory of the same name, which would fail if this one were still
        // there.
        std::filesystem::remove_all(folder);
    }
}

// A system call refused as some file systems and security modules refuse
// it: the file is written in place, and keeps its mode.
TEST_F(Replace, RefusedModeChangeOrRenameWritesInPlace) {
    for (const char* fault : {"fchmod", "rename"}) {
        // The pass before left tidied bytes here. Without this reset the second fault would be
        // tested on a file that already looks right.
        writeFile(file, original);
        chmod(file.c_str(), 0640);
        ino_t before = statOf(file).st_ino;
        RunResult run = runQuendra({"-s", file, "-o", file}, {.fault = fault});
        EXPECT_EQ(run.status, 0) << fault;
        EXPECT_EQ(run.err, progress(file)) << fault;
        EXPECT_EQ(statOf(file).st_ino, before) << fault;
        EXPECT_EQ(modeOf(file), 0640u) << fault;
        EXPECT_TRUE(readFile(file) == tidied) << fault;
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"}) << fault;
    }
    // A new file, made in place when it cannot be renamed into place.
    std::string created = dir.file("new.cfg");
    RunResult run = runQuendra({"-s", file, "-o", created}, {.umask = 022, .fault = "rename"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(readFile(created) == tidied);
    // A new file gets 0664 less the umask: with 022 that is 0644, also when it is made in place.
    EXPECT_EQ(modeOf(created), 0644u);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"areas.cfg", "new.cfg"}));
}

constexpr std::uint32_t anyone = 0xffffffff;
// The entries are tag, permissions and id, in the tag order the kernel demands; only the 0x02
// entry names a user, and the others carry the undefined id. With a mask (0x10) present, the group
// bits of the file mode show the mask and not the group entry: owner 6, mask 6 and other 4 read as
// 0664, although the group itself has 4.
const std::string accessAcl = aclBytes({{0x01, 6, anyone},
                                        {0x02, 6, spareGroup},
                                        {0x04, 4, anyone},
                                        {0x10, 6, anyone},
                                        {0x20, 4, anyone}});
// A file created in a directory with this default ACL takes its own access ACL from it.
const std::string defaultAcl = aclBytes({{0x01, 7, anyone},
                                         {0x02, 7, spareGroup},
                                         {0x04, 5, anyone},
                                         {0x10, 7, anyone},
                                         {0x20, 5, anyone}});

// How attribute() shows a failure.
std::string errorText(int error) {
    return "(" + std::string(std::strerror(error)) + ")";
}

// Value and failure come back in one string, so that a single comparison can check either. An
// attribute that is absent reads as the text of ENODATA, which differs from one that is present
// but empty. A value over 4096 bytes would show as an error too.
std::string attribute(const std::string& path, const char* name) {
    char value[4096];
    ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? errorText(errno) : std::string(value, static_cast<std::size_t>(n));
}

bool setAttribute(const std::string& path, const char* name, const std::string& value) {
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

TEST_F(Replace, KeepsExtendedAttributes) {
    if (!setAttribute(file, "user.quendra", "kept") ||
        !setAttribute(file, "system.posix_acl_access", accessAcl))
        GTEST_SKIP() << "the file system of " << dir.path()
                     << " keeps no user attributes or ACLs: " << std::strerror(errno);
    std::string acl = attribute(file, "system.posix_acl_access");
    // Read after the ACL is set, since setting it changes the mode bits.
    mode_t mode = modeOf(file);
    // A default ACL on the directory gives the temporary file an ACL that
    // the old file does not have: it must not stay.
    std::string other = dir.file("plain.cfg");
    // This file must exist before the directory gets its default ACL, or it would inherit one and
    // the check for its absence would fail.
    writeFile(other, original);
    chmod(other.c_str(), 0644);
    if (!setAttribute(dir.path(), "system.posix_acl_default", defaultAcl))
        GTEST_SKIP() << "no default ACL can be set on " << dir.path();
    for (const std::string& name : {file, other}) {
        ino_t before = statOf(name).st_ino;
        RunResult run = runQuendra({"-s", name, "-o", name});
        EXPECT_EQ(run.status, 0) << name;
        // Writing in place would keep the attributes without any copying, so only a new inode
        // proves that they were carried over.
        EXPECT_NE(statOf(name).st_ino, before) << name << " is replaced";
        EXPECT_TRUE(readFile(name) == tidied) << name;
    }
    EXPECT_EQ(attribute(file, "user.quendra"), "kept");
    EXPECT_EQ(attribute(file, "system.posix_acl_access"), acl);
    EXPECT_EQ(modeOf(file), mode);
    EXPECT_EQ(attribute(other, "system.posix_acl_access"), errorText(ENODATA));
    EXPECT_EQ(modeOf(other), 0644u);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"areas.cfg", "plain.cfg"}));
}

// Links are followed to the file they name, which is then replaced whole:
// also a target that does not exist yet, which a failure leaves absent.
TEST_F(Replace, DanglingLinkGetsItsTargetAllOrNothing) {
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    std::string link = dir.file("link.cfg");
    std::string target = dir.file("real/new.cfg");
    ASSERT_EQ(symlink("real/new.cfg", link.c_str()), 0);

    RunResult run = runQuendra({"-s", file, "-o", link}, {.fileSizeLimit = 65536});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, progress(file) + crlf({"Error writing " + link + ": File too large"}));
    // An empty directory rules out both a partial target and a leftover temporary file.
    EXPECT_TRUE(listDir(dir.file("real")).empty());

    run = runQuendra({"-s", file, "-o", link});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(readFile(target) == tidied);
    EXPECT_EQ(listDir(dir.file("real")), std::vector<std::string>{"new.cfg"});
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Replace, LinksAreFollowedFromTheirOwnDirectoryUpTo40) {
    // link.cfg -> hop/1, then hop/i -> i+1 up to 39, and hop/39 -> ../areas.cfg.
    ASSERT_EQ(mkdir(dir.file("hop").c_str(), 0755), 0);
    ASSERT_EQ(symlink("hop/1", dir.file("link.cfg").c_str()), 0);
    // Each link holds only the next number, so hop/1 names "2", which is hop/2 when read from the
    // link's own directory. The count is link.cfg, these 38 and hop/39, which makes 40.
    for (int i = 1; i < 39; ++i)
        ASSERT_EQ(
            symlink(std::to_string(i + 1).c_str(), dir.file("hop/" + std::to_string(i)).c_str()),
            0);
    ASSERT_EQ(symlink("../areas.cfg", dir.file("hop/39").c_str()), 0);
    std::string forty = dir.file("link.cfg");
    RunResult run = runQuendra({"-s", file, "-o", forty});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(readFile(file) == tidied);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"areas.cfg", "hop", "link.cfg"}));

    std::string more = dir.file("more.cfg");
    // One more link in front makes 41, which must be refused.
    ASSERT_EQ(symlink("link.cfg", more.c_str()), 0);
    // The run before tidied the file, so it is reset for the last check to show that nothing was
    // written.
    writeFile(file, original);
    run = runQuendra({"-s", file, "-o", more});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, progress(file) + crlf({"Error opening " + more + ", aborting."}));
    EXPECT_TRUE(readFile(file) == original);
}

// In a sticky, world-writable directory a link is followed only by its
// owner, or where the directory's owner owns it.
TEST_F(Replace, LinkPlantedInASharedDirectoryIsNotFollowed) {
    if (std::string why = whyNoOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    chmod(shared.c_str(), 01777);
    // Anyone may write the target, so a refusal below must come from the link and not from the
    // file's permissions.
    chmod(file.c_str(), 0666);
    struct Case {
        uid_t linkOwner;
        // The child runs as nobody and the directory belongs to root. A link owned by spareGroup's
        // number belongs to neither and is refused; nobody's own link and root's are followed.
        bool followed;
    } cases[] = {{spareGroup, false}, {nobodyId, true}, {0, true}};
    for (const auto& c : cases) {
        writeFile(file, original);
        std::string link = shared + "/link.cfg";
        ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
        // lchown changes the link itself; chown would follow it and give away the target.
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        RunResult run = runQuendra({"-s", file, "-o", link}, {.unprivileged = true});
        if (c.followed) {
            EXPECT_EQ(run.status, 0) << c.linkOwner;
            EXPECT_TRUE(readFile(file) == tidied) << c.linkOwner;
        } else {
            EXPECT_EQ(run.status, 1) << c.linkOwner;
            EXPECT_EQ(run.err, progress(file) + crlf({"Error opening " + link + ", aborting."}));
            EXPECT_TRUE(readFile(file) == original);
        }
        // The next case creates a link of the same name.
        unlink(link.c_str());
    }
}

TEST_F(Replace, WorksBelowADirectoryThatMayNotBeSearched) {
    if (std::string why = whyNoOtherUsers(); !why.empty())
        GTEST_SKIP() << why;
    // The child starts inside closed/open, which it could not reach itself.
    std::string closed = dir.file("closed");
    std::string open = closed + "/open";
    // Mode 0700 keeps the child from passing through this directory, so an absolute path to the
    // file would fail for it. Only names relative to its working directory can work.
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    chmod(open.c_str(), 0777);
    writeFile(open + "/areas.cfg", original);
    chmod((open + "/areas.cfg").c_str(), 0666);
    // The child owns the file, so a replacement it makes can keep the same owner.
    ASSERT_EQ(chown((open + "/areas.cfg").c_str(), nobodyId, nobodyId), 0);
    RunResult run =
        runQuendra({"-s", "areas.cfg", "-o", "areas.cfg"}, {.cwd = open, .unprivileged = true});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, progress("areas.cfg"));
    EXPECT_TRUE(readFile(open + "/areas.cfg") == tidied);
    EXPECT_EQ(listDir(open), std::vector<std::string>{"areas.cfg"});
}

} // namespace
