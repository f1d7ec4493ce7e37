// The object roots of the runtime layer: TObject with its two construction phases, TPersistent, the
// component owner tree (TComponent) and collections of persistent items (TCollection).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "SmallList.h"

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

// Makes shared objects in one block with their reference counts (std::allocate_shared), in the two phases
// of New and Free: AfterConstruction once the constructor is done, BeforeDestruction before the
// destructor. A shared_ptr over New and a deleter takes a second allocation for its counts.
template <typename T> struct TObjectSharedAllocator {
    using value_type = T;
    TObjectSharedAllocator() = default;
    template <typename U> TObjectSharedAllocator(const TObjectSharedAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <typename U, typename... A> void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
        if constexpr (std::is_base_of_v<TObject, U>) {
            try {
                p->AfterConstruction();
            } catch (...) {
                p->~U();
                throw;
            }
        }
    }
    template <typename U> void destroy(U* p) {
        if constexpr (std::is_base_of_v<TObject, U>) p->BeforeDestruction();
        p->~U();
    }
    template <typename U> bool operator==(const TObjectSharedAllocator<U>&) const noexcept { return true; }
};

template <typename T, typename... A> TOwned<T> MakeOwned(A&&... args) {
    return TOwned<T>(New<T>(std::forward<A>(args)...));
}

// An owned object made when it is first asked for, so that objects most instances never use cost
// nothing. Several threads may ask at once: each makes one, the first to store it wins, the others free
// theirs and take the winner's. Peek answers without making it.
template <typename T> class TLazyOwned {
public:
    TLazyOwned() = default;
    TLazyOwned(const TLazyOwned&) = delete;
    TLazyOwned& operator=(const TLazyOwned&) = delete;
    ~TLazyOwned() { Reset(); }

    // The object, or nullptr while nobody asked for it.
    T* Peek() const { return FObject.load(std::memory_order_acquire); }
    // The object, made by New<T>() when there is none yet.
    T* Get() const {
        return Get([] { return New<T>(); });
    }
    // The object, made by AMake() when there is none yet.
    template <typename F> T* Get(F&& AMake) const {
        T* object = Peek();
        if (object != nullptr) return object;
        T* made = AMake();
        if (FObject.compare_exchange_strong(object, made, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return made;
        Free(made);
        return object;
    }
    // Frees the object; the next Get makes a new one.
    void Reset() {
        if (T* old = FObject.exchange(nullptr, std::memory_order_acq_rel)) Free(old);
    }

private:
    mutable std::atomic<T*> FObject{nullptr};
};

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

// A small set of enumeration values (at most 64), like the platform's "set of" types.
template <typename E> class TSet {
public:
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<E> items) {
        for (E item : items)
            Include(item);
    }

    constexpr bool Contains(E item) const { return (FBits & Bit(item)) != 0; }
    constexpr TSet& Include(E item) {
        FBits |= Bit(item);
        return *this;
    }
    constexpr TSet& Exclude(E item) {
        FBits &= ~Bit(item);
        return *this;
    }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr std::uint64_t Bits() const { return FBits; }

    friend constexpr TSet operator+(TSet a, TSet b) { return FromBits(a.FBits | b.FBits); }
    friend constexpr TSet operator-(TSet a, TSet b) { return FromBits(a.FBits & ~b.FBits); }
    friend constexpr TSet operator*(TSet a, TSet b) { return FromBits(a.FBits & b.FBits); }
    friend constexpr bool operator==(TSet a, TSet b) { return a.FBits == b.FBits; }

private:
    static constexpr std::uint64_t Bit(E item) { return std::uint64_t{1} << static_cast<unsigned>(item); }
    static constexpr TSet FromBits(std::uint64_t bits) {
        TSet result;
        result.FBits = bits;
        return result;
    }
    std::uint64_t FBits = 0;
};

// ---- Components ----------------------------------------------------------------------------------------

enum TOperation { opInsert, opRemove };

enum TComponentStateFlag {
    csLoading,
    csReading,
    csWriting,
    csDestroying,
    csDesigning,
    csAncestor,
    csUpdating,
    csFixups,
    csFreeNotification,
    csInline,
    csDesignInstance
};
using TComponentState = TSet<TComponentStateFlag>;

// A node of the owner tree. The owner frees what it owns; links between components that are not owned
// are plain pointers kept valid by free notification: FreeNotification makes a mutual link, and when
// either side is destroyed the other receives Notification(this, opRemove) and the link is dropped.
//
// Destruction, through Free or by the owner: BeforeDestruction marks this component and everything it
// owns csDestroying while all of them are complete. The subclass destructors run next and may still use
// the owned components (stop them, free them). TComponent's destructor then sends the free
// notifications, frees the owned components (each through Free, the last first) and leaves its owner.
// By then the component is down to its TComponent part: handlers compare the pointer and use nothing
// beyond TComponent. Deleting without Free does the same, csDestroying being set only then. A subclass
// whose owned components need its own members while they go calls DestroyComponents() in its destructor.
class TComponent : public TPersistent {
public:
    // Inserts the component into AOwner's list at once; the owner's opInsert notification follows in
    // AfterConstruction, when the component is complete (create components through New<T>).
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    void AfterConstruction() override;
    void BeforeDestruction() override;

    TComponent* Owner() const { return FOwner; }

    const std::string& Name() const { return FName; }
    // An empty name is allowed. Raises EComponentError "'%s' is not a valid component name" for a
    // name that is no identifier, and "A component named %s already exists" when a sibling under the
    // same owner has that name, ignoring case.
    void SetName(const std::string& NewName);

    // The owned components, in insertion order. Components raises EListError for a bad index.
    TComponent* Components(int Index) const;
    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    // Position in the owner's list, -1 without owner; the setter moves it (clamped to the list).
    int ComponentIndex() const;
    void SetComponentIndex(int Value);
    // The owned component with that name, ignoring case; nullptr for none or an empty name.
    TComponent* FindComponent(const std::string& AName) const;

    // Takes AComponent into this owner's list (out of its previous owner's list first) and sends
    // Notification(AComponent, opInsert) through this owner's tree. Raises EComponentError when a
    // component here already has its name, or when AComponent is this component or one of its owners.
    void InsertComponent(TComponent* AComponent);
    // Sends Notification(AComponent, opRemove) through this owner's tree, then drops it from the list;
    // the component lives on without owner. Nothing for a component this one does not own.
    void RemoveComponent(TComponent* AComponent);

    // Links this component and AComponent: whichever is destroyed first tells the other.
    void FreeNotification(TComponent* AComponent);
    // Drops that link in both directions.
    void RemoveFreeNotification(TComponent* AComponent);

    // Told about a component that joined or left the tree (opInsert, opRemove) or that is being freed
    // while linked (opRemove). The default drops a free-notification link to a removed component and
    // passes the call on to every owned component; overrides call it.
    virtual void Notification(TComponent* AComponent, TOperation Operation);

    TComponentState ComponentState() const { return FComponentState; }
    // Marks this component (and with SetChildren its owned ones, recursively) as living in a designer.
    void SetDesigning(bool Value, bool SetChildren = true);

    // Called once the stored properties have been read; the default clears csLoading. Overrides call it.
    virtual void Loaded();
    // Loading of stored properties: BeginLoading sets csLoading on this component and everything it owns;
    // EndLoading calls Loaded on each of them that is still loading, this one first.
    void BeginLoading();
    void EndLoading();

    // Sets csDestroying on this component and, recursively, on the components it owns.
    void Destroying();
    // Frees the owned components, last first, each through Free. One that others watch
    // (csFreeNotification) leaves through RemoveComponent first, so its siblings hear of it. Never raises:
    // a handler that raises is passed over and the component is freed anyway.
    void DestroyComponents();

    std::intptr_t Tag = 0;

protected:
    // Raises when NewName cannot replace CurName for AComponent, a component this one owns.
    virtual void ValidateRename(TComponent* AComponent, const std::string& CurName,
                                const std::string& NewName);
    void IncludeState(TComponentStateFlag Flag) { FComponentState.Include(Flag); }
    void ExcludeState(TComponentStateFlag Flag) { FComponentState.Exclude(Flag); }

private:
    void Insert(TComponent* AComponent);
    void Remove(TComponent* AComponent);
    void RemoveNotification(TComponent* AComponent);
    void RemoveFreeNotifications();
    void Teardown() noexcept;

    TComponent* FOwner = nullptr;
    std::string FName;
    TSmallPtrList<TComponent> FComponents;
    TSmallPtrList<TComponent> FFreeNotifies;
    TComponentState FComponentState;
    bool FInsertPending = false;
};

// ---- Collections ---------------------------------------------------------------------------------------

class TCollection;

enum TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

// An item of a collection. The constructor puts the item into ACollection (when given); the
// collection's cnAdded notification follows in AfterConstruction, when the item is complete.
// Freeing an item takes it out of its collection in TCollectionItem's destructor, after the subclass
// destructors (which may still use Collection()); the cnExtracting handler then sees only that part.
class TCollectionItem : public TPersistent {
public:
    explicit TCollectionItem(TCollection* ACollection);
    ~TCollectionItem() override;

    void AfterConstruction() override;

    TCollection* Collection() const { return FCollection; }
    // Moves the item to another collection (nullptr: out of any), with a new ID there.
    virtual void SetCollection(TCollection* Value);
    // Running number given by the collection when the item joined it.
    int ID() const { return FID; }
    // Position in the collection, -1 without one; the setter moves the item there (EListError when
    // Value is no valid index).
    int Index() const;
    virtual void SetIndex(int Value);
    // The default is the class name.
    virtual std::string DisplayName() const;
    virtual void SetDisplayName(const std::string& Value);

protected:
    // Reports a change of this item (or with AllItems of the whole collection) through the
    // collection's Update, unless the collection is inside BeginUpdate/EndUpdate.
    void Changed(bool AllItems);

private:
    friend class TCollection;
    void MoveTo(TCollection* Value, bool Notify);

    TCollection* FCollection = nullptr;
    int FID = 0;
    bool FAddPending = false;
};

// Makes one item for a collection; the item puts itself into the collection it is given.
using TCollectionItemFactory = std::function<TCollectionItem*(TCollection*)>;

// The factory of an item class T with a constructor T(TCollection*).
template <typename T> TCollectionItemFactory ItemClass() {
    return [](TCollection* collection) -> TCollectionItem* { return New<T>(collection); };
}

// An ordered list of items that it owns.
class TCollection : public TPersistent {
public:
    explicit TCollection(TCollectionItemFactory AItemFactory);
    ~TCollection() override;

    // Makes a new item at the end.
    TCollectionItem* Add();
    // Makes a new item at Index (0..Count, else EListError before anything is made).
    TCollectionItem* Insert(int Index);
    // Sends cnDeleting, then frees the item.
    void Delete(int Index);
    // Frees every item, last first (one Update at the end).
    void Clear();
    int Count() const { return static_cast<int>(FItems.size()); }
    // EListError "List index out of bounds (%d)" for a bad index.
    TCollectionItem* Items(int Index) const;
    // Copies Value into the item at Index (Assign).
    void SetItems(int Index, TCollectionItem* Value);
    TCollectionItem* FindItemID(int ID) const;

    // Between the outermost BeginUpdate and its EndUpdate no Update is sent; EndUpdate sends one
    // Update(nullptr) for the whole collection.
    virtual void BeginUpdate();
    virtual void EndUpdate();
    int UpdateCount() const { return FUpdateCount; }

    // Clears this collection and adds a copy (by Assign) of each item of a source collection.
    void Assign(TPersistent* Source) override;

    // The persistent object that owns this collection; nullptr for a plain collection.
    TPersistent* Owner() const { return GetOwner(); }

protected:
    // Told about every item that joins (cnAdded), leaves (cnExtracting) or is deleted (cnDeleting,
    // followed by cnExtracting as it leaves).
    virtual void Notify(TCollectionItem* Item, TCollectionNotification Action);
    // An item changed, or with nullptr the collection as a whole.
    virtual void Update(TCollectionItem* Item);
    virtual TPersistent* GetOwner() const { return nullptr; }
    // Sends Update(nullptr) unless inside BeginUpdate/EndUpdate.
    void Changed();

private:
    friend class TCollectionItem;
    void InsertItem(TCollectionItem* Item, bool SendNotify);
    void RemoveItem(TCollectionItem* Item, bool SendNotify);
    void AddedNotify(TCollectionItem* Item);

    TCollectionItemFactory FItemFactory;
    std::vector<TCollectionItem*> FItems;
    int FUpdateCount = 0;
    int FNextID = 0;
};

// A collection that belongs to a persistent object (a component, another item).
class TOwnedCollection : public TCollection {
public:
    TOwnedCollection(TPersistent* AOwner, TCollectionItemFactory AItemFactory)
        : TCollection(std::move(AItemFactory)), FOwner(AOwner) {}

protected:
    TPersistent* GetOwner() const override { return FOwner; }

private:
    TPersistent* FOwner;
};

} // namespace jov
