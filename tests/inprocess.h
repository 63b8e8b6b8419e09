// In-process runs of the reader and the writer on bytes in memory, for the
// unit tests and the fuzzer alike.
#pragma once

#include "config/area.h"
#include "order/load.h"

#include <cstddef>
#include <string>
#include <vector>

struct AreaList;
struct CommentList;

// A literal's bytes, NUL bytes included.
template <std::size_t N> std::string bytesOf(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// Loads bytes through the reader in-process, from a file in memory or, with
// pipePiece above 0, through a pipe that delivers that many bytes at once.
struct Loaded {
    int result = 0;
    int error = 0; // the stream's errno
    long long overLongLine = 0;
    long long lostLines = 0;
    long long firstLostLine = 0;
    std::vector<AreaRecord> areas;
    std::vector<std::string> comments;
};
// The load's settings are one thread's unless a test asks for more, so
// that no test takes another path on a machine of more CPUs.
Loaded loadBytes(const std::string& bytes, std::size_t pipePiece = 0,
                 const LoadSettings& settings = {});

// Loads bytes into the given lists, as loadConfig does; returns its result.
int loadInto(AreaList& areas, CommentList& comments, const std::string& bytes,
             const LoadSettings& settings = {});

// Loads bytes and writes them out in-process, as the tool would, with the
// given -e and -p widths. Returns the load result; out receives the bytes.
int tidyBytes(const std::string& bytes, int tagWidth, int pathWidth, std::string& out,
              const LoadSettings& settings = {});

// The bytes that writeAreaLine writes for each record, with the given
// column settings as they stand at output time.
std::string renderAreaLines(const std::vector<AreaRecord>& records);

// The bytes that writeConfig writes for these comment lines and records.
std::string renderConfig(const std::vector<std::string>& comments,
                         const std::vector<AreaRecord>& records);

// The bytes that writeConfig writes for these lists on up to threads
// threads, from parallelFrom area lines on.
std::string writeLists(AreaList& areas, CommentList& comments, unsigned threads,
                       std::size_t parallelFrom);

// True when both lists hold the same area records, field for field.
bool sameRecords(const std::vector<AreaRecord>& a, const std::vector<AreaRecord>& b);

// Number of the first CR LF line of output longer than the reader's limit,
// or 0.
long long firstOverLongLine(const std::string& output);
