// The vocabulary the HTTP/2 code shares: frame types, error codes, stream states and frame roles, the
// HTTP/2 error exception, the request record of a client or promised stream, and the push-promise list.
#pragma once

#include <cstdint>
#include <string>

#include "DateTime.h"
#include "Exceptions.h"
#include "Objects.h"
#include "StringList.h"
#include "jovWebSocket_Classes_Queues.h"

namespace jov {

// The first ten carry the type codes 0 to 9 of RFC 9113; h2ftUNKNOWN stands for any other code.
enum Th2FrameType : uint8_t {
    h2ftDATA,
    h2ftHEADERS,
    h2ftPRIORITY,
    h2ftRST_STREAM,
    h2ftSETTINGS,
    h2ftPUSH_PROMISE,
    h2ftPING,
    h2ftGOAWAY,
    h2ftWINDOW_UPDATE,
    h2ftCONTINUATION,
    h2ftUNKNOWN
};

// The values 0 to 13 of RFC 9113 section 7.
enum Th2ErrorCodes : uint32_t {
    h2erNO_ERROR,
    h2erPROTOCOL_ERROR,
    h2erINTERNAL_ERROR,
    h2erFLOW_CONTROL_ERROR,
    h2erSETTINGS_TIMEOUT,
    h2erSTREAM_CLOSED,
    h2erFRAME_SIZE_ERROR,
    h2erREFUSED_STREAM,
    h2erCANCEL,
    h2erCOMPRESSION_ERROR,
    h2erCONNECT_ERROR,
    h2erENHANCE_YOUR_CALM,
    h2erINADEQUATE_SECURITY,
    h2erHTTP_1_1_REQUIRED
};

// Whether an error ends the connection (GOAWAY) or only its stream (RST_STREAM).
enum Th2ErrorResponse { h2errGO_AWAY, h2errRST_STREAM };

// Which side of a connection a frame object works for, and in which direction.
enum Th2FrameRole { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

enum Th2StreamState {
    h2ssIdle,
    h2ssReservedLocal,
    h2ssReservedRemote,
    h2ssOpen,
    h2ssHalfClosedLocal,
    h2ssHalfClosedRemote,
    h2ssClosed
};

enum Th2Methods {
    h2meHead,
    h2meGet,
    h2mePost,
    h2meOptions,
    h2meTrace,
    h2mePut,
    h2meDelete,
    h2meConnect,
    h2mePatch
};

// "HEAD", "GET", ... in the order of Th2Methods.
const char* Th2MethodText(Th2Methods aMethod);
// True with the method of an exact method text.
bool Th2MethodFromText(std::string_view aText, Th2Methods& aMethod);

class TjovHTTP2Exception : public Exception {
public:
    TjovHTTP2Exception(Th2ErrorCodes aErrorCode, std::string Msg,
                       Th2ErrorResponse aErrorResponse = h2errGO_AWAY, uint32_t aStreamIdentifier = 0)
        : Exception(std::move(Msg)), ErrorCode(aErrorCode), ErrorResponse(aErrorResponse),
          StreamIdentifier(aStreamIdentifier) {}

    Th2ErrorCodes ErrorCode;
    Th2ErrorResponse ErrorResponse;
    // The stream an RST_STREAM names.
    uint32_t StreamIdentifier;
};

// Every protocol error of the HTTP/2 code is raised here; the connection layer turns it into a frame.
[[noreturn]] void RaiseHTTP2Error(Th2ErrorCodes aErrorCode, const std::string& aMessage,
                                  Th2ErrorResponse aErrorResponse = h2errGO_AWAY,
                                  uint32_t aStreamIdentifier = 0);

// The request of a client stream or of a promised stream.
class TjovHTTP2Request : public TPersistent {
public:
    TjovHTTP2Request();
    ~TjovHTTP2Request() override;

    // From another request: every field, the custom headers and cookies by their text, and Redirect.
    void Assign(TPersistent* aSource) override;

    void AddCookie(const std::string& aName, const std::string& aValue);
    void ClearCookies();
    // "a=1;b=2"; empty without cookies.
    std::string GetCookiesHeader();

    std::string Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
    std::string AcceptCharSet, AcceptEncoding, AcceptLanguage, BearerToken, CacheControl, CharSet, Connection,
        ContentDisposition, ContentType, ContentVersion, ETag, From, Host, ID, Password, Referer,
        TransferEncoding, Username;
    std::string UserAgent = "Mozilla/5.0 (Ravelnet 4.4.8)";
    bool BasicAuthentication = false;
    bool BearerAuthentication = false;
    TDateTime Date = 0;
    TDateTime Expires = 0;
    TDateTime LastModified = 0;

    TStringList* CustomHeaders() const { return FCustomHeaders.get(); }
    void SetCustomHeaders(TStrings* aValue) { FCustomHeaders->Assign(aValue); }
    // name=value lines, made on first use.
    TStringList* Cookies();

    Th2Methods Method = h2meGet;
    std::string URL;
    bool Redirect = false;

private:
    TOwned<TStringList> FCustomHeaders;
    TOwned<TStringList> FCookies;
};

class TjovHTTP2PushPromiseItem : public TjovQueueItemBase {
public:
    ~TjovHTTP2PushPromiseItem() override;
    // Made on first use.
    TStringList* Links();
    bool HasLinks() const { return FLinks && FLinks->Count() > 0; }

private:
    TOwned<TStringList> FLinks;
};

// Request path -> the paths to push when it is requested.
class TjovHTTP2PushPromiseList : public TjovQueue {
public:
    TjovHTTP2PushPromiseList() { OwnObjects = true; }

    void AddPushPromise(const std::string& aPath, TStrings* aLinks);
    // The links of the first item of that path; nullptr when there is none or its list is empty. The list
    // stays the item's.
    TStringList* GetPushPromiseLinks(const std::string& aPath) const;
};

} // namespace jov
