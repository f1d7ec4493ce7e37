// The root of the traffic-log intercepts: one line per block of octets a connection reads or writes,
// and a status line when it connects and disconnects. Subclasses decide where the lines go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "DateTime.h"
#include "jovNetIntercept.h"

namespace jov {

inline constexpr const char* RSLogConnected = "Connected.";
inline constexpr const char* RSLogDisconnected = "Disconnected.";
// Stands in for the value of a header that carries credentials.
inline constexpr const char* NetLogRedactedValue = " [redacted]";
// Stands in for the secret after the scheme is kept ("Authorization: Bearer ***").
inline constexpr const char* NetLogMaskedSecret = " ***";

// Drops the values of the headers that carry credentials (Authorization, Proxy-Authorization, Cookie,
// Set-Cookie) from logged traffic. It keeps its place between blocks, so a header split across two
// reads is caught all the same; one instance per direction of a connection.
class TNetLogRedactor {
public:
    // AData with every credential value replaced by NetLogRedactedValue.
    std::string Filter(std::string_view AData);
    // Back to the start of a line (a new connection).
    void Reset();
    // AText alone, from the start of a line (decoded texts).
    static std::string FilterText(std::string_view AText);

    // Authorization and Proxy-Authorization keep their scheme word and the rest becomes " ***"; cookie
    // values become " ***". Off: every credential value becomes NetLogRedactedValue.
    bool KeepScheme = false;

private:
    enum TState { rsName, rsSkip, rsValue, rsScheme };
    TState FState = rsName;
    // The header name read so far on this line, lower-case; in rsScheme the scheme word read so far.
    std::string FName;
};

class TNetLogBase : public TNetConnectionIntercept {
public:
    explicit TNetLogBase(TComponent* AOwner = nullptr) : TNetConnectionIntercept(AOwner) {}
    ~TNetLogBase() override = default;

    // Closes the log while the subclass is still whole.
    void BeforeDestruction() override;
    // A log made active in stored properties opens now.
    void Loaded() override;

    bool Active() const { return FActive.load(); }
    // While loading or designing the value is only stored; otherwise a change opens or closes the log.
    virtual void SetActive(bool AValue);

    // Each line carries the local date and time.
    bool LogTime = true;
    // CR LF, lone CR and lone LF of the data are written as <EOL>, <CR> and <LF>.
    bool ReplaceCRLF = true;
    // Credentials are logged as their scheme and "***" ("Authorization: Bearer ***"), not as
    // NetLogRedactedValue. Set before the log is used.
    bool KeepAuthScheme = false;

    void Connect(TComponent* AConnection) override;
    void Disconnect() override;
    void Receive(TNetBytes& VBuffer) override;
    void Send(TNetBytes& VBuffer) override;

    virtual void LogStatus(const std::string& AText) = 0;
    // AData holds one character per octet.
    virtual void LogRecv(TDateTime ATimeStamp, const std::string& AData) = 0;
    virtual void LogSend(TDateTime ATimeStamp, const std::string& AData) = 0;

    // The time stamp as it goes into a line: the date-time text, or empty without LogTime.
    std::string TimeText(TDateTime ATimeStamp) const;
    // AData as it goes into a line (ReplaceCRLF applied).
    std::string DataText(std::string_view AData) const;

protected:
    virtual void Open() {}
    virtual void Close() {}

private:
    std::atomic<bool> FActive{false};
    // Each direction keeps its place in the header lines; sends may come from several threads.
    std::mutex FRedactLock;
    TNetLogRedactor FRecvRedactor;
    TNetLogRedactor FSendRedactor;
};

// The CR LF replacement of the traffic logs.
std::string NetLogReplaceCRLF(std::string_view AData);

} // namespace jov
