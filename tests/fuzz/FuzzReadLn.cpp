// ReadLnFromStream over a memory stream of arbitrary bytes, called until the stream is used up. Input:
// two bytes of maximum line length (bit 15 set: no limit, else 1 + value % 5000, so lines cross the
// reader's 2048-byte chunks), one byte choosing the 8-bit or the ASCII encoding, then the stream.
// Each call must advance; what it consumed is the line followed by one line break (LF, CR LF or CR), or
// by none when the line reached the maximum or the end of the stream; no line holds a CR or LF or
// exceeds the maximum; a lone CR is never followed by an LF (that would split a CR LF); and the text is
// the consumed line decoded. At the end, an empty result without raising and ENetEndOfStream with it.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "Streams.h"
#include "jovNetGlobal.h"

using namespace jov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const unsigned lengthBits = data[0] | (data[1] << 8);
    const int maxLength = (lengthBits & 0x8000) ? -1 : 1 + static_cast<int>(lengthBits % 5000);
    const INetTextEncodingPtr encoding = (data[2] & 1) ? SharedASCIIEncoding() : Shared8BitEncoding();
    const uint8_t* content = data + 3;
    const int64_t total = static_cast<int64_t>(size - 3);

    TMemoryStream stream;
    stream.Write(content, total);
    stream.SetPosition(0);

    int64_t pos = 0;
    while (pos < total) {
        const std::string line = ReadLnFromStream(&stream, maxLength, false, encoding);
        const int64_t next = stream.Position();
        FUZZ_CHECK(next > pos && next <= total);

        // Split what was consumed into the line and its break.
        int64_t lineEnd = pos;
        while (lineEnd < next && content[lineEnd] != '\r' && content[lineEnd] != '\n')
            ++lineEnd;
        const int64_t lineLength = lineEnd - pos;
        const int64_t breakLength = next - lineEnd;
        if (breakLength == 0) {
            // Without a break the line reached the maximum or the end of the stream.
            FUZZ_CHECK(lineLength == maxLength || next == total);
        } else if (breakLength == 1) {
            FUZZ_CHECK(content[lineEnd] == '\n' ||
                       (content[lineEnd] == '\r' && (next == total || content[next] != '\n')));
        } else {
            FUZZ_CHECK(breakLength == 2 && content[lineEnd] == '\r' && content[lineEnd + 1] == '\n');
        }
        if (maxLength >= 0) FUZZ_CHECK(lineLength <= maxLength);

        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
        const TNetBytes lineBytes(content + pos, content + lineEnd);
        FUZZ_CHECK(line == (lineBytes.empty() ? std::string() : encoding->GetString(lineBytes)));
        pos = next;
    }

    FUZZ_CHECK(ReadLnFromStream(&stream, maxLength, false, encoding).empty());
    FUZZ_CHECK(stream.Position() == total);
    bool raised = false;
    try {
        ReadLnFromStream(&stream, maxLength, true, encoding);
    } catch (const ENetEndOfStream&) {
        raised = true;
    }
    FUZZ_CHECK(raised);
    return 0;
}
