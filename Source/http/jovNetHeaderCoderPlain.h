// The header coder of the single-byte charsets: each byte is the character with the same code.
#pragma once

#include "jovNetHeaderCoderBase.h"

namespace jov {

class TNetHeaderCoderPlain : public TNetHeaderCoder {
public:
    std::string Decode(const std::string& ACharSet, const TNetBytes& AData) const override;
    TNetBytes Encode(const std::string& ACharSet, const std::string& AData) const override;
    bool CanHandle(const std::string& ACharSet) const override;
    static TNetHeaderCoderClass Instance();
};

void StartUpHeaderCoderPlainUnit();
void ShutDownHeaderCoderPlainUnit();

} // namespace jov
