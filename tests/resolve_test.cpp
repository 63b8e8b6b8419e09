// The -o name's resolution, case by case: each row a name in a small tree
// and the directory, final name and path it must resolve to, as the
// kernel's own lookup would.
#include "driver/resolve.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return {st.st_dev, st.st_ino};
}

Identity identityOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return {st.st_dev, st.st_ino};
}

class Resolve : public ::testing::Test {
  protected:
    TempDir dir;
    std::string root = dir.path();
    void SetUp() override {
        // root/a/b/f.cfg, root/c, and links between them.
        mkdir((root + "/a").c_str(), 0755);
        mkdir((root + "/a/b").c_str(), 0755);
        mkdir((root + "/c").c_str(), 0755);
        writeFile(root + "/a/b/f.cfg", "; f\n");
        symlink("b", (root + "/a/tob").c_str());
        symlink("../a/b/f.cfg", (root + "/c/tof").c_str());
        symlink((root + "/a").c_str(), (root + "/c/toa").c_str());
        symlink("missing/x", (root + "/c/dangling").c_str());
        symlink("new.cfg", (root + "/c/tonew").c_str());
        symlink("loop2", (root + "/c/loop1").c_str());
        symlink("loop1", (root + "/c/loop2").c_str());
    }
};

TEST_F(Resolve, FollowsEveryComponentAsTheKernelWould) {
    struct Case {
        std::string name;   // below root
        std::string parent; // the directory that must hold the final name, below root
        std::string final;  // the final name
        std::string path;   // the directory as a path, below root
    } cases[] = {
        {"/a/b/f.cfg", "/a/b", "f.cfg", "/a/b"},
        {"/a/./b//f.cfg", "/a/b", "f.cfg", "/a/b"},
        {"/a/b/../b/f.cfg", "/a/b", "f.cfg", "/a/b/../b"},
        {"/a/tob/f.cfg", "/a/b", "f.cfg", "/a/b"},
        {"/c/tof", "/a/b", "f.cfg", "/c/../a/b"},
        // An absolute link met midway starts again from the root.
        {"/c/toa/tob/f.cfg", "/a/b", "f.cfg", "/a/b"},
        // ".." after a link to a directory goes up from where the link led.
        {"/c/toa/../c/tof", "/a/b", "f.cfg", "/a/../c/../a/b"},
        {"/c/tonew", "/c", "new.cfg", "/c"},
        {"/a/b/", "/a/b", ".", "/a/b"},
        {"/a/b/.", "/a/b", ".", "/a/b"},
    };
    for (const auto& c : cases) {
        ResolvedName resolved;
        ASSERT_EQ(resolveName((root + c.name).c_str(), resolved), Resolution::ok) << c.name;
        EXPECT_TRUE(identityOf(resolved.directory) == identityOf(root + c.parent)) << c.name;
        EXPECT_EQ(resolved.name, c.final) << c.name;
        EXPECT_EQ(resolved.directoryPath, root + c.path) << c.name;
        EXPECT_FALSE(resolved.kernelLink) << c.name;
        releaseName(resolved);
    }
}

TEST_F(Resolve, RelativeNamesStartFromTheWorkingDirectory) {
    char* started = get_current_dir_name();
    std::string cwd = started;
    free(started);
    ASSERT_EQ(chdir((root + "/c").c_str()), 0);
    ResolvedName here, link;
    Resolution plain = resolveName("x.cfg", here);
    Resolution viaLink = resolveName("tof", link);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ASSERT_EQ(plain, Resolution::ok);
    EXPECT_TRUE(identityOf(here.directory) == identityOf(root + "/c"));
    EXPECT_EQ(here.name, "x.cfg");
    EXPECT_EQ(here.directoryPath, "");
    ASSERT_EQ(viaLink, Resolution::ok);
    EXPECT_TRUE(identityOf(link.directory) == identityOf(root + "/a/b"));
    EXPECT_EQ(link.directoryPath, "../a/b");
    releaseName(here);
    releaseName(link);
}

TEST_F(Resolve, FailuresAndRefusals) {
    writeFile(root + "/plain", "");
    struct Case {
        std::string name;
        Resolution result;
        int error; // errno for a failure
    } cases[] = {
        {"", Resolution::failed, ENOENT},
        {root + "/c/dangling", Resolution::failed, ENOENT},
        {root + "/none/x.cfg", Resolution::failed, ENOENT},
        {root + "/plain/x.cfg", Resolution::failed, ENOTDIR},
        {root + "/c/loop1", Resolution::refused, 0},
        {root + "/c/loop1/x", Resolution::refused, 0},
    };
    for (const auto& c : cases) {
        ResolvedName resolved;
        errno = 0;
        EXPECT_EQ(resolveName(c.name.c_str(), resolved), c.result) << c.name;
        if (c.result == Resolution::failed) {
            EXPECT_EQ(errno, c.error) << c.name;
        }
        releaseName(resolved);
    }
}

// The kernel's limit of 40 links holds over the whole name, in whatever
// components they are met.
TEST_F(Resolve, FortyLinksOverTheWholeName) {
    // d0 -> ., so that each "d0/" costs a link.
    symlink(".", (root + "/d0").c_str());
    std::string forty = root, fortyOne = root;
    for (int i = 0; i < 40; ++i)
        forty += "/d0";
    fortyOne = forty + "/d0";
    forty += "/x";
    fortyOne += "/x";
    ResolvedName resolved;
    EXPECT_EQ(resolveName(forty.c_str(), resolved), Resolution::ok);
    EXPECT_EQ(resolved.name, "x");
    EXPECT_EQ(resolveName(fortyOne.c_str(), resolved), Resolution::refused);
    releaseName(resolved);
    // The kernel agrees.
    int made = open(forty.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(made, 0);
    close(made);
    errno = 0;
    EXPECT_LT(open(fortyOne.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
    EXPECT_EQ(errno, ELOOP);
}

// Links under /proc lead where their text could not: the kernel follows
// them, and the final one is left for it to open.
TEST_F(Resolve, ProcfsLinksAreTheKernels) {
    int fd = open((root + "/a/b/f.cfg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unlink((root + "/a/b/f.cfg").c_str()); // reachable through its descriptor alone
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    ResolvedName resolved;
    ASSERT_EQ(resolveName(name.c_str(), resolved), Resolution::ok);
    EXPECT_TRUE(resolved.kernelLink);
    EXPECT_EQ(resolved.name, std::to_string(fd));
    int again = openat(resolved.directory, resolved.name.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(again >= 0 && identityOf(again) == identityOf(fd));
    close(again);
    releaseName(resolved);

    ASSERT_EQ(resolveName("/proc/self/cwd/x.cfg", resolved), Resolution::ok);
    EXPECT_FALSE(resolved.kernelLink);
    EXPECT_TRUE(identityOf(resolved.directory) == identityOf(std::string(".")));
    releaseName(resolved);
    close(fd);
}

} // namespace
