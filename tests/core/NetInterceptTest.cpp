/*
 * Checks how linked connection intercepts pass data along, refuse circles and drop a link whose
 * target is destroyed. The links are raw pointers, while ownership stays with the TOwned variables
 * of each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetStackTestStack.h"
#include "jovNetIntercept.h"

using namespace jov;

namespace {

class NetInterceptTest : public ::testing::Test {
protected:
    jov::testing::TTestStackClassScope FClass;
};

TEST_F(NetInterceptTest, SendRunsFirstToLastReceiveLastToFirst) {
    std::vector<std::string> order;
    TOwned<TNetConnectionIntercept> a(New<TNetConnectionIntercept>());
    TOwned<TNetConnectionIntercept> b(New<TNetConnectionIntercept>());
    TOwned<TNetConnectionIntercept> c(New<TNetConnectionIntercept>());
    a->SetIntercept(b.get());
    b->SetIntercept(c.get());
    for (auto* link : {a.get(), b.get(), c.get()}) {
        std::string tag = link == a.get() ? "a" : link == b.get() ? "b" : "c";
        // The tag is captured by value because it dies with the loop pass, while order outlives
        // the calls and is shared by all three links.
        link->OnSend = [&order, tag](TObject*, TNetBytes&) { order.push_back("send " + tag); };
        link->OnReceive = [&order, tag](TObject*, TNetBytes&) { order.push_back("receive " + tag); };
    }
    TNetBytes data{1, 2, 3};
    a->Send(data);
    a->Receive(data);
    EXPECT_EQ(order, (std::vector<std::string>{"send a", "send b", "send c", "receive c", "receive b",
                                               "receive a"}));
    // Holds although the test never sets it.
    EXPECT_TRUE(a->IsClient);
}

TEST_F(NetInterceptTest, CircularLinksAreRefused) {
    TOwned<TNetConnectionIntercept> a(New<TNetConnectionIntercept>());
    TOwned<TNetConnectionIntercept> b(New<TNetConnectionIntercept>());
    a->SetIntercept(b.get());
    try {
        b->SetIntercept(a.get());
        FAIL() << "circular link accepted";
    } catch (const ENetInterceptCircularLink& e) {
        EXPECT_EQ(e.Message(), "TNetConnectionIntercept: Circular links are not allowed");
    }
    // The refused link must leave b unlinked, not half set.
    EXPECT_EQ(b->Intercept(), nullptr);
    // A link to itself is the shortest circle; refusing it keeps the existing link to b.
    EXPECT_THROW(a->SetIntercept(a.get()), ENetInterceptCircularLink);
    EXPECT_EQ(a->Intercept(), b.get());
}

TEST_F(NetInterceptTest, RelinkingMovesTheFreeNotification) {
    TOwned<TNetConnectionIntercept> a(New<TNetConnectionIntercept>());
    TOwned<TNetConnectionIntercept> first(New<TNetConnectionIntercept>());
    TOwned<TNetConnectionIntercept> second(New<TNetConnectionIntercept>());
    a->SetIntercept(first.get());
    a->SetIntercept(second.get());
    // If a still listened to first, freeing it could clear the link that now leads to second.
    first.reset();
    EXPECT_EQ(a->Intercept(), second.get());
    second.reset();
    EXPECT_EQ(a->Intercept(), nullptr);
}

} // namespace
