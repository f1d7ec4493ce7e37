/*
 * Names exception classes, keeps the cause of an exception, and raises errors for failed
 * assertions and errno values. SetInnerException stores the cause twice: as the original
 * exception_ptr, and as a copy that InnerException can hand out for reading.
 */
#include "Exceptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

namespace jov {

std::string DemangledClassName(const std::type_info& info) {
    int status = 0;
    char* raw = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && raw) ? raw : info.name();
    // __cxa_demangle returns malloc'ed memory, released here once `name` holds its own copy.
    std::free(raw);
    // Drop template arguments and namespaces: "jov::win::TFoo<int>" -> "TFoo".
    if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
    // Template arguments must be gone by now, or "a::B<c::D>" would be cut to "D>".
    if (auto sep = name.rfind("::"); sep != std::string::npos) name.erase(0, sep + 2);
    return name;
}

void Exception::SetInnerException(std::exception_ptr inner) {
    FInnerPtr = inner;
    FInner.reset();
    if (!inner) return;
    try {
        std::rethrow_exception(inner);
    } catch (const Exception& e) {
        // The copy is a plain Exception; the derived type survives only in FInnerPtr.
        FInner = std::make_shared<Exception>(e);
    } catch (const std::exception& e) {
        FInner = std::make_shared<Exception>(e.what());
    } catch (...) {
        FInner = std::make_shared<Exception>("Unknown exception");
    }
}

// "Source/core/jovNetGlobal.bytes.cpp" -> "jovNetGlobal": the unit a source file belongs to.
static std::string UnitName(const char* file) {
    const char* slash = std::strrchr(file, '/');
    std::string name = slash ? slash + 1 : file;
    // A dot in first place is not cut at, so the name never becomes empty.
    if (auto dot = name.find('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

void AssertFailed(const char* message, const char* file, int line) {
    std::string text = (message && *message) ? message : "Assertion failure";
    text += " (";
    text += UnitName(file);
    text += ", line ";
    text += std::to_string(line);
    text += ")";
    throw EAssertionFailed(text);
}

void RaiseLastOSError(int error) {
    if (error == 0) throw EOSError("A call to an OS function failed");
    std::string text = "System Error.  Code: " + std::to_string(error) + ".\n" + std::strerror(error);
    throw EOSError(text);
}

void RaiseLastOSError() { RaiseLastOSError(errno); }

} // namespace jov
