// Header coders turn the bytes of a MIME header in a charset into text and back. The process-wide list
// is asked from the last registered coder to the first; a coder object is stateless and shared.
#pragma once

#include <string>

#include "jovNetException.h"
#include "jovNetGlobal.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetHeaderEncodeError, ENetException);

class TNetHeaderCoder {
public:
    virtual ~TNetHeaderCoder() = default;
    virtual std::string Decode(const std::string& /*ACharSet*/, const TNetBytes& /*AData*/) const {
        return {};
    }
    virtual TNetBytes Encode(const std::string& /*ACharSet*/, const std::string& /*AData*/) const {
        return {};
    }
    virtual bool CanHandle(const std::string& /*ACharSet*/) const { return false; }
};

// A coder "class": the one shared object of the coder.
using TNetHeaderCoderClass = const TNetHeaderCoder*;

// Asked when no coder handles a charset; nothing in the library sets them.
using TNetHeaderDecodingNeededEvent = bool (*)(const std::string& ACharSet, const TNetBytes& AData,
                                               std::string& VResult);
using TNetHeaderEncodingNeededEvent = bool (*)(const std::string& ACharSet, const std::string& AData,
                                               TNetBytes& VResult);
void SetHeaderDecodingNeeded(TNetHeaderDecodingNeededEvent AHook);
void SetHeaderEncodingNeeded(TNetHeaderEncodingNeededEvent AHook);

// Appends the coder unless the list is missing or holds it already.
void AddHeaderCoder(TNetHeaderCoderClass ACoder);
void RemoveHeaderCoder(TNetHeaderCoderClass ACoder);
// The last registered coder that handles the charset; nullptr without one (or without the list).
TNetHeaderCoderClass HeaderCoderForCharSet(const std::string& ACharSet);

// The coder for the charset decodes (true); without one the hook may, else '' and false.
bool DecodeHeaderBytes(const std::string& ACharSet, const TNetBytes& AData, std::string& VResult);
// The coder for the charset encodes; without one the hook may, else ENetHeaderEncodeError.
TNetBytes EncodeHeaderBytes(const std::string& ACharSet, const std::string& AData);

// Start-up steps: the list is made before the coders register, and freed after they are removed.
void StartUpHeaderCoderListUnit();
void ShutDownHeaderCoderListUnit();

} // namespace jov
