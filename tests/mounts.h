// Real file systems for the tests that depend on one: an image made with
// mkfs and loop-mounted, a tmpfs with given options, a bind mount. Each
// mount is undone by its destructor, also when its test fails, and the
// image's loop device released. The test process makes its mounts in a
// mount namespace of its own, so that a test that dies leaves none behind.
// Mounting needs root; the why functions name what is missing, for the
// skip.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Why no mount can be made here, or empty when one can.
std::string whyNoMounts();

// Why no image of this type (ext2, ext4, btrfs, xfs) can be made and
// loop-mounted here, or empty when one can.
std::string whyNoImage(const std::string& type);

// An image of a type and size, made sparse; ext2 and ext4 are made without
// a root reserve (-m 0), so that root and other users see the same free
// space. XFS refuses images under 300 MB.
struct Image {
    std::string type;
    int megabytes;
    std::vector<std::string> mkfsOptions{};
};

struct Tmpfs {
    std::string options; // as mount -o takes them: "size=1m,nr_inodes=2"
};

struct Bind {
    std::string from; // a directory, or a file
    bool readOnly = false;
};

class Mount {
  public:
    // Mounts on the path given, made if missing (a file where a file is
    // bound). An image is kept beside it, as that path with ".img" added.
    Mount(const std::string& at, const Image& image);
    Mount(const std::string& at, const Tmpfs& tmpfs);
    Mount(const std::string& at, const Bind& bind);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Why the mount could not be made, or empty when it stands.
    const std::string& why() const { return why_; }

  private:
    void mountFlags(const char* type, const char* source, unsigned long flags, const char* options);
    std::string path_;
    std::string image_;
    std::string loop_;
    std::string why_;
    bool mounted_ = false;
};

// Fills the file system that holds dir, with a file named fill there, until
// fewer than bytes are free to user: f_bavail, or f_bfree for root, in units
// of f_frsize, as statvfs counts them. Returns why it could not, or empty.
std::string fillUntilFree(const std::string& dir, long long bytes, uid_t user);

// The bytes free to user on the file system that holds path, counted as
// fillUntilFree counts them, or -1.
long long freeBytes(const std::string& path, uid_t user);
