// File and path helpers of the runtime layer. Paths are UTF-8 with '/' as the only delimiter.
#pragma once

#include "DateTime.h"

#include <string>
#include <string_view>

namespace jov {

constexpr char PathDelim = '/';

// A regular file (following symbolic links) / a directory.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

// "dir/sub/name.ext": ExtractFilePath "dir/sub/", ExtractFileDir "dir/sub", ExtractFileName "name.ext",
// ExtractFileExt ".ext" (the dot included; "" when the name has none).
std::string ExtractFilePath(std::string_view fileName);
std::string ExtractFileDir(std::string_view fileName);
std::string ExtractFileName(std::string_view fileName);
std::string ExtractFileExt(std::string_view fileName);
// Replaces the extension (or appends `ext` when there is none); `ext` carries its own dot.
std::string ChangeFileExt(std::string_view fileName, std::string_view ext);
std::string IncludeTrailingPathDelimiter(std::string_view path);
// Drops one trailing '/' ("/" becomes "").
std::string ExcludeTrailingPathDelimiter(std::string_view path);
// An absolute path with "." and ".." resolved as text (symbolic links are not followed), relative
// paths taken from the current directory.
std::string ExpandFileName(std::string_view fileName);

// The running program's file (/proc/self/exe); "" when it cannot be read.
std::string GetApplicationExeName();
// TMPDIR, else "/tmp", always with a trailing '/'.
std::string GetTempDirectory();

// The last write time of a file (not a directory) as a local TDateTime; false when it cannot be read.
bool FileAge(const std::string& path, TDateTime& age);
// Removes a file (not a directory); false on failure.
bool DeleteFile(const std::string& path);
// Creates the directory and every missing parent; true when it exists afterwards. An empty path is
// false.
bool ForceDirectories(const std::string& dir);

} // namespace jov
