/*
 * Keeps one process-wide list of file classes and turns a comma list of names into the joined
 * content of the classes that match. Registration appends under the lock; a lookup copies the list
 * under it and then works on the copy, so content is loaded with the lock released. The start-up
 * and shutdown steps both empty the list, so a class is found only if it was registered after the
 * start-up step.
 */
#include "jovWebSocket_HTTPResponse.h"

#include <mutex>

namespace jov {

namespace {

// Written at start-up and shutdown only; the lock keeps a test that registers its own classes safe.
std::mutex GListLock;
// Built on first use, so a caller need not care about the order of static initialisation. Callers
// hold GListLock while they touch the reference.
std::vector<TjovWSHTTPResponseClass>& List() {
    static std::vector<TjovWSHTTPResponseClass> list;
    return list;
}

bool SameASCIINoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace

void TjovWSHTTPResponse::RegisterFileName(const TjovWSHTTPResponseClass& aClass) {
    // An incomplete class is dropped without a report, which lets the lookup call both pointers
    // untested.
    if (aClass.GetFileName == nullptr || aClass.Create == nullptr) return;
    std::lock_guard<std::mutex> guard(GListLock);
    List().push_back(aClass);
}

std::string TjovWSHTTPResponse::GetResponseMessage(const std::string& aFileName) {
    std::vector<TjovWSHTTPResponseClass> classes;
    {
        std::lock_guard<std::mutex> guard(GListLock);
        classes = List();
    }
    std::string result;
    size_t start = 0;
    // For "a,,b" start goes 0, 2, 3 and then 5, past the size of 4, which ends the loop; the empty
    // name in the middle is skipped. Spaces are not trimmed, so " b" does not match "b".
    while (start <= aFileName.size()) {
        size_t comma = aFileName.find(',', start);
        if (comma == std::string::npos) comma = aFileName.size();
        const std::string name = aFileName.substr(start, comma - start);
        start = comma + 1;
        if (name.empty()) continue;
        for (const TjovWSHTTPResponseClass& c : classes) {
            if (!SameASCIINoCase(c.GetFileName(), name)) continue;
            std::unique_ptr<TjovWSHTTPResponse_Base> instance = c.Create();
            std::string text;
            instance->GetResponse(text);
            result += text;
            result += "\r\n";
            // The first registered class wins; a later one of the same name is not reached.
            break;
        }
    }
    return result;
}

std::vector<std::string> TjovWSHTTPResponse::FileNames() {
    std::lock_guard<std::mutex> guard(GListLock);
    std::vector<std::string> names;
    for (const TjovWSHTTPResponseClass& c : List())
        names.push_back(c.GetFileName());
    return names;
}

void TjovWSHTTPResponse::ClearFileNames() {
    std::lock_guard<std::mutex> guard(GListLock);
    List().clear();
}

void StartUpWSHTTPResponseUnit() {
    TjovWSHTTPResponse::ClearFileNames();
}

void ShutDownWSHTTPResponseUnit() {
    TjovWSHTTPResponse::ClearFileNames();
}

} // namespace jov
