// Coders that map three bytes to four characters of a 64-character alphabet, and back.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "jovNetCoder.h"

namespace jov {

class TNetEncoder3to4 : public TNetEncoder {
public:
    using TNetEncoder::Encode;
    explicit TNetEncoder3to4(TComponent* AOwner = nullptr) : TNetEncoder(AOwner) {}

    // No line breaks are written; a short last group ends in fill characters.
    void Encode(TStream* ASrcStream, TStream* ADestStream, int64_t ABytes = -1) override;

    const std::string& CodingTable() const { return FCodingTable; }
    char FillChar() const { return FFillChar; }

protected:
    std::string FCodingTable; // the 64 alphabet bytes
    char FFillChar = '=';
};

class TNetDecoder4to3 : public TNetDecoder {
public:
    using TNetDecoder::Decode;
    explicit TNetDecoder4to3(TComponent* AOwner = nullptr) : TNetDecoder(AOwner) {}

    // Never raises on content: characters outside the alphabet count as the last alphabet value, and
    // characters short of a whole group at the end are dropped.
    void Decode(TStream* ASrcStream, int64_t ABytes = -1) override;

    char FillChar() const { return FFillChar; }

protected:
    // Fills the decode table from an alphabet; every other character maps to 255.
    void ConstructDecodeTable(const std::string& ACodingTable);

    // Indexed by character code 1 to 127 (slot 0 is unused).
    std::array<uint8_t, 128> FDecodeTable{};
    char FFillChar = '=';
};

} // namespace jov
