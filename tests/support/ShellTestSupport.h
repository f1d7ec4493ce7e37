// Small helpers for tests that drive command-line peers (openssl, python3) and read what they wrote.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace jov::testing {

// Runs a shell command and returns its standard output without the trailing line break.
inline std::string Shell(const std::string& ACommand) {
    std::string out;
    FILE* p = popen(ACommand.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

inline std::string ReadFile(const std::string& AName) {
    std::ifstream f(AName, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The text as one single-quoted shell word.
inline std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

} // namespace jov::testing
