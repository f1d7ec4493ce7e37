#include "jovWebSocket_DocumentCache.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace jov {

namespace {

int64_t Nanoseconds(const struct timespec& ATime) {
    return static_cast<int64_t>(ATime.tv_sec) * 1000000000 + ATime.tv_nsec;
}

bool SameTime(const struct timespec& A, const struct timespec& B) {
    return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec;
}

// What the path names now, by the same rules as the guarded open: beneath the root, no link on the way
// and none at the end. A path without folders needs no walk: only its last part could be a link, and
// lstat does not follow that one.
bool StatBeneath(const std::string& ARoot, const std::string& ARelative, struct stat& AStat) {
    if (ARelative.find('/') == std::string::npos) {
        // Every answer from a copy passes here: the path is put together in the thread's own buffer.
        thread_local std::string path;
        path.assign(ARoot);
        path += '/';
        path += ARelative;
        return ::lstat(path.c_str(), &AStat) == 0;
    }
    const int fd = OpenBeneathRoot(ARoot, ARelative, O_PATH | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = ::fstat(fd, &AStat) == 0;
    ::close(fd);
    return ok;
}

bool SameFile(const TjovCachedDocument& ADocument, const struct stat& AStat) {
    return S_ISREG(AStat.st_mode) && AStat.st_dev == ADocument.Device && AStat.st_ino == ADocument.Inode &&
           AStat.st_size == static_cast<off_t>(ADocument.Bytes.size()) &&
           SameTime(AStat.st_mtim, ADocument.Modified) && SameTime(AStat.st_ctim, ADocument.Changed);
}

} // namespace

int OpenBeneathRoot(const std::string& ARoot, const std::string& ARelative, int AFlags) {
    const int dir = ::open(ARoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    struct open_how how {};
    how.flags = static_cast<uint64_t>(AFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, dir, ARelative.c_str(), &how, sizeof how));
    const int error = errno;
    ::close(dir);
    errno = error;
    return fd;
}

TjovDocumentCache& TjovDocumentCache::Shared() {
    static TjovDocumentCache cache;
    return cache;
}

void TjovDocumentCache::Key(const std::string& ARoot, const std::string& ARelative, std::string& AKey) {
    AKey.assign(ARoot);
    AKey += '\0';
    AKey += ARelative;
}

std::shared_ptr<const TjovCachedDocument> TjovDocumentCache::Find(const std::string& ARoot,
                                                                  const std::string& ARelative) {
    std::shared_ptr<const TjovCachedDocument> document;
    thread_local std::string key;
    Key(ARoot, ARelative, key);
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FEntries.empty()) return nullptr;
        const auto it = FEntries.find(key);
        if (it == FEntries.end()) return nullptr;
        document = it->second;
    }
    struct stat st {};
    if (!StatBeneath(ARoot, ARelative, st) || !SameFile(*document, st)) {
        // Gone or changed: the next read takes the file in again if it qualifies.
        std::lock_guard<std::mutex> guard(FLock);
        const auto it = FEntries.find(key);
        if (it != FEntries.end() && it->second == document) {
            FTotal -= document->Bytes.size();
            FEntries.erase(it);
        }
        return nullptr;
    }
    FHits.fetch_add(1, std::memory_order_relaxed);
    return document;
}

std::shared_ptr<const TjovCachedDocument> TjovDocumentCache::Store(const std::string& ARoot,
                                                                   const std::string& ARelative, int AFile,
                                                                   const struct stat& AStat) {
    if (!S_ISREG(AStat.st_mode) || AStat.st_size < 0 || static_cast<size_t>(AStat.st_size) > kMaxFileSize)
        return nullptr;
    // A change within the same tick of the clock as the last one would leave every time stamp as it is:
    // only a file whose last change lies well in the past is kept.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (Nanoseconds(now) - Nanoseconds(AStat.st_ctim) < kSettledNS) return nullptr;
    auto document = std::make_shared<TjovCachedDocument>();
    document->Bytes.resize(static_cast<size_t>(AStat.st_size));
    size_t got = 0;
    while (got < document->Bytes.size()) {
        const ssize_t n = ::pread(AFile, document->Bytes.data() + got, document->Bytes.size() - got,
                                  static_cast<off_t>(got));
        if (n <= 0) return nullptr;
        got += static_cast<size_t>(n);
    }
    // The stamps from before the read: a change during it moves them, so the copy is not used again.
    document->Device = AStat.st_dev;
    document->Inode = AStat.st_ino;
    document->Modified = AStat.st_mtim;
    document->Changed = AStat.st_ctim;
    std::string key;
    Key(ARoot, ARelative, key);
    std::lock_guard<std::mutex> guard(FLock);
    if (const auto it = FEntries.find(key); it != FEntries.end()) {
        FTotal -= it->second->Bytes.size();
        FEntries.erase(it);
    }
    if (FEntries.size() >= kMaxEntries || FTotal + document->Bytes.size() > kMaxTotalSize) {
        FEntries.clear();
        FTotal = 0;
    }
    FTotal += document->Bytes.size();
    FEntries.emplace(std::move(key), document);
    return document;
}

void TjovDocumentCache::Clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FEntries.clear();
    FTotal = 0;
}

uint64_t TjovDocumentCache::Hits() const {
    return FHits.load(std::memory_order_relaxed);
}

TjovCachedDocumentStream::TjovCachedDocumentStream(std::shared_ptr<const TjovCachedDocument> ADocument)
    : FDocument(std::move(ADocument)) {
    // Write does nothing on this stream, so the octets are never changed through the pointer.
    SetPointer(const_cast<uint8_t*>(FDocument->Bytes.data()), static_cast<int64_t>(FDocument->Bytes.size()));
}

} // namespace jov
