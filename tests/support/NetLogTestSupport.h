// Test support for traffic logs: a fixture with a private temporary folder per test and readers of the
// log files written there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace jov::testing {

class TLogDirTest : public ::testing::Test {
protected:
    explicit TLogDirTest(std::string APrefix) : FPrefix(std::move(APrefix)) {}

    void SetUp() override {
        FDir = std::filesystem::temp_directory_path() /
               (FPrefix + "-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(FDir);
        std::filesystem::create_directories(FDir);
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }

    std::string Path(const std::string& AName) const { return (FDir / AName).string(); }

    static std::string ReadFile(const std::string& APath) {
        std::ifstream f(APath, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // The file's lines, each of which must end with CR LF.
    static std::vector<std::string> Lines(const std::string& APath) {
        const std::string text = ReadFile(APath);
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
            lines.push_back(text.substr(start, pos - start));
        EXPECT_EQ(start, text.size()) << "the last line has no CR LF";
        return lines;
    }

    std::string FPrefix;
    std::filesystem::path FDir;
};

} // namespace jov::testing
