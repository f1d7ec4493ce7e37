// The copies of small document files, used by many connection threads at once while the files change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ShellTestSupport.h"
#include "jovWebSocket_DocumentCache.h"

namespace jov {
namespace {

// What a connection does with the cache: its copy, else the file read through the guard and kept.
std::string Fetch(TjovDocumentCache& ACache, const std::string& ARoot, const std::string& AName) {
    if (auto copy = ACache.Find(ARoot, AName)) return std::string(copy->Bytes.begin(), copy->Bytes.end());
    const int fd = ::open((ARoot + "/" + AName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "missing";
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0) {
        if (auto copy = ACache.Store(ARoot, AName, fd, st)) {
            text.assign(copy->Bytes.begin(), copy->Bytes.end());
        } else {
            text.resize(static_cast<size_t>(st.st_size));
            const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
            text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
    }
    ::close(fd);
    return text;
}

TEST(WSServerDocumentCacheTest, ConcurrentReadersSeeWholeCurrentVersionsOnly) {
    char dir[] = "/tmp/jov-doccache-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir, root = base + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // Versions of one size, so that only the content tells them apart; made before the wait so that
    // each is old enough to be kept once it is in place.
    const std::string versions[] = {std::string(3000, 'A'), std::string(3000, 'B'), std::string(3000, 'C')};
    for (int v = 0; v < 3; ++v)
        std::ofstream(base + "/v" + std::to_string(v), std::ios::binary) << versions[v];
    std::ofstream(root + "/page.txt", std::ios::binary) << versions[0];
    ::usleep(1200 * 1000);

    TjovDocumentCache cache;
    std::atomic<bool> writing{false}, stop{false};
    std::atomic<int> bad{0};
    auto reader = [&] {
        while (!stop.load()) {
            const std::string text = Fetch(cache, root, "page.txt");
            if (text != versions[0] && text != versions[1] && text != versions[2] && text != "missing")
                bad.fetch_add(1);
            // Before the first change only the first version may be seen.
            if (!writing.load() && text != versions[0]) bad.fetch_add(1);
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back(reader);
    ::usleep(100 * 1000);
    const uint64_t hitsBeforeChanges = cache.Hits();
    writing.store(true);
    for (int round = 0; round < 30; ++round) {
        const int v = 1 + round % 2;
        // A copy of the version, renamed over the page: every reader sees one version whole.
        const std::string next = base + "/next";
        ASSERT_EQ(
            ::system(("cp " + testing::Quote(base + "/v" + std::to_string(v)) + " " + testing::Quote(next))
                         .c_str()),
            0);
        ASSERT_EQ(rename(next.c_str(), (root + "/page.txt").c_str()), 0);
        // Once the rename is done, no reader starting after it gets the version before.
        EXPECT_EQ(Fetch(cache, root, "page.txt"), versions[v]);
        ::usleep(2000);
    }
    stop.store(true);
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(hitsBeforeChanges, 0u);
    testing::Shell("rm -rf " + testing::Quote(base));
}

} // namespace
} // namespace jov
