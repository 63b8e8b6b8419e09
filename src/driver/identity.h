// The identity of a file: what a new file must have to be the old one to
// everyone who uses it. Owner, group, permission bits, extended attributes
// (ACLs and security labels among them), inode flags and project ID.
#pragma once

#include <memory>
#include <sys/stat.h>

// Room to compare the extended attributes of two files, made before any
// file is opened so that carrying an identity allocates nothing.
struct IdentityRoom {
    std::unique_ptr<char[]> bytes;
};
void reserveIdentityRoom(IdentityRoom& room);

// Gives to, an empty file of ours, the identity of from, whose fstat is
// old. Judged by what to has afterwards, not by what the calls returned:
// true only when it is the same in every part.
bool carryIdentity(int from, const struct stat& old, int to, IdentityRoom& room);

// True when the directory (any descriptor of it, O_PATH too) is marked
// append-only or immutable: a name made there could not be taken away
// again.
bool keepsEveryName(int directory);
