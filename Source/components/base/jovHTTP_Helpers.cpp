/*
 * Takes the query out of a request's header list, turns it into decoded names and values, and
 * escapes text for HTML. The functions share no state. GetRequestQuery returns the query still
 * encoded, SplitQueryPairs cuts it before decoding, and QueryPairValue searches the decoded pairs.
 */
#include "jovHTTP_Helpers.h"

namespace jov {

namespace {

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

} // namespace

std::string GetRequestQuery(TStringList* aHeaders) {
    if (!aHeaders || aHeaders->Count() == 0) return {};
    std::string target = aHeaders->Strings(0);
    if (target.rfind(":method", 0) == 0) {
        target.clear();
        for (int i = 0; i < aHeaders->Count(); ++i) {
            const std::string& line = aHeaders->Strings(i);
            // Both ":path=/a?x=1" and ":path:/a?x=1" give "/a?x=1", the text from index 6 on; a
            // longer name that merely starts with ":path" is passed over.
            if (line.rfind(":path", 0) == 0 && line.size() > 5 && (line[5] == '=' || line[5] == ':')) {
                target = line.substr(6);
                break;
            }
        }
    }
    const size_t q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    // A request line still has its protocol here: "GET /a?x=1 HTTP/1.1" has become "x=1 HTTP/1.1"
    // and is cut to "x=1".
    const size_t blank = query.find(' ');
    if (blank != std::string::npos) query.resize(blank);
    return query;
}

std::string URLDecodeValue(const std::string& aValue) {
    std::string out;
    out.reserve(aValue.size());
    for (size_t i = 0; i < aValue.size(); ++i) {
        const char c = aValue[i];
        if (c == '+') {
            // Both digits must lie inside the string, so a trailing "%4" is copied as it is, while
            // "%41" gives 4 * 16 + 1 = 65, "A".
            out += ' ';
        } else if (c == '%' && i + 2 < aValue.size() && HexValue(aValue[i + 1]) >= 0 &&
                   HexValue(aValue[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(aValue[i + 1]) * 16 + HexValue(aValue[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

TjovQueryPairs SplitQueryPairs(const std::string& aQuery) {
    TjovQueryPairs pairs;
    size_t start = 0;
    while (start <= aQuery.size()) {
        size_t amp = aQuery.find('&', start);
        if (amp == std::string::npos) amp = aQuery.size();
        const std::string pair = aQuery.substr(start, amp - start);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            if (eq == std::string::npos)
                pairs.emplace_back(URLDecodeValue(pair), std::string());
            else
                pairs.emplace_back(URLDecodeValue(pair.substr(0, eq)), URLDecodeValue(pair.substr(eq + 1)));
        }
        // After the last pair amp is the size, so start becomes size + 1 and ends the loop.
        start = amp + 1;
    }
    return pairs;
}

std::string QueryPairValue(const TjovQueryPairs& aPairs, const std::string& aName) {
    for (const auto& [name, value] : aPairs)
        if (name == aName) return value;
    return {};
}

std::string HTMLEscape(const std::string& aText) {
    std::string out;
    out.reserve(aText.size());
    for (char c : aText) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace jov
