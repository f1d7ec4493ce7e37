/*
 * Covers the exception classes and the object life cycle that the other classes build on. The
 * exception tests throw and catch real objects to check the class name, the message and a nested
 * cause. The object tests use small helper classes: one pair for Assign and its error text, and
 * one that writes its life-cycle calls to a string so that their order can be compared. New and
 * FreeAndNil must run the same hooks as shared pointers made with TObjectSharedAllocator.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Exceptions.h"
#include "Objects.h"

using namespace jov;

TEST(Exceptions, ClassNameAndMessage) {
    try {
        throw EConvertError("'x' is not a valid integer value");
    } catch (const Exception& e) {
        EXPECT_EQ(e.ClassName(), "EConvertError");
        EXPECT_EQ(e.Message(), "'x' is not a valid integer value");
        EXPECT_STREQ(e.what(), "'x' is not a valid integer value");
    }
}

TEST(Exceptions, AssertionNamesUnitAndLine) {
    int line = 0;
    try {
        // Must stay directly above the assertion, since the expected message is built from this
        // line's number plus one.
        line = __LINE__ + 1;
        JOV_ASSERT(1 + 1 == 3);
        FAIL() << "no exception";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), "Assertion failure (ExceptionsTest, line " + std::to_string(line) + ")");
    }
}

TEST(Exceptions, InnerExceptionIsKept) {
    try {
        try {
            throw EReadError("inner");
        } catch (...) {
            EWriteError outer("outer");
            // std::current_exception gives the inner error only while its handler is running, so
            // it has to be stored before this block is left. The reference then has to travel with
            // the thrown object, because outer itself is gone when the catch below runs.
            outer.SetInnerException(std::current_exception());
            throw outer;
        }
    } catch (const EWriteError& e) {
        ASSERT_TRUE(e.InnerException());
        EXPECT_STREQ(e.InnerException()->what(), "inner");
    }
}

namespace {
class TPoint : public TPersistent {
public:
    int X = 0;
    void Assign(TPersistent* source) override {
        if (auto* p = dynamic_cast<TPoint*>(source)) {
            X = p->X;
            return;
        }
        // A source of another class, or a null one, fails the cast and ends up in the base method,
        // which raises the error naming both sides.
        TPersistent::Assign(source);
    }
};
class TOther : public TPersistent {};

class TPhased : public TObject {
public:
    // The log belongs to the test and must outlive the object, as the destructor still writes to
    // it.
    explicit TPhased(std::string* log) : FLog(log) {}
    void AfterConstruction() override { *FLog += "after;"; }
    void BeforeDestruction() override { *FLog += "before;"; }
    ~TPhased() override { *FLog += "dtor;"; }

private:
    std::string* FLog;
};
} // namespace

TEST(Objects, AssignAndAssignError) {
    TPoint a, b;
    a.X = 7;
    b.Assign(&a);
    EXPECT_EQ(b.X, 7);
    TOther other;
    try {
        b.Assign(&other);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TOther to a TPoint");
    }
    try {
        // A null source has no class to name, so the message says nil in its place.
        other.Assign(nullptr);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a nil to a TOther");
    }
}

TEST(Objects, TwoPhaseConstructionAndFree) {
    std::string log;
    auto* obj = New<TPhased>(&log);
    EXPECT_EQ(obj->ClassName(), "TPhased");
    // Takes the variable by reference: it frees the object and also sets obj to null, which the
    // next check relies on.
    FreeAndNil(obj);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(log, "after;before;dtor;");
}

// Shared objects made in one block with their counts go through the same two phases: the last owner
// runs BeforeDestruction, while a weak reference still holds the block; an AfterConstruction that raises
// destroys the object and makes nothing.
TEST(Objects, SharedObjectsInOneBlockRunBothPhases) {
    std::string log;
    std::weak_ptr<TPhased> weak;
    {
        std::shared_ptr<TPhased> obj = std::allocate_shared<TPhased>(TObjectSharedAllocator<TPhased>{}, &log);
        EXPECT_EQ(log, "after;");
        weak = obj;
        std::shared_ptr<TPhased> second = obj;
        obj.reset();
        // Dropping one of two owners must not start destruction, so the log has not changed.
        EXPECT_EQ(log, "after;");
    }
    EXPECT_EQ(log, "after;before;dtor;");
    EXPECT_TRUE(weak.expired());

    struct TRefuses : TPhased {
        using TPhased::TPhased;
        void AfterConstruction() override { throw Exception("refused"); }
    };
    log.clear();
    EXPECT_THROW(std::allocate_shared<TRefuses>(TObjectSharedAllocator<TRefuses>{}, &log), Exception);
    // There is no "before;" because the object never finished its second phase; only the
    // destructor runs. TRefuses inherits that destructor's logging from TPhased.
    EXPECT_EQ(log, "dtor;");
}
