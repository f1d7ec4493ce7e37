// The WebSocket frame reader on arbitrary bytes, split arbitrarily. Input: one byte of settings (bit 0:
// the server role, which requires masking; bits 1-2: how fragments are delivered; bit 3: strict UTF-8;
// bit 4: permessage-deflate negotiated; bit 5: errors raised), one byte seeding the split, then the bytes
// that arrive. The same bytes are read twice, once in one piece and once split into pieces of 1 to 16
// octets; both runs must deliver the same events, write the same frames (mask keys aside) and end the
// same way. Delivered text is UTF-8 when the check is on, no message passes the size limit, nothing is
// delivered after the connection ended, and every frame written is well formed.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "jovWebSocket_Classes_Net.h"

using namespace jov;

namespace {

constexpr int64_t kMaxMessage = 1 << 16;

// A codec connection whose input and output are memory.
class TMemoryWSConnection : public TjovWSConnection_Base_Net {
public:
    TNetBytes Input;
    size_t InputPos = 0;
    TNetBytes Output;
    std::vector<std::string> Events;
    bool Dropped = false;

    std::string GetURL() override { return "/"; }
    int64_t GetInputSize() override { return static_cast<int64_t>(Input.size() - InputPos); }
    int64_t ReadBytes(TNetBytes& VBytes, int64_t ACount) override {
        const size_t n = std::min<size_t>(static_cast<size_t>(ACount), Input.size() - InputPos);
        VBytes.insert(VBytes.end(), Input.begin() + InputPos, Input.begin() + InputPos + n);
        InputPos += n;
        return static_cast<int64_t>(n);
    }
    void WriteBytes(const TNetBytes& ABytes) override {
        if (Dropped) throw TjovWSException("dropped");
        Output.insert(Output.end(), ABytes.begin(), ABytes.end());
    }
    void WriteLn(const std::string& AText) override { WriteBytes(TNetBytes(AText.begin(), AText.end())); }
    void WriteBufferOpen() override {}
    void WriteBufferFlush() override {}
    void WriteBufferClose() override {}
    bool HasTCPConnection() override { return !Dropped; }
    void DisconnectPeer() override {
        SetDisconnected(true);
        Dropped = true;
        InputPos = Input.size();
    }
    void DiscardInput() override { InputPos = Input.size(); }
    void DoHandshake() override {}
    void ReadData(bool AMaskRequired) override { ReadFrames(AMaskRequired); }
};

struct TOutcome {
    std::vector<std::string> Events;
    // The frames written, keys dropped and payloads unmasked.
    std::vector<std::string> Frames;
    std::vector<std::string> Errors;
    bool Disconnected = false;
};

// Parses what the codec wrote; every frame must be complete and well formed.
std::vector<std::string> WrittenFrames(const TNetBytes& AOut, bool AMasked) {
    std::vector<std::string> frames;
    size_t i = 0;
    while (i < AOut.size()) {
        FUZZ_CHECK(AOut.size() - i >= 2);
        const uint8_t first = AOut[i];
        const uint8_t second = AOut[i + 1];
        FUZZ_CHECK(((second & 0x80) != 0) == AMasked);
        uint64_t len = second & 0x7F;
        i += 2;
        if (len == 126) {
            FUZZ_CHECK(AOut.size() - i >= 2);
            len = (AOut[i] << 8) | AOut[i + 1];
            FUZZ_CHECK(len >= 126);
            i += 2;
        } else if (len == 127) {
            FUZZ_CHECK(AOut.size() - i >= 8);
            len = 0;
            for (int k = 0; k < 8; ++k)
                len = (len << 8) | AOut[i + k];
            FUZZ_CHECK(len >= 65536);
            i += 8;
        }
        uint8_t key[4] = {0, 0, 0, 0};
        if (AMasked) {
            FUZZ_CHECK(AOut.size() - i >= 4);
            std::memcpy(key, &AOut[i], 4);
            i += 4;
        }
        FUZZ_CHECK(AOut.size() - i >= len);
        std::string payload(reinterpret_cast<const char*>(&AOut[i]), len);
        for (size_t k = 0; k < len; ++k)
            payload[k] = static_cast<char>(payload[k] ^ key[k & 3]);
        i += len;
        const uint8_t op = first & 0x0F;
        // What the reader writes by itself: pongs and close frames, each whole and final.
        FUZZ_CHECK(first & 0x80);
        FUZZ_CHECK(op == opPong || op == opClose);
        if (op == opClose) {
            FUZZ_CHECK(len == 2);
            FUZZ_CHECK(i == AOut.size());
        }
        frames.push_back(std::to_string(first) + ":" + payload);
    }
    return frames;
}

TOutcome Run(uint8_t ASettings, const uint8_t* AData, size_t ASize, uint8_t ASplitSeed, bool ASplit) {
    TMemoryWSConnection conn;
    const bool server = ASettings & 1;
    conn.Masked = !server;
    conn.FragmentedMessages = static_cast<TwsFragmentedMessages>(((ASettings >> 1) & 3) % 3);
    conn.ValidateUTF8 = (ASettings & 8) != 0;
    conn.RaiseDisconnectExceptions = (ASettings & 32) != 0;
    conn.MaxMessageSize = kMaxMessage;
    conn.SetTransport(trpRFC6455);
    conn.Enabled = true;
    if (ASettings & 16) {
        conn.Extensions()->SetMode(server ? appServer : appClient);
        conn.Extensions()->PerMessage_Deflate()->Enabled = true;
        conn.Extensions()->DecodeExtensions("permessage-deflate");
        conn.Extensions()->SetMaxInflatedSize(kMaxMessage);
    }
    const bool strict = conn.ValidateUTF8.load();
    auto record = [&](const std::string& AEvent, size_t ASize) {
        FUZZ_CHECK(!conn.Disconnected());
        FUZZ_CHECK(static_cast<int64_t>(ASize) <= kMaxMessage);
        conn.Events.push_back(AEvent);
    };
    conn.OnMessage = [&](TjovWSConnection*, const std::string& AText) {
        if (strict) FUZZ_CHECK(WSIsValidUTF8(reinterpret_cast<const uint8_t*>(AText.data()), AText.size()));
        record("T" + AText, AText.size());
    };
    conn.OnBinary = [&](TjovWSConnection*, TMemoryStream* AData) {
        record("B" + std::string(static_cast<const char*>(AData->Memory()), AData->Size()),
               static_cast<size_t>(AData->Size()));
    };
    conn.OnFragmented = [&](TjovWSConnection*, TMemoryStream* AData, TOpcode AOp, bool AMore) {
        record("F" + std::to_string(AOp) + (AMore ? "+" : ".") +
                   std::string(static_cast<const char*>(AData->Memory()), AData->Size()),
               static_cast<size_t>(AData->Size()));
    };
    TOutcome out;
    uint32_t state = ASplitSeed * 2654435761u + 1;
    size_t pos = 0;
    while (pos < ASize && !conn.Disconnected()) {
        size_t n = ASize - pos;
        if (ASplit) {
            state = state * 1103515245u + 12345u;
            n = std::min<size_t>(n, 1 + (state >> 16) % 16);
        }
        conn.Input.insert(conn.Input.end(), AData + pos, AData + pos + n);
        pos += n;
        try {
            conn.ReadData(server);
        } catch (const TjovWSException& e) {
            out.Errors.push_back(e.Message());
        }
    }
    out.Events = conn.Events;
    out.Frames = WrittenFrames(conn.Output, conn.Masked.load());
    out.Disconnected = conn.Disconnected();
    FUZZ_CHECK(out.Errors.size() <= 1);
    if (!out.Errors.empty()) FUZZ_CHECK(out.Disconnected);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t settings = data[0];
    const uint8_t seed = data[1];
    const TOutcome whole = Run(settings, data + 2, size - 2, seed, false);
    const TOutcome split = Run(settings, data + 2, size - 2, seed, true);
    FUZZ_CHECK(whole.Events == split.Events);
    FUZZ_CHECK(whole.Frames == split.Frames);
    FUZZ_CHECK(whole.Errors == split.Errors);
    FUZZ_CHECK(whole.Disconnected == split.Disconnected);
    return 0;
}
