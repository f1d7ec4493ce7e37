// The requests the inner HTTP server processes for the component: bearer tokens, the authentication
// gate, forwarding (jovWebSocket_Server.forward.cpp), files under the document root and the program's own
// GET and other handlers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Files.h"
#include "Text.h"
#include "jovHTTP_JWT_Server.h"
#include "jovHTTP_OAuth2_Server.h"
#include "jovWebSocket_DocumentCache.h"
#include "jovWebSocket_Server.h"

namespace jov {

namespace {

inline constexpr const char* kBasicRealm = "Ravelnet 4.4.8";

TjovHTTPComponentServer_OAuth2* LinkedOAuth2(TjovWSServer_Net_Base* AServer) {
    return dynamic_cast<TjovHTTPComponentServer_OAuth2*>(AServer->Authentication()->OAuth()->OAuth2());
}

TjovHTTPComponentServer_JWT* LinkedJWT(TjovWSServer_Net_Base* AServer) {
    return AServer->Authentication()->JWT()->JWT();
}

// The canonical form of a path, or empty when it cannot be resolved.
std::string RealPath(const std::string& APath) {
    char* resolved = ::realpath(APath.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// The request's document as a relative path of plain segments; false when it holds a NUL, a backslash
// or a ".." segment (an empty or "." segment is dropped).
bool RelativeDocumentPath(const std::string& ADocument, std::string& APath) {
    if (ADocument.find('\0') != std::string::npos || ADocument.find('\\') != std::string::npos) return false;
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= ADocument.size()) {
        size_t slash = ADocument.find('/', start);
        if (slash == std::string::npos) slash = ADocument.size();
        const std::string segment = ADocument.substr(start, slash - start);
        start = slash + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return false;
        segments.push_back(segment);
    }
    APath.clear();
    for (const std::string& segment : segments) {
        if (!APath.empty()) APath += '/';
        APath += segment;
    }
    return !APath.empty();
}

constexpr int kResolveByRealPath = -2;

// The file at ARelative under ARoot when no symbolic link lies on the way to it (the kernel then vouches
// that it is beneath the root, with no realpath walk); -1 when there is no such file, kResolveByRealPath
// when a link was met (or the kernel cannot tell) and the full check must decide.
int OpenPlainDocument(const std::string& ARoot, const std::string& ARelative) {
    errno = 0;
    int fd = OpenBeneathRoot(ARoot, ARelative, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int error = errno;
    if (fd < 0)
        fd = error == ELOOP || error == EXDEV || error == ENOSYS || error == EPERM || error == EAGAIN
                 ? kResolveByRealPath
                 : -1;
    return fd;
}

// A file of the document root, opened by the server; closed with the stream. Its size is the one seen
// when it was opened: the answer's length and the octets read agree, and no call asks for it again.
class TDocumentFileStream : public THandleStream {
public:
    TDocumentFileStream(int AHandle, int64_t ASize) : THandleStream(AHandle), FSize(ASize) {}
    ~TDocumentFileStream() override { ::close(FHandle); }
    int64_t Size() override { return FSize; }
    TDocumentFileStream(const TDocumentFileStream&) = delete;
    TDocumentFileStream& operator=(const TDocumentFileStream&) = delete;

private:
    int64_t FSize;
};

} // namespace

void TjovWSHTTPServer::OnHTTPParseAuthenticationEvent(TNetContext* AContext, const std::string& AAuthType,
                                                      const std::string& AAuthData, std::string& VUsername,
                                                      std::string& VPassword, bool& VHandled) {
    std::shared_ptr<TjovWSConnectionServer> connection = ConnectionOf(AContext);
    if (!connection) return;
    TjovWSConnectionAuthentication* auth = connection->Authentication();
    // Each request of a kept-alive connection is judged by its own credentials.
    auth->Authenticated = false;
    auth->AuthType = authNone;
    const bool bearer = UpperCase(AAuthType) == "BEARER";
    if (bearer) {
        if (TjovHTTPComponentServer_OAuth2* oauth2 = LinkedOAuth2(this)) {
            auth->AuthType = authOAuth2;
            auth->Authenticated = oauth2->IsOAuth2TokenValid(connection.get(), AAuthData);
            // Handled either way: a refused token is answered by the gate, once.
            VHandled = true;
            return;
        }
        if (TjovHTTPComponentServer_JWT* jwt = LinkedJWT(this)) {
            auth->AuthType = authJWT;
            auth->Authenticated = jwt->IsJWTTokenValid(connection.get(), AAuthData);
            VHandled = true;
            return;
        }
    }
    if (OnUnknownAuthentication)
        OnUnknownAuthentication(connection.get(), AAuthType, AAuthData, VUsername, VPassword, VHandled);
}

bool TjovWSHTTPServer::CheckBasicAuthentication(TjovWSConnectionServer* Connection,
                                                TNetHTTPRequestInfo* ARequestInfo,
                                                TNetHTTPResponseInfo* AResponseInfo) {
    bool authenticated = false;
    TjovWSConnectionAuthentication* auth = Connection->Authentication();
    if (ARequestInfo->AuthExists && auth->AuthType != authOAuth2 && auth->AuthType != authJWT) {
        auth->AuthType = authBasic;
        Authenticator()->OnServerAuthenticationEvent(Connection, ARequestInfo->AuthUsername,
                                                     ARequestInfo->AuthPassword, authenticated);
        auth->Authenticated = authenticated;
        if (authenticated) {
            auth->User = ARequestInfo->AuthUsername;
            auth->Password = ARequestInfo->AuthPassword;
        }
    }
    if (!authenticated) AResponseInfo->AuthRealm = kBasicRealm;
    return authenticated;
}

bool TjovWSHTTPServer::CheckHTTPAuthentication(TjovWSConnectionServer* Connection,
                                               TNetHTTPRequestInfo* ARequestInfo,
                                               TNetHTTPResponseInfo* AResponseInfo) {
    if (!Authentication()->Enabled) return true;
    TjovWSConnectionAuthentication* auth = Connection->Authentication();
    // OAuth 2 tokens are bearer secrets: they count only over TLS.
    const bool oauth2 = SSL() && LinkedOAuth2(this) != nullptr;
    const bool jwt = LinkedJWT(this) != nullptr;
    const bool basic = Authentication()->Basic()->Enabled;
    if (ARequestInfo->AuthExists && auth->Authenticated &&
        ((oauth2 && auth->AuthType == authOAuth2) || (jwt && auth->AuthType == authJWT)))
        return true;
    const bool bearerGiven =
        ARequestInfo->AuthExists && (auth->AuthType == authOAuth2 || auth->AuthType == authJWT);
    if (basic && !bearerGiven && CheckBasicAuthentication(Connection, ARequestInfo, AResponseInfo))
        return true;
    // Refused, also when no check applies: a gate that is on never lets a request through unchecked.
    auth->Authenticated = false;
    AResponseInfo->SetResponseNo(401);
    AResponseInfo->ContentText = "Unauthorized";
    if (oauth2 || jwt)
        AResponseInfo->WWWAuthenticate().Add(bearerGiven ? "Bearer error=\"invalid_token\"" : "Bearer");
    if (basic && bearerGiven) AResponseInfo->AuthRealm.clear();
    if (basic && !bearerGiven) AResponseInfo->AuthRealm = kBasicRealm;
    AResponseInfo->SetCloseConnection(true);
    return false;
}

bool TjovWSHTTPServer::ServeDocumentFile(TjovWSConnectionServer*, TNetHTTPRequestInfo* ARequestInfo,
                                         TNetHTTPResponseInfo* AResponseInfo) {
    const std::string root = DocumentRoot();
    if (root.empty()) return false;
    std::string relative;
    if (!RelativeDocumentPath(ARequestInfo->Document, relative)) return false;
    // A small file read before and unchanged since is answered from its copy, with no file opened.
    TjovDocumentCache& cache = TjovDocumentCache::Shared();
    std::shared_ptr<const TjovCachedDocument> cached = cache.Find(root, relative);
    std::string file;
    int fd = cached ? -1 : OpenPlainDocument(root, relative);
    const bool plain = fd >= 0;
    if (cached || fd >= 0) {
        // No link on the way: the file's real name ends in the relative path, which is all the type needs.
        file = relative;
    } else if (fd == kResolveByRealPath) {
        const std::string realRoot = RealPath(root);
        if (realRoot.empty()) return false;
        // Symbolic links are followed, but what they lead to must still lie under the root.
        file = RealPath(realRoot + "/" + relative);
        if (file.empty() || file.size() <= realRoot.size() + 1 ||
            file.compare(0, realRoot.size(), realRoot) != 0 ||
            (realRoot != "/" && file[realRoot.size()] != '/'))
            return false;
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    std::unique_ptr<TStream> stream;
    if (!cached) {
        if (fd < 0) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
        // Only a file reached without a link is kept: the copy's check walks the same way.
        if (plain) cached = cache.Store(root, relative, fd, st);
        if (cached) {
            ::close(fd);
        } else {
            // The response reads the file as it sends it, a piece at a time: a file of any size costs a
            // download one piece of memory, never the whole file.
            stream = std::make_unique<TDocumentFileStream>(fd, static_cast<int64_t>(st.st_size));
            // A file within the first read-ahead gains nothing from the hint.
            if (st.st_size > 128 * 1024) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }
    if (cached) stream = std::make_unique<TjovCachedDocumentStream>(std::move(cached));
    AResponseInfo->SetContentType(GetHTTPServer()->MIMETable()->GetFileMIMEType(file));
    if (!Charset.empty()) AResponseInfo->CharSet = Charset;
    AResponseInfo->FreeContentStream = true;
    AResponseInfo->SetContentStream(stream.release());
    return true;
}

void TjovWSHTTPServer::AddAltSvcHeader(TjovWSConnectionServer* Connection,
                                       TNetHTTPResponseInfo* AResponseInfo) {
    if (Connection != nullptr && !Connection->AltSvc.empty())
        AResponseInfo->CustomHeaders().Add(Connection->AltSvc);
}

void TjovWSHTTPServer::OnHTTPCommandGetEvent(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                             TNetHTTPResponseInfo* AResponseInfo) {
    std::shared_ptr<TjovWSConnectionServer> connection = ConnectionOf(AContext);
    if (!connection) return;
    // Only a request the gate admits may reach another server.
    if (!CheckHTTPAuthentication(connection.get(), ARequestInfo, AResponseInfo)) return;
    if (DoForwardHTTP(connection.get(), ARequestInfo, AResponseInfo)) return;
    if (ServeDocumentFile(connection.get(), ARequestInfo, AResponseInfo)) return;
    if (OnCommandGet) {
        OnCommandGet(AContext, ARequestInfo, AResponseInfo);
        AddAltSvcHeader(connection.get(), AResponseInfo);
    }
}

void TjovWSHTTPServer::OnHTTPCommandOtherEvent(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                                               TNetHTTPResponseInfo* AResponseInfo) {
    std::shared_ptr<TjovWSConnectionServer> connection = ConnectionOf(AContext);
    if (!connection) return;
    // Only a request the gate admits may reach another server.
    if (!CheckHTTPAuthentication(connection.get(), ARequestInfo, AResponseInfo)) return;
    if (DoForwardHTTP(connection.get(), ARequestInfo, AResponseInfo)) return;
    if (OnCommandOther) {
        OnCommandOther(AContext, ARequestInfo, AResponseInfo);
        AddAltSvcHeader(connection.get(), AResponseInfo);
    }
}

} // namespace jov
