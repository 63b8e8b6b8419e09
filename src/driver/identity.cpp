// The identity is carried in the order the kernel allows: inode flags and
// project ID while the file is still ours and empty (some flags, such as
// no-copy-on-write, only take on an empty file), then owner and group,
// which clear the set-ID bits, then the attributes, then the mode. Each
// part is read back and compared: a file system or a security module that
// ignores a change shows up there, however the calls went.
#include "driver/identity.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The kernel's limits for one attribute value and for a list of names.
constexpr std::size_t attributeBytes = 65536;

// The flags a user may set on a file. Append-only and immutable files
// cannot be opened for writing, so never reach here; no-copy-on-write and
// the compression hints are set by users too, though the kernel's mask
// leaves them out.
constexpr unsigned carriedFlags =
    (FS_FL_USER_MODIFIABLE | FS_NOCOW_FL | FS_NOCOMP_FL) & ~(FS_APPEND_FL | FS_IMMUTABLE_FL);

// The names of a file's extended attributes, or none where the file
// system has none; false when they cannot be listed.
bool listAttributes(int fd, char* room, ssize_t& length) {
    length = ::flistxattr(fd, room, attributeBytes);
    if (length >= 0)
        return true;
    length = 0;
    return errno == ENOTSUP;
}

bool listed(const char* list, ssize_t length, const char* name) {
    for (const char* n = list; n < list + length; n += std::strlen(n) + 1)
        if (std::strcmp(n, name) == 0)
            return true;
    return false;
}

// Gives file to the attributes that file from has, and removes those it
// has beyond them (such as an ACL taken from the directory's default ACL).
// With change false it only compares. True when both hold the same set.
bool matchAttributes(int from, int to, char* room, bool change) {
    char* fromList = room;
    char* toList = room + attributeBytes;
    char* fromValue = room + 2 * attributeBytes;
    char* toValue = room + 3 * attributeBytes;
    ssize_t fromLength = 0, toLength = 0;
    if (!listAttributes(from, fromList, fromLength) || !listAttributes(to, toList, toLength))
        return false;
    bool same = true;
    for (const char* name = fromList; name < fromList + fromLength; name += std::strlen(name) + 1) {
        ssize_t size = ::fgetxattr(from, name, fromValue, attributeBytes);
        if (size < 0) {
            same = same && errno == ENODATA; // gone since it was listed
            continue;
        }
        ssize_t have = ::fgetxattr(to, name, toValue, attributeBytes);
        if (have == size && std::memcmp(fromValue, toValue, static_cast<std::size_t>(size)) == 0)
            continue;
        if (!change || ::fsetxattr(to, name, fromValue, static_cast<std::size_t>(size), 0) != 0)
            same = false;
    }
    for (const char* name = toList; name < toList + toLength; name += std::strlen(name) + 1) {
        if (listed(fromList, fromLength, name))
            continue;
        if (!change || ::fremovexattr(to, name) != 0)
            same = false;
    }
    return same;
}

// The flags of a file; false where its file system keeps none. The kernel
// reads and writes an int, whatever the ioctl's number says.
bool inodeFlags(int fd, int& flags) {
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
}

bool carryFlags(int from, int to) {
    int old = 0, now = 0;
    if (!inodeFlags(from, old))
        return true; // nothing to carry
    if (!inodeFlags(to, now))
        return false;
    int wanted = static_cast<int>((static_cast<unsigned>(now) & ~carriedFlags) |
                                  (static_cast<unsigned>(old) & carriedFlags));
    if (wanted != now)
        ::ioctl(to, FS_IOC_SETFLAGS, &wanted);
    return inodeFlags(to, now) &&
           ((static_cast<unsigned>(now) ^ static_cast<unsigned>(old)) & carriedFlags) == 0;
}

bool carryProject(int from, int to) {
    struct fsxattr old {
    }, now{};
    if (::ioctl(from, FS_IOC_FSGETXATTR, &old) != 0)
        return true;
    if (::ioctl(to, FS_IOC_FSGETXATTR, &now) != 0)
        return false;
    if (now.fsx_projid != old.fsx_projid) {
        now.fsx_projid = old.fsx_projid;
        ::ioctl(to, FS_IOC_FSSETXATTR, &now);
    }
    return ::ioctl(to, FS_IOC_FSGETXATTR, &now) == 0 && now.fsx_projid == old.fsx_projid;
}

} // namespace

void reserveIdentityRoom(IdentityRoom& room) {
    if (!room.bytes)
        room.bytes = std::make_unique<char[]>(4 * attributeBytes);
}

bool carryIdentity(int from, const struct stat& old, int to, IdentityRoom& room) {
    if (!carryFlags(from, to) || !carryProject(from, to))
        return false;
    // Not the owner, the group alone may still be ours to give. Either way
    // the outcome is judged below, by what the file has.
    [[maybe_unused]] bool given = ::fchown(to, old.st_uid, old.st_gid) == 0 ||
                                  ::fchown(to, static_cast<uid_t>(-1), old.st_gid) == 0;
    bool attributes = matchAttributes(from, to, room.bytes.get(), true);
    ::fchmod(to, old.st_mode & 07777);
    struct stat now;
    return attributes && ::fstat(to, &now) == 0 && now.st_uid == old.st_uid &&
           now.st_gid == old.st_gid && (now.st_mode & 07777) == (old.st_mode & 07777) &&
           matchAttributes(from, to, room.bytes.get(), false);
}

bool keepsEveryName(int directory) {
    // statx tells without the read permission that FS_IOC_GETFLAGS needs.
    struct statx st {};
    constexpr std::uint64_t kept = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return ::statx(directory, "", AT_EMPTY_PATH, 0, &st) == 0 &&
           (st.stx_attributes_mask & st.stx_attributes & kept) != 0;
}
