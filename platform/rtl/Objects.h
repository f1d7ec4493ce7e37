// The object roots of the runtime layer: TObject with its two construction phases and TPersistent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace jov {

class TObject;

using TNotifyEvent = std::function<void(TObject* sender)>;

// What a sorted list does with a value it already holds.
enum TDuplicates { dupIgnore, dupAccept, dupError };

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;

    // Name of the most-derived class, without namespace ("TStringList").
    std::string ClassName() const;

    // Called by New<T> once the object is fully built, so virtual calls reach the subclass.
    virtual void AfterConstruction() {}
    // Called by Free (and by an owner) before delete, while virtual calls still reach the subclass.
    virtual void BeforeDestruction() {}
};

// Builds an object and runs its AfterConstruction. When that raises, the object is deleted again.
template <typename T, typename... A> T* New(A&&... args) {
    T* obj = new T(std::forward<A>(args)...);
    try {
        obj->AfterConstruction();
    } catch (...) {
        delete obj;
        throw;
    }
    return obj;
}

// Runs BeforeDestruction and deletes the object; nothing for nullptr.
void Free(TObject* obj);

// Clears the variable first, then frees the object.
template <typename T> void FreeAndNil(T*& obj) {
    T* old = obj;
    obj = nullptr;
    Free(old);
}

struct TObjectDeleter {
    void operator()(TObject* obj) const { Free(obj); }
};
// An owning pointer that frees through Free.
template <typename T> using TOwned = std::unique_ptr<T, TObjectDeleter>;

template <typename T, typename... A> TOwned<T> MakeOwned(A&&... args) {
    return TOwned<T>(New<T>(std::forward<A>(args)...));
}

class TPersistent : public TObject {
public:
    // Copies the source's state into this object. The default asks the source to AssignTo this one;
    // when neither side knows the other, raises EConvertError "Cannot assign a %s to a %s".
    virtual void Assign(TPersistent* source);
    // The reverse direction; the default raises the assign error.
    virtual void AssignTo(TPersistent* dest);

protected:
    [[noreturn]] void AssignError(TPersistent* source);
};

} // namespace jov
