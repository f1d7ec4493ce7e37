// The registry of the built-in files the server answers itself: each file class names its file and
// loads its content. The list is filled at start-up and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Objects.h"

namespace jov {

class TjovWSHTTPResponse_Base : public TObject {
public:
    ~TjovWSHTTPResponse_Base() override = default;
    // The root names no file.
    static std::string GetFileName() { return ""; }
    virtual void GetResponse(std::string& aText) = 0;
};

// A file class as the registry keeps it: its file name and a maker of its instances.
struct TjovWSHTTPResponseClass {
    std::string (*GetFileName)() = nullptr;
    std::unique_ptr<TjovWSHTTPResponse_Base> (*Create)() = nullptr;
};

template <class T> TjovWSHTTPResponseClass WSHTTPResponseClassOf() {
    return {&T::GetFileName,
            []() -> std::unique_ptr<TjovWSHTTPResponse_Base> { return std::make_unique<T>(); }};
}

class TjovWSHTTPResponse {
public:
    // Appends a file class to the list.
    static void RegisterFileName(const TjovWSHTTPResponseClass& aClass);
    template <class T> static void RegisterFileName() { RegisterFileName(WSHTTPResponseClassOf<T>()); }
    // For each name of the comma list, in order: the content of the first class whose file name equals it
    // (ASCII letters without regard to case) followed by CR LF; unknown names add nothing. A class whose
    // resource is missing raises the resource error.
    static std::string GetResponseMessage(const std::string& aFileName);
    // The registered file names, in order.
    static std::vector<std::string> FileNames();
    // Empties the list (the unit's shutdown).
    static void ClearFileNames();
};

// Start-up and shutdown of the unit: the list is made empty.
void StartUpWSHTTPResponseUnit();
void ShutDownWSHTTPResponseUnit();

} // namespace jov
