/*
 * Queries and changes the file system through POSIX calls and takes paths apart as text. The
 * Extract, Change, Include and Exclude functions never touch the disk, so they also work on paths
 * that do not exist. The functions that do touch it report failure through their return value
 * instead of raising. ForceDirectories combines both kinds, climbing to the nearest existing
 * parent and creating directories on the way back down.
 */
#include "Files.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace jov {

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExtractFilePath(std::string_view fileName) {
    const size_t p = fileName.rfind(PathDelim);
    return p == std::string_view::npos ? std::string() : std::string(fileName.substr(0, p + 1));
}

std::string ExtractFileDir(std::string_view fileName) {
    const size_t p = fileName.rfind(PathDelim);
    if (p == std::string_view::npos) return {};
    // Keep the delimiter when it is the root or follows another one ("/x" -> "/", "a//b" -> "a//").
    if (p == 0 || fileName[p - 1] == PathDelim) return std::string(fileName.substr(0, p + 1));
    return std::string(fileName.substr(0, p));
}

std::string ExtractFileName(std::string_view fileName) {
    const size_t p = fileName.rfind(PathDelim);
    return std::string(p == std::string_view::npos ? fileName : fileName.substr(p + 1));
}

std::string ExtractFileExt(std::string_view fileName) {
    // Looking for either character finds whichever comes last, so a dot in a directory name is no
    // extension: "a.b/c" stops at the '/' and gives "".
    const size_t p = fileName.find_last_of("./");
    if (p == std::string_view::npos || fileName[p] != '.') return {};
    return std::string(fileName.substr(p));
}

std::string ChangeFileExt(std::string_view fileName, std::string_view ext) {
    const size_t p = fileName.find_last_of("./");
    std::string out(p == std::string_view::npos || fileName[p] != '.' ? fileName : fileName.substr(0, p));
    out += ext;
    return out;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
    std::string out(path);
    if (out.empty() || out.back() != PathDelim) out += PathDelim;
    return out;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
    std::string out(path);
    if (!out.empty() && out.back() == PathDelim) out.pop_back();
    return out;
}

std::string ExpandFileName(std::string_view fileName) {
    if (fileName.empty()) return {};
    std::string full;
    if (fileName.front() != PathDelim) {
        std::vector<char> buf(4096);
        // ERANGE means the buffer is too small, so it is doubled; after any other error the name
        // is returned unchanged.
        while (!getcwd(buf.data(), buf.size())) {
            if (errno != ERANGE) return std::string(fileName);
            buf.resize(buf.size() * 2);
        }
        full = buf.data();
        full += PathDelim;
    }
    full.append(fileName);
    // The parts are views into `full`, which must not change from here on.
    std::vector<std::string_view> parts;
    std::string_view rest(full);
    while (!rest.empty()) {
        const size_t p = rest.find(PathDelim);
        const std::string_view part = rest.substr(0, p);
        rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
        if (part.empty() || part == ".") continue;
        // ".." at the root is dropped: "/../a" becomes "/a". From "/home/u", "../x/./y" becomes
        // "/home/x/y".
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto& part : parts) {
        out += PathDelim;
        out.append(part);
    }
    // No parts left means the root itself. A trailing '/' in the input is kept, so "a/" under "/w"
    // gives "/w/a/".
    if (out.empty() || fileName.back() == PathDelim) out += PathDelim;
    return out;
}

std::string GetApplicationExeName() {
    std::vector<char> buf(4096);
    while (true) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink neither terminates the text nor reports that it was cut; only a result shorter
        // than the buffer is surely complete.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2); // possibly cut: try again with more room
    }
}

std::string GetTempDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    return IncludeTrailingPathDelimiter(tmp && *tmp ? tmp : "/tmp");
}

bool FileAge(const std::string& path, TDateTime& age) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    age = UnixMsToDateTime(ms, false);
    return true;
}

bool DeleteFile(const std::string& path) {
    // unlink refuses directories; a symbolic link is removed itself, not its target.
    return !path.empty() && unlink(path.c_str()) == 0;
}

bool ForceDirectories(const std::string& dir) {
    if (dir.empty()) return false;
    const std::string path = ExcludeTrailingPathDelimiter(dir);
    if (path.empty() || DirectoryExists(path)) return true; // "/" exists
    const std::string parent = ExtractFileDir(path);
    // The parent is empty for a single relative name. The comparison with `path` stops endless
    // recursion on a path such as "a//", whose directory part is itself.
    if (!parent.empty() && parent != path && !ForceDirectories(parent)) return false;
    if (mkdir(path.c_str(), 0777) == 0) return true;
    // Someone else may have created the directory since the check above, which counts as success;
    // an existing plain file does not.
    return errno == EEXIST && DirectoryExists(path);
}

} // namespace jov
