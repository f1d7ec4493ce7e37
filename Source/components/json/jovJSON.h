// The library's own JSON document model: an ordered list of named items of seven kinds, a lenient reader
// and a compact writer. Strings are kept with their escapes and numbers with their spelling, so a read and
// a write give back the same text.
//
// Documents and items are held by std::shared_ptr: an owner (a component, a document, an item) keeps one
// reference, and whoever asked for a document or an item may keep another; the object goes when the last
// reference does, so a reference kept by a caller stays valid after its owner let go.
#pragma once

#include "Exceptions.h"
#include "Objects.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jov {

enum TjovJSONtype {
    jovJSONUndefined,
    jovJSONObject,
    jovJSONList,
    jovJSONString,
    jovJSONNumber,
    jovJSONBoolean,
    jovJSONNull
};

// The value of an item: empty, string, 32-bit or 64-bit integer, double or Boolean.
class TjovJSONValue {
public:
    using TData = std::variant<std::monostate, std::string, int32_t, int64_t, double, bool>;

    TjovJSONValue() = default;
    TjovJSONValue(std::string v) : FData(std::move(v)) {}
    TjovJSONValue(std::string_view v) : FData(std::string(v)) {}
    TjovJSONValue(const char* v) : FData(std::string(v)) {}
    TjovJSONValue(int32_t v) : FData(v) {}
    TjovJSONValue(int64_t v) : FData(v) {}
    TjovJSONValue(double v) : FData(v) {}
    TjovJSONValue(bool v) : FData(v) {}

    bool IsEmpty() const { return std::holds_alternative<std::monostate>(FData); }
    const TData& Data() const { return FData; }
    // Strings as they are; integers in decimal; doubles in the shortest general form of up to 15
    // significant digits with "." as separator; Booleans "true"/"false"; empty gives "".
    std::string AsString() const;
    // Integers as they are, doubles truncated, texts parsed (0 when they hold no integer).
    int64_t AsInt64() const;
    double AsDouble() const;

    bool operator==(const TjovJSONValue& other) const = default;

private:
    TData FData;
};

// Raised by the reader when a text goes over the size or item limits below. Malformed text raises nothing.
JOV_DECLARE_EXCEPTION(EjovJSONError, Exception);

// Default limits of the reader, process-wide. Each item is one value the read makes (an array element or
// an object member, at any depth); every item costs over a hundred bytes of heap, so the item limit is
// what bounds the memory of a read.
inline constexpr size_t cJSONDefaultMaxTextSize = 16 * 1024 * 1024;
inline constexpr size_t cJSONDefaultMaxItems = 1000000;

// Largest text (in bytes) and most items one read accepts; they hold for reads that start after the change.
void SetJSONMaxTextSize(size_t AValue);
size_t GetJSONMaxTextSize();
void SetJSONMaxItems(size_t AValue);
size_t GetJSONMaxItems();

class IjovJSON;
class IjovObjectJSON;
using IjovJSONRef = std::shared_ptr<IjovJSON>;
using IjovObjectJSONRef = std::shared_ptr<IjovObjectJSON>;

// One document.
class IjovJSON {
public:
    virtual ~IjovJSON() = default;

    virtual int GetCount() const = 0;
    // The first item of that name (case-sensitive); nullptr when there is none.
    virtual IjovObjectJSONRef GetNode(const std::string& AName) const = 0;
    // Puts AItem in the slot of the first item of that name; nothing when there is none.
    virtual void SetNode(const std::string& AName, IjovObjectJSONRef AItem) = 0;
    // nullptr for an index outside the list.
    virtual IjovObjectJSONRef GetItem(int AIndex) const = 0;
    virtual void SetItem(int AIndex, IjovObjectJSONRef AItem) = 0;
    virtual bool GetIsArray() const = 0;
    virtual void SetIsArray(bool AValue) = 0;

    // Each returns the item: a new one, or the existing one of that name with its value replaced.
    virtual IjovObjectJSONRef AddPair(const std::string& AName, const std::string& AValue) = 0;
    virtual IjovObjectJSONRef AddPair(const std::string& AName, int32_t AValue) = 0;
    virtual IjovObjectJSONRef AddPair(const std::string& AName, int64_t AValue) = 0;
    virtual IjovObjectJSONRef AddPair(const std::string& AName, double AValue) = 0;
    virtual IjovObjectJSONRef AddPair(const std::string& AName, bool AValue) = 0;
    // Keeps a literal from turning into the Boolean overload.
    IjovObjectJSONRef AddPair(const std::string& AName, const char* AValue) {
        return AddPair(AName, std::string(AValue));
    }
    // An item whose nested document reads AText as an object / as an array.
    virtual IjovObjectJSONRef AddObject(const std::string& AName, const std::string& AText) = 0;
    virtual IjovObjectJSONRef AddArray(const std::string& AName, const std::string& AText) = 0;

    virtual void Clear() = 0;
    // Lenient: malformed text raises nothing and reports nothing; what was read before a fault stays. A
    // text over GetJSONMaxTextSize() bytes or GetJSONMaxItems() items raises EjovJSONError and leaves the
    // document empty; the item limit is checked as items are made, so nothing close to the whole is built.
    virtual void Read(const std::string& AText) = 0;
    // Compact text, no white space.
    virtual std::string GetText() = 0;

    // Property forms.
    int Count() const { return GetCount(); }
    IjovObjectJSONRef Node(const std::string& AName) const { return GetNode(AName); }
    IjovObjectJSONRef Item(int AIndex) const { return GetItem(AIndex); }
    bool IsArray() const { return GetIsArray(); }
    std::string Text() { return GetText(); }
};

// One item.
class IjovObjectJSON {
public:
    virtual ~IjovObjectJSON() = default;

    // The nested document; made empty on first use (and the kind becomes jovJSONObject unless it is
    // jovJSONList).
    virtual IjovJSONRef GetJSONObject() = 0;
    virtual TjovJSONtype GetJSONType() const = 0;
    virtual void SetJSONObject(IjovJSONRef AValue) = 0;
    virtual void SetJSONType(TjovJSONtype AValue) = 0;
    // These act on the nested document; without one the getters give nullptr / 0.
    virtual IjovObjectJSONRef GetNode(const std::string& AName) const = 0;
    virtual void SetNode(const std::string& AName, IjovObjectJSONRef AItem) = 0;
    virtual IjovObjectJSONRef GetItem(int AIndex) const = 0;
    virtual void SetItem(int AIndex, IjovObjectJSONRef AItem) = 0;
    // Object: the nested document's text. List: the nested document as an array, its text. Else the
    // stored value.
    virtual TjovJSONValue GetValue() = 0;
    virtual void SetValue(const TjovJSONValue& AValue) = 0;
    virtual int GetCount() const = 0;
    virtual std::string GetName() const = 0;
    virtual void SetName(const std::string& AValue) = 0;
    // Drops the nested document.
    virtual void Clear() = 0;

    // Property forms.
    IjovJSONRef JSONObject() { return GetJSONObject(); }
    TjovJSONtype JSONType() const { return GetJSONType(); }
    TjovJSONValue Value() { return GetValue(); }
    std::string Name() const { return GetName(); }
    int Count() const { return GetCount(); }
    IjovObjectJSONRef Node(const std::string& AName) const { return GetNode(AName); }
    IjovObjectJSONRef Item(int AIndex) const { return GetItem(AIndex); }
};

class TjovJSON;
class TjovOwnerComponent;

// Base of documents and items. Reference counting is the shared_ptr's; the component side is the link to
// the holder component through which an owner keeps this object alive.
class TInterfacedComponent : public TObject {
public:
    TInterfacedComponent() = default;
};

// Kept small: the reader makes one per value.
class TjovObjectJSON : public TInterfacedComponent, public IjovObjectJSON {
public:
    TjovObjectJSON() = default;

    IjovJSONRef GetJSONObject() override;
    TjovJSONtype GetJSONType() const override { return FJSONType; }
    void SetJSONObject(IjovJSONRef AValue) override { FJSONObject = std::move(AValue); }
    void SetJSONType(TjovJSONtype AValue) override { FJSONType = AValue; }
    IjovObjectJSONRef GetNode(const std::string& AName) const override;
    void SetNode(const std::string& AName, IjovObjectJSONRef AItem) override;
    IjovObjectJSONRef GetItem(int AIndex) const override;
    void SetItem(int AIndex, IjovObjectJSONRef AItem) override;
    TjovJSONValue GetValue() override;
    void SetValue(const TjovJSONValue& AValue) override { FValue = AValue; }
    int GetCount() const override;
    std::string GetName() const override { return FName; }
    void SetName(const std::string& AValue) override { FName = AValue; }
    void Clear() override { FJSONObject.reset(); }

    // False: the writer puts a string value out as it is, without quotes (embedded JSON).
    bool Quoted() const { return FQuoted; }
    void SetQuoted(bool AValue) { FQuoted = AValue; }
    // The stored value, whatever the kind.
    const TjovJSONValue& StoredValue() const { return FValue; }
    // The nested document as it is, nullptr when none was made (or it is not a TjovJSON).
    std::shared_ptr<TjovJSON> NestedJSON() const;

private:
    friend class TjovJSON;
    friend class TjovJSONReader;
    friend class TjovObjectJSONList;
    bool FQuoted = true;
    TjovJSONValue FValue;
    std::string FName;
    IjovJSONRef FJSONObject;
    TjovJSONtype FJSONType = jovJSONUndefined;
};

// The items of one document, in insertion order.
class TjovObjectJSONList : public TObject {
public:
    TjovObjectJSONList() = default;
    // Lets go of the items from the last to the first.
    ~TjovObjectJSONList() override;

    int Count() const { return static_cast<int>(FItems.size()); }
    void Add(std::shared_ptr<TjovObjectJSON> AItem) { FItems.push_back(std::move(AItem)); }
    // First item of that name, case-sensitive; nullptr when none.
    std::shared_ptr<TjovObjectJSON> Find(const std::string& AName) const;
    // nullptr at or past the end (and below 0).
    std::shared_ptr<TjovObjectJSON> Get(int AIndex) const;
    // Replace the first matching slot; nothing without a match.
    void Replace(const std::string& AName, std::shared_ptr<TjovObjectJSON> AItem);
    void Replace(int AIndex, std::shared_ptr<TjovObjectJSON> AItem);

private:
    std::vector<std::shared_ptr<TjovObjectJSON>> FItems;
};

// Default nesting limit of the reader.
inline constexpr int cJSONDefaultMaxDepth = 128;

class TjovJSON : public TInterfacedComponent, public IjovJSON {
public:
    // A document kept alive by AOwner (it lets go of it when it is freed); without owner by the
    // returned reference alone.
    static std::shared_ptr<TjovJSON> Create(TComponent* AOwner = nullptr);

    TjovJSON() = default;
    ~TjovJSON() override;

    int GetCount() const override;
    IjovObjectJSONRef GetNode(const std::string& AName) const override;
    void SetNode(const std::string& AName, IjovObjectJSONRef AItem) override;
    IjovObjectJSONRef GetItem(int AIndex) const override;
    void SetItem(int AIndex, IjovObjectJSONRef AItem) override;
    bool GetIsArray() const override { return FIsArray; }
    void SetIsArray(bool AValue) override { FIsArray = AValue; }

    using IjovJSON::AddPair;
    IjovObjectJSONRef AddPair(const std::string& AName, const std::string& AValue) override;
    IjovObjectJSONRef AddPair(const std::string& AName, int32_t AValue) override;
    IjovObjectJSONRef AddPair(const std::string& AName, int64_t AValue) override;
    IjovObjectJSONRef AddPair(const std::string& AName, double AValue) override;
    IjovObjectJSONRef AddPair(const std::string& AName, bool AValue) override;
    IjovObjectJSONRef AddObject(const std::string& AName, const std::string& AText) override;
    IjovObjectJSONRef AddArray(const std::string& AName, const std::string& AText) override;

    void Clear() override;
    void Read(const std::string& AText) override;
    std::string GetText() override;

    // Names and string values added from now on are escaped with EscapeJSONText.
    bool EscapeStrings = false;
    // Deepest nesting of objects and arrays the reader accepts (the document itself is level 1); deeper
    // input fails the read where the limit is passed. Nested documents made by the reader inherit it.
    int MaxDepth = cJSONDefaultMaxDepth;

    // Writes one item; inArray leaves the name out.
    virtual std::string WriteItem(const TjovObjectJSON& AItem, bool AInArray);

protected:
    virtual std::shared_ptr<TjovObjectJSON> AddItem(const std::string& AName, const TjovJSONValue& AValue,
                                                    TjovJSONtype AType);

private:
    friend class TjovJSONReader;
    friend class TjovOwnerComponent;
    friend void FreeJSONInstance(IjovJSONRef& AJSON);
    friend IjovJSONRef NewJSONInstance(TComponent* AOwner);
    TjovObjectJSONList& Data();

    bool FIsArray = false;
    std::unique_ptr<TjovObjectJSONList> FData;
    TjovOwnerComponent* FHolder = nullptr; // the component that keeps this document alive, if any
};

// Holds one reference to a document for its owner (or for the registry, when it has no owner).
class TjovOwnerComponent : public TComponent {
public:
    explicit TjovOwnerComponent(TComponent* AOwner) : TComponent(AOwner) {}
    ~TjovOwnerComponent() override;

    IjovJSONRef FInstance;
};

// Per UTF-16 code unit: \b \t \n \f \r; a backslash before '"', '/' and '\'; \uXXXX (upper-case hex) for
// other controls and for everything from 128 up; 32 to 127 stay.
std::string EscapeJSONText(std::string_view AText);

// The class NewJSONInstance makes; nullptr makes NewJSONInstance give nothing.
using TjovJSONClass = std::shared_ptr<TjovJSON> (*)(TComponent* AOwner);
void SetJSONClass(TjovJSONClass AClass);
TjovJSONClass GetJSONClass();

// A new document. With an owner it lives until the owner is freed (or FreeJSONInstance); without one it
// is kept by the registry until FreeJSONInstance.
IjovJSONRef NewJSONInstance(TComponent* AOwner = nullptr);
// Lets go of a document made by NewJSONInstance (and of the caller's reference, which is cleared).
void FreeJSONInstance(IjovJSONRef& AJSON);
// Number of documents the registry holds.
int JSONInstanceCount();

// The unit's start-up: makes the registry (NewJSONInstance also does it on first use). Shut-down lets go
// of every document still in it and frees it.
void StartUpJSONUnit();
void ShutDownJSONUnit();

} // namespace jov
