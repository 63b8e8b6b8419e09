// The -o name resolved as the kernel would resolve it, but one component at
// a time from directory descriptors, so that the file written is the one
// that was looked at: no name is looked up twice.
#pragma once

#include <string>

struct ResolvedName {
    int directory = -1;        // O_PATH descriptor of the directory holding name
    std::string name;          // the final component: not a symbolic link; may not exist
    std::string directoryPath; // that directory as a path, for messages
    // name is a link on procfs (such as /proc/self/fd/1), which only the
    // kernel can follow: opening it opens what it leads to.
    bool kernelLink = false;
};

enum class Resolution { ok, refused, failed };

// Follows the links of path, at most 40 over the whole name, each one
// under the kernel's protected_symlinks rule: a link in a sticky,
// world-writable directory is followed only when its owner is the user or
// the directory's owner. refused for a link against that rule or past 40;
// failed, with errno set, where a component cannot be looked up.
Resolution resolveName(const char* path, ResolvedName& resolved);

void releaseName(ResolvedName& resolved);

// True when the directory is sticky and world-writable, as the system's
// temporary directory is: anyone may put a name there.
bool sharedDirectory(int directory);

// True when the directory is shared and owner is neither the user nor the
// directory's owner: something another user may have planted there.
bool plantedInShared(int directory, unsigned owner);
