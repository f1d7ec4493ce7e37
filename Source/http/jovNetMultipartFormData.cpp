/*
 * Builds a multipart/form-data body and hands it out as a read-only stream, so an upload need not
 * be held in memory as a whole. Each field turns itself into a part: a header from
 * BuildPartHeader, then its data from OpenPartData, taken from either a text value or a stream.
 * ReadIntoBytes walks the fields in order, passing headers and line ends through a small internal
 * buffer and copying part data straight from the open input stream, then adds the closing
 * boundary. ComputeBodySize adds up FieldSize of the fields, which has to agree byte for byte with
 * what reading delivers. Seeking to the start makes the next read begin again at the first field.
 */
#include "jovNetMultipartFormData.h"

#include <algorithm>
#include <cstring>

#include "Random.h"
#include "Text.h"
#include "jovNetCharsets.h"
#include "jovNetCoderHeader.h"
#include "jovNetCoderMIME.h"
#include "jovNetCoderQuotedPrintable.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetHeaderList.h"

namespace jov {

namespace {

const char* const CRLF = "\r\n";

// A name inside a quoted header parameter: a quote or backslash would end or bend the quoting, and a
// line break would start a header of the sender's choosing.
std::string QuotedParamText(const std::string& AText) {
    // CR and LF pass through here unchanged; BuildPartHeader has them replaced before it calls
    // this. The text a"b\c comes out as a\"b\\c.
    std::string out;
    out.reserve(AText.size());
    for (char c : AText) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Replaces CR, LF and NUL by percent codes, so a name with "a", CR, LF, "b" becomes a%0D%0Ab and
// stays on its header line. Other characters, "%" included, are copied as they are.
std::string WithoutLineBreaks(const std::string& AText) {
    std::string out;
    out.reserve(AText.size());
    for (char c : AText) {
        if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else if (c == '\0')
            out += "%00";
        else
            out += c;
    }
    return out;
}

// Compares ignoring case, so "BASE64" selects base64. An empty transfer matches no name and
// therefore counts as plain in IsPlainTransfer.
bool IsTransfer(const std::string& AValue, const char* AName) {
    return SameText(AValue, AName);
}

// Whether the transfer writes the data as it is (the plain transfers and unknown values).
bool IsPlainTransfer(const std::string& ATransfer) {
    return !IsTransfer(ATransfer, "quoted-printable") && !IsTransfer(ATransfer, "base64");
}

void WriteBytes(TStream* AStream, const TNetBytes& ABytes) {
    if (!ABytes.empty()) AStream->WriteBuffer(ABytes.data(), static_cast<int64_t>(ABytes.size()));
}

void WriteText(TStream* AStream, const std::string& AText) {
    if (!AText.empty()) AStream->WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
}

std::string NewBoundary() {
    // Random, so no field's data can contain it by accident or by design.
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The result is always 32 characters long: eight dashes and one character for each of the 24
    // bytes. The remainder by 62 stays within the alphabet and never reaches its closing NUL; a
    // byte of 200 gives index 14, the letter "e".
    uint8_t bytes[24];
    RandomBytes(bytes, sizeof(bytes));
    std::string out = "--------";
    for (uint8_t b : bytes)
        out += alphabet[b % 62];
    return out;
}

} // namespace

// ---- TNetFormDataField ---------------------------------------------------------------------------------

TNetFormDataField::TNetFormDataField(TCollection* ACollection) : TCollectionItem(ACollection) {
    // Chooses how non-ASCII names are encoded in the part header. ISO-8859-1 gets 'Q'; any other
    // known charset gets 'B' under its own name. Index 0, an index outside the table and
    // UNICODE-1-1 all end up as 'B' with UTF-8.
    const int index = SystemDefaultCharSet();
    const std::string name = index > 0 && index < NetCharsetCount ? NetCharsets[index].Name : "";
    if (SameText(name, "ISO-8859-1")) {
        FHeaderEncoding = 'Q';
        FHeaderCharSet = name;
    } else if (SameText(name, "UNICODE-1-1") || name.empty()) {
        FHeaderEncoding = 'B';
        FHeaderCharSet = "UTF-8";
    } else {
        FHeaderEncoding = 'B';
        FHeaderCharSet = name;
    }
}

TNetFormDataField::~TNetFormDataField() {
    FreeOwnedStream();
}

// Frees the stream only when the field owns it, otherwise just forgets it. Both members are reset
// in either case, so ownership never carries over to the next stream and a second call does
// nothing.
void TNetFormDataField::FreeOwnedStream() {
    if (FFieldStream != nullptr && FCanFreeFieldStream) {
        TStream* s = FFieldStream;
        FFieldStream = nullptr;
        Free(s);
    }
    FFieldStream = nullptr;
    FCanFreeFieldStream = false;
}

TNetFormDataFields* TNetFormDataField::Fields() const {
    return static_cast<TNetFormDataFields*>(Collection());
}

TNetMultiPartFormDataStream* TNetFormDataField::Parent() const {
    TNetFormDataFields* fields = Fields();
    return fields != nullptr ? fields->MultipartFormDataStream() : nullptr;
}

// Keeps only what follows the last slash or backslash, so the directories of a local path are not
// sent: "C:\docs\a.txt" is stored as "a.txt". A path that ends in a separator gives an empty name,
// and then BuildPartHeader writes no filename.
void TNetFormDataField::SetFileName(const std::string& AValue) {
    const size_t p = AValue.find_last_of("/\\");
    FFileName = p == std::string::npos ? AValue : AValue.substr(p + 1);
}

void TNetFormDataField::SetCharset(const std::string& AValue) {
    CheckHeaderText(AValue, "Charset");
    FCharset = AValue;
}

void TNetFormDataField::SetHeaderCharSet(const std::string& AValue) {
    CheckHeaderText(AValue, "HeaderCharSet");
    FHeaderCharSet = AValue;
}

// Splits a charset parameter off the type: "text/html; charset=utf-8" leaves the type in
// FContentType and "utf-8" in FCharset, and BuildPartHeader joins them again. FCharset is replaced
// on every call, even when the value names no charset, so SetCharset has to come after this method
// to have an effect.
void TNetFormDataField::SetContentType(const std::string& AValue) {
    CheckHeaderText(AValue, "ContentType");
    std::string value = AValue;
    // An empty value is filled in from the file name, so SetFileName must have been called before
    // for the type to follow the file.
    if (value.empty()) value = FFileName.empty() ? "application/octet-stream" : MIMETypeOfFile(FFileName);
    std::string charset;
    const std::string rest = RemoveHeaderParam(value, "charset", charset, QuoteMIME);
    // Both checks run before either member is assigned, so a refused value leaves the field as it
    // was.
    CheckHeaderText(charset, "Charset");
    FContentType = rest;
    if (!charset.empty()) {
        FCharset = charset;
    } else if (SameText(HeaderMediaType(rest).substr(0, 5), "text/")) {
        FCharset = "us-ascii";
    } else {
        FCharset.clear();
    }
}

// Accepts the five listed names, ignoring case, or an empty text, which makes BuildPartHeader
// leave out the Content-Transfer-Encoding line.
void TNetFormDataField::SetContentTransfer(const std::string& AValue) {
    static const char* const names[] = {"7bit", "8bit", "binary", "quoted-printable", "base64"};
    if (!AValue.empty() &&
        std::none_of(std::begin(names), std::end(names), [&](const char* n) { return SameText(AValue, n); }))
        ENetUnsupportedTransfer::Toss(RSMFDInvalidTransfer);
    FContentTransfer = AValue;
}

void TNetFormDataField::SetHeaderEncoding(char AValue) {
    if (AValue == FHeaderEncoding) return;
    // Lower case is accepted and stored in upper case, 'q' as 'Q'; the digit '8' passes unchanged.
    const char upper = AValue >= 'a' && AValue <= 'z' ? static_cast<char>(AValue - 'a' + 'A') : AValue;
    if (upper != 'Q' && upper != 'B' && upper != '8') ENetUnsupportedEncoding::Toss(RSMFDInvalidEncoding);
    FHeaderEncoding = upper;
}

// A field holds either a stream or a text value. This getter raises when there is no stream, and
// FieldValue raises when there is one, so callers must know which kind they have.
TStream* TNetFormDataField::FieldStream() const {
    if (FFieldStream == nullptr) ENetInvalidObjectType::Toss(RSMFDInvalidObjectType);
    return FFieldStream;
}

// The field does not own the new stream: the caller keeps it alive as long as the field may use
// it, or hands it over with SetCanFreeFieldStream afterwards.
void TNetFormDataField::SetFieldStream(TStream* AValue) {
    if (AValue == nullptr) ENetInvalidObjectType::Toss(RSMFDInvalidObjectType);
    // Setting the same stream again must not go through FreeOwnedStream, which could free the very
    // stream being set. It only takes ownership away from the field.
    if (AValue == FFieldStream) {
        FCanFreeFieldStream = false;
        return;
    }
    FreeOwnedStream();
    FFieldStream = AValue;
    FFieldValue.clear();
}

const std::string& TNetFormDataField::FieldValue() const {
    if (FFieldStream != nullptr) ENetInvalidObjectType::Toss(RSMFDInvalidObjectType);
    return FFieldValue;
}

void TNetFormDataField::SetFieldValue(const std::string& AValue) {
    FreeOwnedStream();
    FFieldValue = AValue;
}

// Produces the boundary line, the header lines and the blank line that ends them. There is no line
// break in front of the boundary, because the data of the part before it must already have ended
// its line.
std::string TNetFormDataField::BuildPartHeader() const {
    // Line breaks are taken out before encoding, so the only ones left are the encoder's own folds;
    // quoting is escaped after it, so encoded words stay intact.
    auto nameText = [&](const std::string& AText) {
        return QuotedParamText(
            EncodeHeaderText(WithoutLineBreaks(AText), "", FHeaderEncoding, FHeaderCharSet));
    };
    // A field outside a form stream has no boundary; its first line is then just "--".
    TNetMultiPartFormDataStream* parent = Parent();
    const std::string boundary = parent != nullptr ? parent->Boundary() : std::string();
    std::string out = FormatEnglish("%s\r\nContent-Disposition: form-data; name=\"%s\"", "--" + boundary,
                                    nameText(FFieldName));
    if (!FFileName.empty()) out += FormatEnglish("; filename=\"%s\"", nameText(FFileName));
    out += CRLF;
    if (!FContentType.empty()) {
        out += FormatEnglish("Content-Type: %s", FContentType);
        if (!FCharset.empty()) out += FormatEnglish("; charset=\"%s\"", FCharset);
        out += CRLF;
    }
    if (!FContentTransfer.empty())
        out += FormatEnglish("Content-Transfer-Encoding: %s\r\n", FContentTransfer);
    out += CRLF;
    return out;
}

// Encodes the text value as it goes into the body, including the CRLF that the 8bit, binary,
// base64 and plain branches add. For quoted-printable the encoder's output is taken as it stands,
// with nothing added here.
TNetBytes TNetFormDataField::ValueData() const {
    TNetBytes out;
    auto appendCRLF = [&]() {
        out.push_back('\r');
        out.push_back('\n');
    };
    if (IsTransfer(FContentTransfer, "8bit") || IsTransfer(FContentTransfer, "binary")) {
        out = EncodingForCharset(FCharset)->GetBytes(FFieldValue);
        appendCRLF();
    } else if (IsTransfer(FContentTransfer, "quoted-printable")) {
        TOwned<TBytesStream> src =
            MakeOwned<TBytesStream>(EncodingForCharset(FCharset)->GetBytes(FFieldValue));
        TOwned<TBytesStream> dest = MakeOwned<TBytesStream>();
        TOwned<TNetEncoderQuotedPrintable> enc = MakeOwned<TNetEncoderQuotedPrintable>();
        enc->Encode(src.get(), dest.get());
        out = dest->Bytes();
    } else if (IsTransfer(FContentTransfer, "base64")) {
        const std::string text =
            TNetEncoderMIME::EncodeBytes(EncodingForCharset(FCharset)->GetBytes(FFieldValue));
        out.assign(text.begin(), text.end());
        appendCRLF();
    } else {
        // Reached for 7bit and for an empty transfer. FCharset plays no part in this branch.
        out = SharedASCIIEncoding()->GetBytes(FFieldValue);
        appendCRLF();
    }
    return out;
}

// Writes the whole field stream in encoded form, whatever its position was, and leaves that
// position moved; FieldSize puts it back afterwards. FFieldStream must be set. Only the base64
// branch adds a CRLF itself.
void TNetFormDataField::EncodeStreamData(TStream* ADest) const {
    FFieldStream->Seek(0, soBeginning);
    if (IsTransfer(FContentTransfer, "quoted-printable")) {
        TOwned<TNetEncoderQuotedPrintable> enc = MakeOwned<TNetEncoderQuotedPrintable>();
        enc->Encode(FFieldStream, ADest);
    } else {
        TOwned<TNetEncoderMIME> enc = MakeOwned<TNetEncoderMIME>();
        enc->Encode(FFieldStream, ADest);
        WriteText(ADest, CRLF);
    }
}

// Returns the data of the part, positioned at its start, or nullptr for an empty text value. AFree
// tells the caller who owns the result: true for a temporary memory stream the caller must free,
// false for the field's own stream, which it must leave alone. An encoded field stream is held in
// memory in full while it is sent.
TStream* TNetFormDataField::OpenPartData(bool& AFree) {
    AFree = false;
    if (FFieldStream != nullptr) {
        if (IsPlainTransfer(FContentTransfer)) {
            FFieldStream->Seek(0, soBeginning);
            return FFieldStream;
        }
        TOwned<TMemoryStream> data = MakeOwned<TMemoryStream>();
        EncodeStreamData(data.get());
        data->Seek(0, soBeginning);
        AFree = true;
        return data.release();
    }
    if (FFieldValue.empty()) return nullptr;
    TOwned<TMemoryStream> data = MakeOwned<TMemoryStream>();
    WriteBytes(data.get(), ValueData());
    data->Seek(0, soBeginning);
    AFree = true;
    return data.release();
}

// The cases here mirror OpenPartData and ReadIntoBytes. A change to the bytes written there must
// be made here as well, or the computed size no longer fits the body.
int64_t TNetFormDataField::FieldSize() {
    // Counted by the very code that produces the bytes, so the announced size cannot drift from them.
    int64_t size = static_cast<int64_t>(Shared8BitEncoding()->GetBytes(BuildPartHeader()).size());
    if (FFieldStream != nullptr) {
        // The 2 is the CRLF that ReadIntoBytes appends after a stream it does not own. The full
        // size counts, since OpenPartData rewinds the stream before sending it.
        if (IsPlainTransfer(FContentTransfer)) return size + FFieldStream->Size() + 2;
        // Counting runs the encoder over the real stream, so the position is restored both on
        // success and when the encoder throws.
        const int64_t pos = FFieldStream->Position();
        TOwned<TNetCalculateSizeStream> counter = MakeOwned<TNetCalculateSizeStream>();
        try {
            EncodeStreamData(counter.get());
        } catch (...) {
            FFieldStream->Seek(pos, soBeginning);
            throw;
        }
        FFieldStream->Seek(pos, soBeginning);
        return size + counter->Size();
    }
    // For an empty value OpenPartData returns nullptr and ReadIntoBytes sends a bare CRLF, the 2
    // bytes counted here.
    if (FFieldValue.empty()) return size + 2;
    return size + static_cast<int64_t>(ValueData().size());
}

// ---- TNetFormDataFields --------------------------------------------------------------------------------

TNetFormDataFields::TNetFormDataFields(TNetMultiPartFormDataStream* AMPStream)
    : TCollection(ItemClass<TNetFormDataField>()), FParentStream(AMPStream) {}

// ---- TNetMultiPartFormDataStream -----------------------------------------------------------------------

TNetMultiPartFormDataStream::TNetMultiPartFormDataStream()
    : FBoundary(NewBoundary()), FRequestContentType("multipart/form-data; boundary=" + FBoundary),
      FFields(MakeOwned<TNetFormDataFields>(this)) {}

TNetMultiPartFormDataStream::~TNetMultiPartFormDataStream() {
    FreeInputStream();
}

// The input stream may belong to a field, so it is freed only when OpenPartData marked it as
// temporary.
void TNetMultiPartFormDataStream::FreeInputStream() {
    if (FInputStream != nullptr && FFreeInputStream) Free(FInputStream);
    FInputStream = nullptr;
    FFreeInputStream = false;
}

// The order of the setters matters: SetContentType replaces the charset, so an explicit ACharset
// is applied after it. The item stays in a TOwned until every setter has accepted its value, so a
// throw does not leave a half-built field behind.
TNetFormDataField* TNetMultiPartFormDataStream::AddFormField(const std::string& AFieldName,
                                                             const std::string& AFieldValue,
                                                             const std::string& ACharset,
                                                             const std::string& AContentType,
                                                             const std::string& AFileName) {
    TOwned<TNetFormDataField> item(FFields->Add());
    item->SetFileName(AFileName);
    item->SetFieldName(AFieldName);
    item->SetFieldValue(AFieldValue);
    item->SetContentType(AContentType.empty() ? std::string("text/plain") : AContentType);
    if (!ACharset.empty()) item->SetCharset(ACharset);
    item->SetContentTransfer("quoted-printable");
    return item.release();
}

TNetFormDataField* TNetMultiPartFormDataStream::AddFormField(const std::string& AFieldName,
                                                             const std::string& AContentType,
                                                             const std::string& ACharset,
                                                             TStream* AFieldValue,
                                                             const std::string& AFileName) {
    if (AFieldValue == nullptr) ENetInvalidObjectType::Toss(RSMFDInvalidObjectType);
    TOwned<TNetFormDataField> item(FFields->Add());
    item->SetFileName(AFileName);
    item->SetFieldName(AFieldName);
    item->SetFieldStream(AFieldValue);
    // Uses the stored file name, already stripped of its directories, to find a type when none is
    // given.
    item->SetContentType(AContentType.empty() ? MIMETypeOfFile(item->FileName()) : AContentType);
    if (!ACharset.empty()) item->SetCharset(ACharset);
    item->SetContentTransfer("binary");
    return item.release();
}

TNetFormDataField* TNetMultiPartFormDataStream::AddObject(const std::string& AFieldName,
                                                          const std::string& AContentType,
                                                          const std::string& ACharset, TObject* AFileData,
                                                          const std::string& AFileName) {
    // The cast yields nullptr for a null object as well as for one that is not a stream, so both
    // raise the same exception.
    auto* stream = dynamic_cast<TStream*>(AFileData);
    if (stream == nullptr) ENetInvalidObjectType::Toss(RSMFDInvalidObjectType);
    return AddFormField(AFieldName, AContentType, ACharset, stream, AFileName);
}

TNetFormDataField* TNetMultiPartFormDataStream::AddFile(const std::string& AFieldName,
                                                        const std::string& AFileName,
                                                        const std::string& AContentType) {
    // The local owner keeps the file stream until the field is complete, so a throw in
    // AddFormField still closes the file. Ownership moves only after that, with nothing in between
    // that would leave the stream with two owners on a failure path.
    TOwned<TNetReadFileExclusiveStream> file = MakeOwned<TNetReadFileExclusiveStream>(AFileName);
    TNetFormDataField* item = AddFormField(AFieldName, AContentType, "", file.get(), AFileName);
    item->SetCanFreeFieldStream(true);
    file.release();
    return item;
}

// Removes the fields and the reading state but keeps the boundary, so the request content type
// stays valid for the next set of fields.
void TNetMultiPartFormDataStream::Clear() {
    FInitialized = false;
    FFields->Clear();
    // Comes after the fields are gone, yet touches no field's stream: without the free flag the
    // pointer is merely dropped.
    FreeInputStream();
    FCurrentItem = 0;
    FPosition = 0;
    FSize = 0;
    FInternalBuffer.clear();
    FBufferHead = 0;
}

int64_t TNetMultiPartFormDataStream::ComputeBodySize() {
    if (FFields->Count() == 0) {
        FSize = 0;
        return 0;
    }
    int64_t size = 0;
    for (int i = 0; i < FFields->Count(); ++i)
        size += FFields->Items(i)->FieldSize();
    // The closing line is "--", the boundary, "--" and CRLF, hence 6 bytes beside the boundary: 38
    // for one of 32 characters. An empty form has no closing line and a size of 0.
    FSize = size + static_cast<int64_t>(FBoundary.size()) + 6;
    return FSize;
}

void TNetMultiPartFormDataStream::AppendToBuffer(const std::string& AText) {
    FInternalBuffer.insert(FInternalBuffer.end(), AText.begin(), AText.end());
}

// Fills VBuffer from AOffset with up to ACount bytes; the buffer must already have that room, as
// it is not resized here. State is kept between calls, so a header or a closing line may be split
// over several reads. Fewer bytes than asked for mean the body has ended.
int TNetMultiPartFormDataStream::ReadIntoBytes(TNetBytes& VBuffer, int AOffset, int ACount) {
    if (!FInitialized) {
        FInitialized = true;
        FreeInputStream();
        FCurrentItem = 0;
        FInternalBuffer.clear();
        FBufferHead = 0;
    }
    const int fieldCount = FFields->Count();
    int total = 0;
    auto buffered = [&]() { return FInternalBuffer.size() - FBufferHead; };
    // FCurrentItem runs one step beyond the fields: below fieldCount a part is due, at fieldCount
    // the closing line is due, and at fieldCount + 1 nothing is left to produce. With two fields
    // it ends at 3; with none it goes from 0 to 1 and the read returns 0.
    while (total < ACount && (buffered() > 0 || FInputStream != nullptr || FCurrentItem <= fieldCount)) {
        // A new part starts only when the buffer is drained and no stream is open, which keeps the
        // parts from running into each other.
        if (buffered() == 0 && FInputStream == nullptr && FCurrentItem < fieldCount) {
            TNetFormDataField* item = FFields->Items(FCurrentItem);
            const TNetBytes header = Shared8BitEncoding()->GetBytes(item->BuildPartHeader());
            FInternalBuffer.insert(FInternalBuffer.end(), header.begin(), header.end());
            bool freeIt = false;
            FInputStream = item->OpenPartData(freeIt);
            FFreeInputStream = freeIt;
            // No data stream means an empty value: the part is finished at once with its CRLF.
            if (FInputStream == nullptr) {
                AppendToBuffer(CRLF);
                ++FCurrentItem;
            }
        }
        if (buffered() > 0) {
            const int n = static_cast<int>(std::min<size_t>(buffered(), static_cast<size_t>(ACount - total)));
            std::memcpy(VBuffer.data() + AOffset + total, FInternalBuffer.data() + FBufferHead,
                        static_cast<size_t>(n));
            FBufferHead += static_cast<size_t>(n);
            total += n;
            if (FBufferHead == FInternalBuffer.size()) {
                FInternalBuffer.clear();
                FBufferHead = 0;
            }
        }
        // Data is read only once the buffer is empty, so the part header always goes out before
        // its data.
        if (total < ACount && buffered() == 0 && FInputStream != nullptr) {
            const int64_t n = FInputStream->Read(VBuffer.data() + AOffset + total, ACount - total);
            if (n > 0) {
                total += static_cast<int>(n);
            } else {
                // A temporary stream already contains the whole encoded part and is just freed. A
                // field's own stream is rewound and kept, and its closing CRLF is added here.
                if (FFreeInputStream) {
                    FreeInputStream();
                } else {
                    FInputStream->Seek(0, soBeginning);
                    FInputStream = nullptr;
                    AppendToBuffer(CRLF);
                }
                FInputStream = nullptr;
                ++FCurrentItem;
            }
        }
        // Waits for an empty buffer, so the last part's CRLF goes out first. If the caller's
        // buffer is full by now, the closing line stays in the internal buffer for the next call.
        if (buffered() == 0 && FInputStream == nullptr && FCurrentItem == fieldCount) {
            if (fieldCount > 0) AppendToBuffer("--" + FBoundary + "--" + CRLF);
            ++FCurrentItem;
        }
    }
    FPosition += total;
    return total;
}

int TNetMultiPartFormDataStream::WriteFromBytes(const TNetBytes&, int, int) {
    ENetUnsupportedOperation::Toss(RSMFDUnsupportedOperation);
}

void TNetMultiPartFormDataStream::SetStreamSize(int64_t) {
    ENetUnsupportedOperation::Toss(RSMFDUnsupportedOperation);
}

// Only a seek to the start changes anything: it clears FInitialized, and the next read then drops
// the open input and begins at the first field. A seek to the end with offset 0 returns the
// computed body size without moving; any other seek just reports the current position.
int64_t TNetMultiPartFormDataStream::SeekOffset(int64_t AOffset, TSeekOrigin AOrigin) {
    if (AOrigin == soBeginning && AOffset == 0) {
        FInitialized = false;
        FPosition = 0;
        return 0;
    }
    if (AOrigin == soEnd && AOffset == 0) return ComputeBodySize();
    return FPosition;
}

} // namespace jov
