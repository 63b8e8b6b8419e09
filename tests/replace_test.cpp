// Rewriting a file in place is all or nothing: whatever fails, the old file
// stays whole and no temporary file is left behind.
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A configuration of about 230 KB, far more than the size limits below.
std::string bigConfiguration() {
    std::string text = "; generated areas\n";
    for (int i = 0; i < 5000; ++i)
        text += "EchoArea AREA." + std::to_string(4999 - i) + " mail/echo/" + std::to_string(i) +
                " -$ -p2:280/4711\n";
    return text;
}

std::string progress(const std::string& name) {
    return bannerBytes() + crlf({"Loading and sorting " + name, name + " loaded ok"});
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Replace : public ::testing::Test {
  protected:
    TempDir dir;
    std::string file = dir.file("areas.cfg");
    std::string original = bigConfiguration();
    void SetUp() override { writeFile(file, original); }
};

TEST_F(Replace, SizeLimitDuringInPlaceRewriteKeepsTheOldFile) {
    RunResult run = runQuendra({"-s", file, "-o", file}, {.fileSizeLimit = 65536});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.err, progress(file) + crlf({"Error writing " + file + ": File too large"}));
    EXPECT_EQ(readFile(file), original);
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
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(target), crlf({"EchoArea  A a ", "EchoArea  B b "}));
    EXPECT_EQ(listDir(dir.file("real")), std::vector<std::string>{"areas.cfg"});
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"areas.cfg", "link.cfg", "real"}));
}

TEST_F(Replace, ReadOnlyFileIsNotReplaced) {
    if (!permissionsApply())
        GTEST_SKIP() << "permission bits are not enforced for this user";
    chmod(file.c_str(), 0444);
    RunResult run = runQuendra({"-s", file, "-o", file}, {.unprivileged = true});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, progress(file) + crlf({"Error opening " + file + ", aborting."}));
    EXPECT_EQ(readFile(file), original);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"});
}

TEST_F(Replace, FileInAReadOnlyDirectoryIsWrittenDirectly) {
    if (!permissionsApply())
        GTEST_SKIP() << "permission bits are not enforced for this user";
    std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0777), 0);
    std::string inner = locked + "/areas.cfg";
    writeFile(inner, "EchoArea B b\nEchoArea A a\n");
    chmod(inner.c_str(), 0666);
    chmod(locked.c_str(), 0555);
    RunResult run = runQuendra({"-s", inner, "-o", inner}, {.unprivileged = true});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, progress(inner));
    EXPECT_EQ(readFile(inner), crlf({"EchoArea  A a ", "EchoArea  B b "}));
    chmod(locked.c_str(), 0777);
}

TEST_F(Replace, DevicesAreWrittenDirectly) {
    RunResult run = runQuendra({"-s", file, "-o", "/dev/null"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, progress(file));
}

TEST_F(Replace, SignalRemovesTheTemporaryFile) {
    // Columns this wide make the write last long enough to be interrupted.
    int pid = startQuendra({"-s", file, "-o", file, "-p", "2000000000"});
    bool seen = false;
    for (int i = 0; i < 5000 && !seen; ++i) {
        for (const auto& name : listDir(dir.path()))
            seen = seen || name.rfind(".quendra-", 0) == 0;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGTERM);
    int status = waitQuendra(pid);
    ASSERT_TRUE(seen) << "the temporary file never appeared";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(readFile(file), original);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"areas.cfg"});
}

} // namespace
