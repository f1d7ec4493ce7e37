#include "jovWebSocket_Extension_PerMessage_Deflate.h"

#include <vector>

#include "Format.h"
#include "Text.h"
#include "jovWebSocket_Helpers.h"

namespace jov {

namespace {

constexpr const char* CPerMessageDeflateName = "permessage-deflate";
constexpr const char* CClientMaxWindowBits = "client_max_window_bits";
constexpr const char* CClientNoContextTakeOver = "client_no_context_takeover";
constexpr const char* CServerMaxWindowBits = "server_max_window_bits";
constexpr const char* CServerNoContextTakeOver = "server_no_context_takeover";

std::vector<std::string_view> Split(std::string_view AText, char ADelimiter) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = AText.find(ADelimiter, from);
        parts.push_back(
            AText.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

// A window size parameter: a number from 8 to 15 without a leading zero, also as a quoted string (the
// header grammar allows both); -1 for anything else.
int ParseWindowBits(std::string_view AValue) {
    std::string text = Trim(AValue);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (text.size() == 1 && text[0] >= '8' && text[0] <= '9') return text[0] - '0';
    if (text.size() == 2 && text[0] == '1' && text[1] >= '0' && text[1] <= '5') return 10 + (text[1] - '0');
    return -1;
}

// The same read of a peer's answer, which raises for a value out of range.
int ParseWindowBitsOrRaise(std::string_view AValue) {
    std::string text = Trim(AValue);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = Trim(text.substr(1, text.size() - 2));
    const int64_t value = StrToInt64(text);
    CheckWindowBits(value);
    return int(value);
}

} // namespace

void TjovWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int AValue) {
    CheckWindowBits(AValue);
    FServerMaxWindowBits = AValue;
}

void TjovWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int AValue) {
    CheckWindowBits(AValue);
    FClientMaxWindowBits = AValue;
}

void TjovWSExtension_PerMessage_Deflate::DecodeHeader(uint8_t AByte) {
    if (Active) FMessageCompressed = (AByte & 0x40) != 0;
}

void TjovWSExtension_PerMessage_Deflate::EncodeHeader(uint8_t& AByte) {
    if (Active) AByte |= 0x40;
}

std::string TjovWSExtension_PerMessage_Deflate::GetName() {
    if (Mode == appClient) return std::string(CPerMessageDeflateName) + "; " + CClientMaxWindowBits;
    return CPerMessageDeflateName;
}

bool TjovWSExtension_PerMessage_Deflate::DecodeExtension(std::string_view AText) {
    const std::vector<std::string_view> parts = Split(AText, ';');
    // The item names the extension in its first part, whole; a name that only holds it is another one.
    if (!SameText(Trim(parts.front()), CPerMessageDeflateName)) return false;
    const bool client = Mode == appClient;
    // Worked on copies: a declined item leaves the settings as they were for the next one.
    int clientBits = FClientMaxWindowBits;
    int serverBits = FServerMaxWindowBits;
    bool clientNoTakeOver = ClientNoContextTakeOver;
    bool serverNoTakeOver = ServerNoContextTakeOver;
    bool sawClientBits = false, sawClientNoTakeOver = false, sawServerBits = false,
         sawServerNoTakeOver = false;
    bool askedFor8 = false;
    std::string header = GetName();
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string part = Trim(parts[i]);
        const size_t eq = part.find('=');
        const std::string name = Trim(std::string_view(part).substr(0, eq));
        const bool hasValue = eq != std::string::npos;
        if (SameText(name, CClientMaxWindowBits) || SameText(name, CServerMaxWindowBits)) {
            const bool isClient = SameText(name, CClientMaxWindowBits);
            bool& saw = isClient ? sawClientBits : sawServerBits;
            // An offer that gives a parameter twice, or a window that is no number from 8 to 15, is
            // declined; so is server_max_window_bits without its value.
            if (!client && (saw || (!hasValue && !isClient))) return false;
            int& bits = isClient ? clientBits : serverBits;
            if (hasValue) {
                const int value = ParseWindowBits(std::string_view(part).substr(eq + 1));
                if (value < 0 && !client) return false;
                // An answer the client cannot follow ends the handshake with the value it named.
                bits = value >= 0 ? value : ParseWindowBitsOrRaise(std::string_view(part).substr(eq + 1));
            }
            saw = true;
            if (bits == 8) askedFor8 = true;
            header += Format(";%s=%d", isClient ? CClientMaxWindowBits : CServerMaxWindowBits, bits);
        } else if (SameText(name, CClientNoContextTakeOver) || SameText(name, CServerNoContextTakeOver)) {
            const bool isClient = SameText(name, CClientNoContextTakeOver);
            bool& saw = isClient ? sawClientNoTakeOver : sawServerNoTakeOver;
            if (!client && (saw || hasValue)) return false;
            saw = true;
            (isClient ? clientNoTakeOver : serverNoTakeOver) = true;
            header += std::string(";") + (isClient ? CClientNoContextTakeOver : CServerNoContextTakeOver);
        } else if (!client) {
            // A parameter this side does not know cannot be answered: the offer is declined.
            return false;
        }
    }
    if (client) {
        // The answer binds the server's side: what it does not name, the server does not promise.
        if (!sawServerBits) serverBits = 15;
        if (!sawServerNoTakeOver) serverNoTakeOver = false;
        // zlib cannot deflate with an 8-bit window, so such an answer cannot be followed.
        if (sawClientBits && clientBits == 8) throw Exception(Format("Invalid Value for WindowBits %d", 8));
    } else {
        // A server cannot deflate with the 8-bit window the offer asks for: decline this offer.
        if (askedFor8 || serverBits == 8) return false;
        // A client that did not offer the parameter may use any window; inflate with the largest.
        if (!sawClientBits) clientBits = 15;
        // Our own refusal of the client's history has to be announced, or the client would use it.
        if (clientNoTakeOver && !sawClientNoTakeOver) header += std::string(";") + CClientNoContextTakeOver;
    }
    FClientMaxWindowBits = clientBits;
    FServerMaxWindowBits = serverBits;
    ClientNoContextTakeOver = clientNoTakeOver;
    ServerNoContextTakeOver = serverNoTakeOver;
    FHeaderExtension = header;
    ResetStreams();
    return true;
}

std::string TjovWSExtension_PerMessage_Deflate::GetHeaderExtension() {
    if (Mode != appClient) return TjovWSExtension_Base::GetHeaderExtension();
    std::string offer = std::string(CPerMessageDeflateName) + "; " + CClientMaxWindowBits;
    if (FClientMaxWindowBits != 15) offer += Format("=%d", FClientMaxWindowBits);
    if (ClientNoContextTakeOver) offer += std::string(";") + CClientNoContextTakeOver;
    if (FServerMaxWindowBits != 15) offer += Format(";%s=%d", CServerMaxWindowBits, FServerMaxWindowBits);
    if (ServerNoContextTakeOver) offer += std::string(";") + CServerNoContextTakeOver;
    return "Sec-WebSocket-Extensions: " + offer;
}

bool TjovWSExtension_PerMessage_Deflate::CompressStream(TMemoryStream& AStream) {
    const bool client = Mode == appClient;
    return DoCompress(AStream, 1, client ? FClientMaxWindowBits : FServerMaxWindowBits, MemLevel,
                      !(client ? ClientNoContextTakeOver : ServerNoContextTakeOver));
}

bool TjovWSExtension_PerMessage_Deflate::DecompressStream(TMemoryStream& AStream) {
    const bool client = Mode == appClient;
    return DoDecompress(AStream, client ? FServerMaxWindowBits : FClientMaxWindowBits,
                        !(client ? ServerNoContextTakeOver : ClientNoContextTakeOver));
}

void TjovWSExtension_PerMessage_Deflate::Assign(TPersistent* ASource) {
    if (auto* source = dynamic_cast<TjovWSExtension_PerMessage_Deflate*>(ASource)) {
        TjovWSExtension_Base::Assign(ASource);
        Mode = source->Mode;
        FServerMaxWindowBits = source->FServerMaxWindowBits;
        FClientMaxWindowBits = source->FClientMaxWindowBits;
        ServerNoContextTakeOver = source->ServerNoContextTakeOver;
        ClientNoContextTakeOver = source->ClientNoContextTakeOver;
        return;
    }
    TjovWSExtension_Base::Assign(ASource);
}

} // namespace jov
