// The server's copies of small files of its document root, each used only while the file is still the
// one that was read.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Streams.h"

namespace jov {

// Opens ARelative beneath the folder ARoot with AFlags, refusing any symbolic link on the way or at the
// end; -1 with errno set when the kernel refuses (ELOOP or EXDEV for a link or a way out of the root).
int OpenBeneathRoot(const std::string& ARoot, const std::string& ARelative, int AFlags);

// The octets of one file as read, with what identified the file then.
struct TjovCachedDocument {
    std::vector<uint8_t> Bytes;
    dev_t Device = 0;
    ino_t Inode = 0;
    struct timespec Modified {};
    struct timespec Changed {};
};

// Small regular files of document roots, by root and relative path. A copy is used only when the path
// still names, without a link, a regular file of the same device, inode, size, modification and change
// time as the one read; a file is taken in only when its last change is old enough that a later change
// cannot share its time stamp. Shared by every server of the process: the check is the file's own.
class TjovDocumentCache {
public:
    static constexpr size_t kMaxFileSize = 64 * 1024;
    static constexpr size_t kMaxTotalSize = 8 * 1024 * 1024;
    static constexpr size_t kMaxEntries = 1024;
    // How old a file's last change must be before it is kept, in nanoseconds.
    static constexpr int64_t kSettledNS = 1000000000;

    static TjovDocumentCache& Shared();

    // The copy of ARoot/ARelative (a path of plain segments) when the file is unchanged, else null.
    std::shared_ptr<const TjovCachedDocument> Find(const std::string& ARoot, const std::string& ARelative);
    // Reads the regular file AFile (opened through the traversal guard, described by AStat) and keeps it
    // when it qualifies; null when it does not (the caller reads the file itself then).
    std::shared_ptr<const TjovCachedDocument> Store(const std::string& ARoot, const std::string& ARelative,
                                                    int AFile, const struct stat& AStat);
    void Clear();
    // Requests answered from a copy since the start (for tests and benchmarks).
    uint64_t Hits() const;

private:
    static void Key(const std::string& ARoot, const std::string& ARelative, std::string& AKey);
    mutable std::mutex FLock;
    std::unordered_map<std::string, std::shared_ptr<const TjovCachedDocument>> FEntries;
    size_t FTotal = 0;
    std::atomic<uint64_t> FHits{0};
};

// A read-only stream over a cached file's octets, which it holds while it lives.
class TjovCachedDocumentStream : public TCustomMemoryStream {
public:
    explicit TjovCachedDocumentStream(std::shared_ptr<const TjovCachedDocument> ADocument);

private:
    std::shared_ptr<const TjovCachedDocument> FDocument;
};

} // namespace jov
