// Runs in an executable of its own that does not start the library for its tests, so the process has
// loaded nothing of the library's before the test calls start-up.
#include <gtest/gtest.h>

#include <dirent.h>
#include <link.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "jovNetSSLOpenSSL.h"
#include "jovNetStartUp.h"
#include "jovNetWinsock2.h"

using namespace jov;

namespace {

// The open descriptors, each with what it refers to ("socket:[...]", a path).
std::set<std::string> OpenDescriptors() {
    std::set<std::string> out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        char target[512] = {};
        const ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof(target) - 1);
        out.insert(name + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    closedir(dir);
    return out;
}

// The files mapped into the process (every loaded library among them).
std::set<std::string> MappedFiles() {
    std::set<std::string> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos) out.insert(line.substr(slash));
    }
    return out;
}

// The loaded objects as the dynamic linker lists them.
std::set<std::string> LoadedObjects() {
    std::set<std::string> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name ? info->dlpi_name : "");
            return 0;
        },
        &out);
    return out;
}

bool MapsMention(const std::set<std::string>& files, const std::string& part) {
    for (const std::string& file : files)
        if (file.find(part) != std::string::npos) return true;
    return false;
}

} // namespace

TEST(NetStartUpFresh, StartUpOpensNoDescriptorAndLoadsNoLibrary) {
    const std::set<std::string> fdsBefore = OpenDescriptors();
    const std::set<std::string> mapsBefore = MappedFiles();
    const std::set<std::string> objectsBefore = LoadedObjects();
    ASSERT_FALSE(fdsBefore.empty()) << "/proc/self/fd cannot be read";
    ASSERT_FALSE(mapsBefore.empty()) << "/proc/self/maps cannot be read";
    // Nothing of these is loaded yet, so the test would see start-up load them.
    ASSERT_FALSE(MapsMention(mapsBefore, "libssl")) << "the test executable itself loaded OpenSSL";
    ASSERT_FALSE(MapsMention(mapsBefore, "libidn2"));

    NetLibraryStartUp();
    NetLibraryStartUp();

    EXPECT_EQ(OpenDescriptors(), fdsBefore);
    EXPECT_EQ(MappedFiles(), mapsBefore);
    EXPECT_EQ(LoadedObjects(), objectsBefore);
    // The socket library here is the C library, which is mapped anyway: its handle tells whether it was
    // opened.
    EXPECT_FALSE(IsWinsockLoaded());
    EXPECT_FALSE(IsOpenSSLLoaded());

    NetLibraryShutDown();
    NetLibraryShutDown();
    EXPECT_EQ(OpenDescriptors(), fdsBefore);
}
