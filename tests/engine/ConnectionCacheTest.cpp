// The server's connection cache (connections by Guid) and its channel list (subscriptions by channel):
// what they hand out, and that nothing they hand out can be freed under its user.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jovWebSocket_Classes.h"
#include "jovWebSocket_Classes_Queues.h"

namespace jov {
namespace {

// A connection that writes nothing; only its identity matters here.
class TIdleConnection : public TjovWSConnection {
public:
    void DoWriteText(const std::string&, int32_t, TwsStreaming) override {}
    void DoWriteStream(TStream*, int32_t, TwsStreaming) override {}

protected:
    std::string GetURL() override { return "/"; }
};

using TConnectionPtr = std::shared_ptr<TjovWSConnection>;

TConnectionPtr NewConnection() {
    return MakeShared<TIdleConnection>();
}

std::shared_ptr<TjovQueueItemConnection> CacheItem(const TConnectionPtr& AConnection) {
    auto item = MakeShared<TjovQueueItemConnection>();
    item->SetConnection(AConnection);
    return item;
}

std::shared_ptr<TjovQueueItemChannel> ChannelItem(const TConnectionPtr& AConnection,
                                                  const std::string& AChannel) {
    auto item = MakeShared<TjovQueueItemChannel>();
    item->SetConnection(AConnection);
    item->Queue = AChannel;
    return item;
}

TEST(ConnectionCache, ItemTakesTheGuidAndTheCacheFindsTheConnection) {
    TOwned<TjovCacheQueueListConnections> cache = MakeOwned<TjovCacheQueueListConnections>(nullptr);
    cache->SetCacheSize(100);
    std::vector<TConnectionPtr> connections;
    for (int i = 0; i < 64; ++i) {
        connections.push_back(NewConnection());
        auto item = CacheItem(connections.back());
        EXPECT_EQ(item->ID, connections.back()->Guid());
        cache->AddItem(item);
    }
    EXPECT_EQ(cache->Count(), 64);
    EXPECT_LE(cache->QueueCache()->BucketCount(), 16); // by the first hexadecimal digit
    for (const TConnectionPtr& c : connections) {
        EXPECT_EQ(cache->GetConnection(c->Guid()), c);
        EXPECT_EQ(cache->GetConnection(c->Guid()), c); // the second time from the bucket's FIFO
    }
    EXPECT_EQ(cache->GetConnection("0123456789ABCDEF0123456789ABCDEF"), nullptr);
    EXPECT_EQ(cache->GetConnection(connections[0]->Guid().substr(0, 31)), nullptr);

    EXPECT_TRUE(cache->DeleteItem(connections[5]->Guid()));
    EXPECT_EQ(cache->GetConnection(connections[5]->Guid()), nullptr);
    EXPECT_EQ(cache->Count(), 63);
}

TEST(ConnectionCache, ItemDoesNotKeepTheConnectionAlive) {
    TOwned<TjovCacheQueueListConnections> cache = MakeOwned<TjovCacheQueueListConnections>(nullptr);
    cache->SetCacheSize(100);
    TConnectionPtr connection = NewConnection();
    std::string guid = connection->Guid();
    cache->AddItem(CacheItem(connection));
    ASSERT_EQ(cache->GetConnection(guid), connection);
    std::weak_ptr<TjovWSConnection> watch = connection;
    connection.reset(); // the server let it go before its entry was removed
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(cache->GetConnection(guid), nullptr);
    auto item = std::dynamic_pointer_cast<TjovQueueItemConnection>(cache->GetItem(guid));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Connection(), nullptr);
}

TEST(ConnectionCache, ItemWithoutConnectionKeepsItsID) {
    auto item = MakeShared<TjovQueueItemConnection>();
    item->ID = "preset";
    item->SetConnection(TConnectionPtr());
    EXPECT_EQ(item->ID, "preset");
    EXPECT_EQ(item->Connection(), nullptr);
}

TEST(ChannelList, ConnectionsOfAChannelLastToFirst) {
    TOwned<TjovQueueListChannels> channels = MakeOwned<TjovQueueListChannels>();
    TConnectionPtr a = NewConnection(), b = NewConnection(), c = NewConnection();
    EXPECT_TRUE(channels->AddItem(ChannelItem(a, "news")));
    EXPECT_TRUE(channels->AddItem(ChannelItem(b, "news")));
    EXPECT_TRUE(channels->AddItem(ChannelItem(c, "sport")));
    EXPECT_FALSE(channels->AddItem(ChannelItem(a, "news"))); // subscribed once

    std::vector<TConnectionPtr> found;
    channels->GetConnections("news", found);
    EXPECT_EQ(found, (std::vector<TConnectionPtr>{b, a}));
    channels->GetConnections("sport", found); // appends
    EXPECT_EQ(found, (std::vector<TConnectionPtr>{b, a, c}));
}

TEST(ChannelList, UnknownChannelGivesNothingAndIsNotMade) {
    TOwned<TjovQueueListChannels> channels = MakeOwned<TjovQueueListChannels>();
    channels->AddItem(ChannelItem(NewConnection(), "news"));
    std::vector<TConnectionPtr> found;
    for (int i = 0; i < 1000; ++i)
        channels->GetConnections("peer-chosen-" + std::to_string(i), found);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(channels->GetQueuesDelimitedText(), "news");
}

TEST(ChannelList, ChannelsOfAConnectionFromEveryQueueLastToFirst) {
    TOwned<TjovQueueListChannels> channels = MakeOwned<TjovQueueListChannels>();
    TConnectionPtr a = NewConnection(), b = NewConnection();
    for (const char* name : {"one", "two", "three"})
        channels->AddItem(ChannelItem(a, name));
    channels->AddItem(ChannelItem(b, "two"));
    std::vector<TjovQueueItemChannelPtr> items;
    channels->GetChannels(a->Guid(), items);
    std::vector<std::string> names;
    for (const auto& item : items) {
        EXPECT_EQ(item->Connection(), a);
        names.push_back(item->Queue);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"three", "two", "one"}));

    channels->DeleteItem(a->Guid()); // unsubscribed from everything on disconnect
    items.clear();
    channels->GetChannels(a->Guid(), items);
    EXPECT_TRUE(items.empty());
    std::vector<TConnectionPtr> found;
    channels->GetConnections("two", found);
    EXPECT_EQ(found, (std::vector<TConnectionPtr>{b}));
}

TEST(ChannelList, ConnectionsAlreadyGoneArePassedOver) {
    TOwned<TjovQueueListChannels> channels = MakeOwned<TjovQueueListChannels>();
    TConnectionPtr kept = NewConnection();
    TConnectionPtr gone = NewConnection();
    channels->AddItem(ChannelItem(kept, "news"));
    channels->AddItem(ChannelItem(gone, "news"));
    gone.reset();
    std::vector<TConnectionPtr> found;
    channels->GetConnections("news", found);
    EXPECT_EQ(found, (std::vector<TConnectionPtr>{kept}));
}

// Finders use the connections they get (read the Guid, take the connection lock) while other threads
// register new connections and a remover drops connections and then their entries, as the server does
// when a connection ends. Under the sanitizers a connection freed under a finder would be reported.
TEST(ConnectionCacheConcurrency, FindersUseConnectionsWhileOthersAreDropped) {
    const int initial = 2000;
    TOwned<TjovCacheQueueListConnections> cache = MakeOwned<TjovCacheQueueListConnections>(nullptr);
    cache->SetCacheSize(100);
    TOwned<TjovQueueListChannels> channels = MakeOwned<TjovQueueListChannels>();
    std::vector<TConnectionPtr> owned;
    std::vector<std::string> guids;
    for (int i = 0; i < initial; ++i) {
        owned.push_back(NewConnection());
        guids.push_back(owned.back()->Guid());
        cache->AddItem(CacheItem(owned.back()));
        channels->AddItem(ChannelItem(owned.back(), "ch" + std::to_string(i % 4)));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> finders;
    for (int f = 0; f < 3; ++f)
        finders.emplace_back([&, f] {
            size_t n = static_cast<size_t>(f) * 131;
            while (!stop.load()) {
                const std::string& guid = guids[n++ % guids.size()];
                if (TConnectionPtr c = cache->GetConnection(guid)) {
                    c->DoEnterCS();
                    if (c->Guid() != guid) wrong.fetch_add(1);
                    c->DoLeaveCS();
                }
                std::vector<TConnectionPtr> subscribers;
                channels->GetConnections("ch" + std::to_string(n % 4), subscribers);
                for (const TConnectionPtr& s : subscribers)
                    if (s->Guid().size() != 32) wrong.fetch_add(1);
            }
        });
    std::thread adder([&] {
        for (int i = 0; i < 500; ++i) {
            TConnectionPtr c = NewConnection();
            cache->AddItem(CacheItem(c));
            channels->AddItem(ChannelItem(c, "ch1"));
            // The new one is let go at once: its entries stay and must simply find nothing.
        }
    });
    // The remover owns the initial connections: it drops each one first, then its entries (the order
    // that races with a finder that just got it).
    std::thread remover([&] {
        for (int i = 0; i < initial; i += 2) {
            owned[static_cast<size_t>(i)].reset();
            cache->DeleteItem(guids[static_cast<size_t>(i)]);
            channels->DeleteItem(guids[static_cast<size_t>(i)]);
        }
    });
    adder.join();
    remover.join();
    stop.store(true);
    for (std::thread& t : finders)
        t.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cache->Count(), initial / 2 + 500);
    for (int i = 0; i < initial; ++i)
        ASSERT_EQ(cache->GetConnection(guids[static_cast<size_t>(i)]) != nullptr, i % 2 == 1) << i;
}

} // namespace
} // namespace jov
