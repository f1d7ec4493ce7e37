// International host names: conversion to their ASCII (punycode) form for resolvers that cannot do it
// themselves. The conversion library is loaded at run time and is optional: without it names pass
// unconverted.
#pragma once

#include <atomic>
#include <string>

namespace jov {

// The conversion library that LoadIdnFunctions opens (default "libidn2.so.0"); a change counts from the
// next load.
std::string IdnLibraryName();
void SetIdnLibraryName(const std::string& name);

// True while the C library's getaddrinfo converts international names itself (AI_IDN); the stack then
// hands names over unconverted with that flag, and ShouldUseIdnConversion is False.
extern std::atomic<bool> GResolverConvertsIdn;

// Entry points of the conversion library (its UTF-8 calls); nil while it is not loaded.
using TIdnConvertFunc = int (*)(const char* input, char** output, int flags);
using TIdnFreeFunc = void (*)(void* ptr);
using TIdnStrErrorFunc = const char* (*)(int rc);

extern std::atomic<TIdnConvertFunc> IdnToAscii;
extern std::atomic<TIdnConvertFunc> IdnToUnicode;
extern std::atomic<TIdnFreeFunc> IdnFree;
extern std::atomic<TIdnStrErrorFunc> IdnStrError;

// Loads the library once and binds its entries; a missing library or entry leaves them nil and raises
// nothing.
void LoadIdnFunctions();
// Frees the library and clears the entries.
void UnloadIdnFunctions();
// True only when the resolver does not convert names itself and both conversions are bound.
bool ShouldUseIdnConversion();
// The ASCII form of a host name; '' when the library is not loaded. A name the library rejects raises
// EOSError with the library's code and text.
std::string HostNameToAscii(const std::string& name);

} // namespace jov
