// The ISO-2022-JP header coder. Its text side is Shift-JIS held one byte per character (codes 0..255).
#pragma once

#include "jovNetHeaderCoderBase.h"

namespace jov {

class TNetHeaderCoder2022JP : public TNetHeaderCoder {
public:
    std::string Decode(const std::string& ACharSet, const TNetBytes& AData) const override;
    TNetBytes Encode(const std::string& ACharSet, const std::string& AData) const override;
    bool CanHandle(const std::string& ACharSet) const override;
    static TNetHeaderCoderClass Instance();
};

void StartUpHeaderCoder2022JPUnit();
void ShutDownHeaderCoder2022JPUnit();

} // namespace jov
