// Exception classes of the runtime layer: every error the library raises derives from Exception.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace jov {

// Returns the name of a class as its declaration spells it, without namespace ("TNetURI").
std::string DemangledClassName(const std::type_info& info);

class Exception : public std::exception {
public:
    explicit Exception(std::string message = {}) : FMessage(std::move(message)) {}
    ~Exception() override = default;

    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string message) { FMessage = std::move(message); }
    const char* what() const noexcept override { return FMessage.c_str(); }

    // The runtime name of the most-derived class ("EConvertError").
    std::string ClassName() const { return DemangledClassName(typeid(*this)); }

    // The exception that was being handled when this one was raised, if any.
    std::shared_ptr<const std::exception> InnerException() const { return FInner; }
    void SetInnerException(std::exception_ptr inner);
    std::exception_ptr InnerExceptionPtr() const { return FInnerPtr; }

private:
    std::string FMessage;
    std::shared_ptr<const std::exception> FInner;
    std::exception_ptr FInnerPtr;
};

// Declares an exception class that only adds its name.
#define JOV_DECLARE_EXCEPTION(Name, Base)                                                                    \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
    }

JOV_DECLARE_EXCEPTION(EConvertError, Exception);
JOV_DECLARE_EXCEPTION(EAssertionFailed, Exception);
JOV_DECLARE_EXCEPTION(EArgumentException, Exception);
JOV_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException);
JOV_DECLARE_EXCEPTION(EListError, Exception);
JOV_DECLARE_EXCEPTION(EStringListError, Exception);
JOV_DECLARE_EXCEPTION(EStreamError, Exception);
JOV_DECLARE_EXCEPTION(EReadError, EStreamError);
JOV_DECLARE_EXCEPTION(EWriteError, EStreamError);
JOV_DECLARE_EXCEPTION(EFOpenError, EStreamError);
JOV_DECLARE_EXCEPTION(EFCreateError, EStreamError);
JOV_DECLARE_EXCEPTION(EConvertDateError, EConvertError);
JOV_DECLARE_EXCEPTION(EOSError, Exception);
JOV_DECLARE_EXCEPTION(EThread, Exception);
JOV_DECLARE_EXCEPTION(EComponentError, Exception);
JOV_DECLARE_EXCEPTION(EInvalidOperation, Exception);
JOV_DECLARE_EXCEPTION(EEncodingError, Exception);

// Raises EAssertionFailed "<message> (<unit>, line <n>)", the unit being the source file's name; the message defaults to "Assertion failure".
[[noreturn]] void AssertFailed(const char* message, const char* file, int line);

// Raises EOSError for an errno value: "System Error.  Code: %d.\n%s".
[[noreturn]] void RaiseLastOSError(int error);
[[noreturn]] void RaiseLastOSError();

} // namespace jov

// Assertions stay compiled in; a failed one names the source file and line.
#define JOV_ASSERT(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond)) ::jov::AssertFailed(nullptr, __FILE__, __LINE__);                                       \
    } while (0)
#define JOV_ASSERT_MSG(cond, msg)                                                                            \
    do {                                                                                                     \
        if (!(cond)) ::jov::AssertFailed((msg), __FILE__, __LINE__);                                         \
    } while (0)
