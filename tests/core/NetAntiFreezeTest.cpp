/*
 * Exercises the single program-wide instance held in GAntiFreeze and the static calls that go
 * through it. Constructing an instance sets the reference and destroying it clears it, and Sleep
 * and DoProcess reach the instance's Process only when ShouldUse allows it. Each test must
 * therefore begin and end without an instance, which the fixture checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "jovNetAntiFreezeBase.h"
#include "jovNetException.h"

using namespace jov;

namespace {

// Counts the Process calls that get through. The counter is atomic because a second thread also
// calls DoProcess and Sleep while the instance exists.
class TCountingAntiFreeze : public TNetAntiFreezeBase {
public:
    using TNetAntiFreezeBase::TNetAntiFreezeBase;
    std::atomic<int> Processed{0};
    void Process() override { ++Processed; }
};

// The cast cuts fractions of a millisecond, so 39.9 ms counts as 39 and a wait never looks longer
// than it was. The steady clock is immune to changes of the system time.
uint64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

class NetAntiFreezeTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running with an instance left by another test.
    void SetUp() override { ASSERT_EQ(GAntiFreeze.load(), nullptr); }
    void TearDown() override { EXPECT_EQ(GAntiFreeze.load(), nullptr); }
};

TEST_F(NetAntiFreezeTest, WithoutAnInstanceSleepIsAPlainWait) {
    EXPECT_FALSE(TNetAntiFreezeBase::ShouldUse());
    TNetAntiFreezeBase::DoProcess(true, true); // nothing to call
    const auto start = std::chrono::steady_clock::now();
    TNetAntiFreezeBase::Sleep(40);
    EXPECT_GE(ElapsedMs(start), 40u);
}

TEST_F(NetAntiFreezeTest, OneInstancePerProgramWithItsDefaults) {
    TOwned<TCountingAntiFreeze> first(New<TCountingAntiFreeze>());
    EXPECT_EQ(GAntiFreeze.load(), first.get());
    EXPECT_TRUE(first->Active);
    EXPECT_TRUE(first->ApplicationHasPriority);
    EXPECT_EQ(first->IdleTimeOut, 250u);
    EXPECT_TRUE(first->OnlyWhenIdle);
    // The exception comes from the constructor, so the half-made second object is torn down. That
    // teardown must leave the reference to the first one alone.
    try {
        New<TCountingAntiFreeze>();
        ADD_FAILURE() << "a second instance was made";
    } catch (const ENetException& e) {
        EXPECT_EQ(e.Message(), "Only one TNetAntiFreeze can exist per application.");
    }
    EXPECT_EQ(GAntiFreeze.load(), first.get()) << "the refused one took the reference away";
    first.reset();
    EXPECT_EQ(GAntiFreeze.load(), nullptr);
}

TEST_F(NetAntiFreezeTest, ADesignerInstanceIsNotTheProgramsInstance) {
    TOwned<TComponent> form(New<TComponent>(nullptr));
    form->SetDesigning(true);
    // Made after the form, so it is destroyed before it, while the designed instance still exists.
    // Making the designed one neither raises nor replaces the reference.
    TOwned<TCountingAntiFreeze> running(New<TCountingAntiFreeze>());
    auto* designed = New<TCountingAntiFreeze>(form.get());
    EXPECT_EQ(GAntiFreeze.load(), running.get());
    (void)designed;
}

TEST_F(NetAntiFreezeTest, SleepProcessesAfterEachStepOnTheMainThread) {
    struct TCase {
        uint32_t IdleTimeOut;
        uint32_t Timeout;
        int Processed;
    };
    // Steps while more than a step remains, then the rest and one more call; a step of 0 counts as 1 ms.
    const TCase cases[] = {{10, 35, 4}, {10, 10, 1}, {10, 0, 1}, {0, 5, 5}};
    // With 10 ms steps, 35 ms runs as 10, 10, 10 and the remaining 5, hence 4 calls. Exactly 10 ms
    // is not more than a step, so it is all rest and gives 1.
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.IdleTimeOut << " ms steps, " << c.Timeout << " ms");
        // Scoped to the loop body: the previous instance is gone before the next is made, and each
        // count starts at 0.
        TOwned<TCountingAntiFreeze> af(New<TCountingAntiFreeze>());
        af->IdleTimeOut = c.IdleTimeOut;
        EXPECT_TRUE(TNetAntiFreezeBase::ShouldUse());
        const auto start = std::chrono::steady_clock::now();
        TNetAntiFreezeBase::Sleep(c.Timeout);
        EXPECT_GE(ElapsedMs(start), c.Timeout);
        EXPECT_EQ(af->Processed.load(), c.Processed);
    }
}

TEST_F(NetAntiFreezeTest, ProcessOnlyWhereAndWhenAllowed) {
    TOwned<TCountingAntiFreeze> af(New<TCountingAntiFreeze>());
    TNetAntiFreezeBase::DoProcess(false, false);
    EXPECT_EQ(af->Processed.load(), 0) << "not idle while only idle time is used";
    // A true second argument gets the call through although the first is still false and
    // OnlyWhenIdle is set.
    TNetAntiFreezeBase::DoProcess(false, true);
    EXPECT_EQ(af->Processed.load(), 1);
    af->OnlyWhenIdle = false;
    TNetAntiFreezeBase::DoProcess(false, false);
    EXPECT_EQ(af->Processed.load(), 2);

    // Off the main thread nothing is processed and Sleep is plain.
    std::thread other([] {
        EXPECT_FALSE(TNetAntiFreezeBase::ShouldUse());
        TNetAntiFreezeBase::DoProcess(true, true);
        TNetAntiFreezeBase::Sleep(5);
    });
    other.join();
    EXPECT_EQ(af->Processed.load(), 2);

    // Switching the instance off has the same effect as having none, even on the main thread.
    af->Active = false;
    EXPECT_FALSE(TNetAntiFreezeBase::ShouldUse());
    TNetAntiFreezeBase::Sleep(5);
    EXPECT_EQ(af->Processed.load(), 2);
}

} // namespace
