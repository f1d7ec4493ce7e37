/*
 * Turns a stream into quoted-printable text one source line at a time, buffering the output and
 * writing it to the destination in large pieces.
 */
#include "jovNetCoderQuotedPrintable.h"

#include "Text.h"

namespace jov {

void TNetEncoderQuotedPrintable::Encode(TStream* ASrcStream, TStream* ADestStream, int64_t /*ABytes*/) {
    if (ASrcStream == nullptr || ADestStream == nullptr) return;
    if (ASrcStream->Position() >= ASrcStream->Size()) return;
    std::string out;
    auto flush = [&] {
        if (!out.empty()) ADestStream->Write(out.data(), static_cast<int64_t>(out.size()));
        out.clear();
    };
    while (ASrcStream->Position() < ASrcStream->Size()) {
        // 8-bit reading: every byte is one character.
        std::string line = ReadLnFromStream(ASrcStream, -1, false, Shared8BitEncoding());
        TNetBytes bytes = Shared8BitEncoding()->GetBytes(line);
        int count = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            uint8_t b = bytes[i];
            const bool last = i + 1 == bytes.size();
            std::string unit;
            if (b >= 33 && b <= 126 && b != '=') {
                // The count is also zero after a soft break, so a dot opening a continuation line
                // is escaped too.
                unit = (b == '.' && count == 0) ? "=2E" : std::string(1, static_cast<char>(b));
            } else if ((b == '\t' || b == ' ') && !last) {
                unit = std::string(1, static_cast<char>(b));
            } else {
                // A blank ending the source line lands here as well: a final space becomes =20.
                unit = "=" + IntToHex(static_cast<uint32_t>(b), 2);
            }
            out += unit;
            count += static_cast<int>(unit.size());
            // At most 69 characters precede a unit of up to 3, so a line reaches 72, or 73 with
            // the closing "=".
            if (count >= 70) {
                out += "=\r\n";
                count = 0;
            }
        }
        out += "\r\n";
        if (out.size() > 65536) flush();
    }
    flush();
}

} // namespace jov
