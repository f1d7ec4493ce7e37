// HMAC over SHA-256, SHA-384 and SHA-512.
#pragma once

#include "jovNetHMAC.h"
#include "jovNetHashSHA.h"

namespace jov {

// Adds no state of its own: set-up writes the sizes and the name into the base class's fields.
class TNetHMACSHA256 : public TNetHMAC {
protected:
    void MakeHash() override;
    void SetHashParams() override;
    bool IsIntfAvailable() override;
    // Takes Key as it is at the call, so a key changed between two HashValue calls counts for the
    // second.
    TNetHMACIntCtxPtr MakeHMACContext() override;
};

class TNetHMACSHA384 : public TNetHMAC {
protected:
    void MakeHash() override;
    void SetHashParams() override;
    bool IsIntfAvailable() override;
    TNetHMACIntCtxPtr MakeHMACContext() override;
};

class TNetHMACSHA512 : public TNetHMAC {
protected:
    void MakeHash() override;
    void SetHashParams() override;
    bool IsIntfAvailable() override;
    TNetHMACIntCtxPtr MakeHMACContext() override;
};

} // namespace jov
