// A read-only stream that produces a "multipart/form-data" request body on demand from a list of fields
// (text values, caller streams or files), without building the body in memory; its size is known before
// it is read.
#pragma once

#include <cstdint>
#include <string>

#include "Objects.h"
#include "Streams.h"
#include "jovNetException.h"
#include "jovNetGlobal.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetInvalidObjectType, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetUnsupportedOperation, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetUnsupportedTransfer, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetUnsupportedEncoding, ENetException);

inline constexpr const char* RSMFDInvalidObjectType =
    "Unsupported object type. You can assign only one of the following types or their descendants: "
    "TStrings, TStream.";
inline constexpr const char* RSMFDUnsupportedOperation = "Unsupported operation.";
inline constexpr const char* RSMFDInvalidTransfer =
    "Unsupported transfer type. You can assign only an empty string or one of the following values: 7bit, "
    "8bit, binary, quoted-printable, base64.";
inline constexpr const char* RSMFDInvalidEncoding =
    "Unsupported encoding. You can assign only one of the following values: Q, B, 8.";

class TNetMultiPartFormDataStream;
class TNetFormDataFields;

class TNetFormDataField : public TCollectionItem {
public:
    explicit TNetFormDataField(TCollection* ACollection);
    ~TNetFormDataField() override;

    const std::string& FileName() const { return FFileName; }
    // Only the name part of a path is kept.
    void SetFileName(const std::string& AValue);
    const std::string& Charset() const { return FCharset; }
    void SetCharset(const std::string& AValue);
    const std::string& ContentType() const { return FContentType; }
    // Stores the media type without its charset parameter and settles Charset (see the source).
    void SetContentType(const std::string& AValue);
    const std::string& ContentTransfer() const { return FContentTransfer; }
    // '' or one of 7bit, 8bit, binary, quoted-printable, base64 (any case); else ENetUnsupportedTransfer.
    void SetContentTransfer(const std::string& AValue);
    const std::string& FieldName() const { return FFieldName; }
    void SetFieldName(const std::string& AValue) { FFieldName = AValue; }
    // ENetInvalidObjectType for a field without a stream.
    TStream* FieldStream() const;
    // Not owned; nil raises ENetInvalidObjectType. Clears FieldValue.
    void SetFieldStream(TStream* AValue);
    // ENetInvalidObjectType for a field with a stream.
    const std::string& FieldValue() const;
    void SetFieldValue(const std::string& AValue);
    bool CanFreeFieldStream() const { return FCanFreeFieldStream; }
    void SetCanFreeFieldStream(bool AValue) { FCanFreeFieldStream = AValue; }
    const std::string& HeaderCharSet() const { return FHeaderCharSet; }
    void SetHeaderCharSet(const std::string& AValue);
    char HeaderEncoding() const { return FHeaderEncoding; }
    // 'Q', 'B' or '8' (any case); else ENetUnsupportedEncoding.
    void SetHeaderEncoding(char AValue);

    bool HasStream() const { return FFieldStream != nullptr; }
    // Bytes the field contributes to the body: part header, data and the line break after it.
    int64_t FieldSize();

protected:
    friend class TNetMultiPartFormDataStream;

    TNetFormDataFields* Fields() const;
    TNetMultiPartFormDataStream* Parent() const;
    std::string BuildPartHeader() const;
    // The stream the data is read from, rewound; AFree tells whether it was made for the read. nil for
    // an empty value.
    TStream* OpenPartData(bool& AFree);

private:
    void FreeOwnedStream();
    // The value's bytes in the encoding the transfer calls for, with the trailing CR LF where one
    // belongs to the data.
    TNetBytes ValueData() const;
    // The caller's stream encoded for a quoted-printable or base64 transfer.
    void EncodeStreamData(TStream* ADest) const;

    std::string FFileName;
    std::string FCharset;
    std::string FContentType;
    std::string FContentTransfer;
    std::string FFieldName;
    std::string FFieldValue;
    std::string FHeaderCharSet;
    TStream* FFieldStream = nullptr;
    bool FCanFreeFieldStream = false;
    char FHeaderEncoding = 'B';
};

class TNetFormDataFields : public TCollection {
public:
    explicit TNetFormDataFields(TNetMultiPartFormDataStream* AMPStream);

    TNetFormDataField* Add() { return static_cast<TNetFormDataField*>(TCollection::Add()); }
    TNetFormDataField* Items(int AIndex) const {
        return static_cast<TNetFormDataField*>(TCollection::Items(AIndex));
    }
    TNetMultiPartFormDataStream* MultipartFormDataStream() const { return FParentStream; }

private:
    TNetMultiPartFormDataStream* FParentStream;
};

class TNetMultiPartFormDataStream : public TNetBaseStream {
public:
    TNetMultiPartFormDataStream();
    ~TNetMultiPartFormDataStream() override;

    // A text field; its transfer is quoted-printable.
    TNetFormDataField* AddFormField(const std::string& AFieldName, const std::string& AFieldValue,
                                    const std::string& ACharset = "", const std::string& AContentType = "",
                                    const std::string& AFileName = "");
    // A field read from the caller's stream (not owned); its transfer is binary.
    TNetFormDataField* AddFormField(const std::string& AFieldName, const std::string& AContentType,
                                    const std::string& ACharset, TStream* AFieldValue,
                                    const std::string& AFileName = "");
    // A stream object goes to the stream form; anything else raises ENetInvalidObjectType.
    TNetFormDataField* AddObject(const std::string& AFieldName, const std::string& AContentType,
                                 const std::string& ACharset, TObject* AFileData,
                                 const std::string& AFileName = "");
    // The file, opened with writes by others denied, owned by the field.
    TNetFormDataField* AddFile(const std::string& AFieldName, const std::string& AFileName,
                               const std::string& AContentType = "");
    void Clear();

    const std::string& Boundary() const { return FBoundary; }
    const std::string& RequestContentType() const { return FRequestContentType; }
    TNetFormDataFields& Fields() { return *FFields; }

    int64_t Size() override { return ComputeBodySize(); }

protected:
    int ReadIntoBytes(TNetBytes& VBuffer, int AOffset, int ACount) override;
    int WriteFromBytes(const TNetBytes& ABuffer, int AOffset, int ACount) override;
    int64_t SeekOffset(int64_t AOffset, TSeekOrigin AOrigin) override;
    void SetStreamSize(int64_t ASize) override;

private:
    int64_t ComputeBodySize();
    void FreeInputStream();
    void AppendToBuffer(const std::string& AText);

    TStream* FInputStream = nullptr;
    bool FFreeInputStream = false;
    std::string FBoundary;
    std::string FRequestContentType;
    int FCurrentItem = 0;
    bool FInitialized = false;
    // Bytes produced but not yet delivered, from FBufferHead on.
    TNetBytes FInternalBuffer;
    size_t FBufferHead = 0;
    int64_t FPosition = 0;
    int64_t FSize = 0;
    TOwned<TNetFormDataFields> FFields;
};

} // namespace jov
