// The header coder of every charset the library's encodings know (EncodingForCharset).
#pragma once

#include "jovNetHeaderCoderBase.h"

namespace jov {

class TNetHeaderCoderNet : public TNetHeaderCoder {
public:
    std::string Decode(const std::string& ACharSet, const TNetBytes& AData) const override;
    TNetBytes Encode(const std::string& ACharSet, const std::string& AData) const override;
    bool CanHandle(const std::string& ACharSet) const override;
    static TNetHeaderCoderClass Instance();
};

void StartUpHeaderCoderNetUnit();
void ShutDownHeaderCoderNetUnit();

} // namespace jov
