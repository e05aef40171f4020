/*
 * Tests the per-connection forwarding task made by subscription_handler. The task takes items from
 * the global hub and forwards each one that the connection subscribes to at that moment through
 * the context's send function. "boardList" items are forwarded when boardListSubscribedTo is set,
 * and "board" items when their serial number is in boardsSubscribedTo. Items of other types are
 * never forwarded. The fixture records each sent message and can make send throw, and TearDown
 * checks that every task has left the hub. Cancellation or a failed send ends the task with a
 * console line and no error passed to its completion.
 */
#include "service/subscription_forwarding.h"
#include "board/connector_state.h"
#include "common/task.h"
#include "fakes/service_test_support.h"
#include "service/connection_ctx.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

HubItemPtr boardList(std::string message) {
    return std::make_shared<const HubItem>(HubItem{"boardList", {}, std::move(message)});
}

HubItemPtr boardItem(std::string serialNumber, std::string message) {
    return std::make_shared<const HubItem>(HubItem{"board", std::move(serialNumber), std::move(message)});
}

// One connection's forwarding task over a recording send, on the global hub.
class Forwarding : public ::testing::Test {
protected:
    // A task still running is cancelled and allowed to finish, so it leaves the global hub before
    // the check. A task left in the hub would affect later tests.
    void TearDown() override {
        if (!task.done()) {
            task.cancel();
            settle(loop);
        }
        EXPECT_EQ(hub.size(), 0u);
    }

    void start() {
        // The settle lets the task register with the hub before anything is published. Items
        // published before that are not delivered, as
        // ItemsPublishedBeforeTheTaskRunsAreNotDelivered shows.
        task = TaskHandle::spawn(loop.get_executor(), subscription_handler(ctx), [this](std::exception_ptr error) {
            ended = true;
            endError = error;
        });
        settle(loop);
    }

    void publish(const HubItemPtr& item) { hub.publish(item); }

    std::vector<std::string> sentTexts() const {
        std::vector<std::string> texts;
        for (const auto& message : sent) {
            texts.push_back(*message);
        }
        return texts;
    }

    asio::io_context loop;
    // The pointers are kept as given, so a test can check they alias the published item's message.
    std::vector<std::shared_ptr<const std::string>> sent;
    // When set, send records the message first and then throws with this text.
    std::optional<std::string> sendFailure;
    std::shared_ptr<ConnectionCtx> ctx =
        std::make_shared<ConnectionCtx>([this](std::shared_ptr<const std::string> message) -> asio::awaitable<void> {
            sent.push_back(message);
            if (sendFailure) {
                throw std::runtime_error(*sendFailure);
            }
            co_return;
        });
    ConsoleCapture console;
    TaskHandle task;
    bool ended = false;
    std::exception_ptr endError;
};

// The same stream of items against different subscriptions.
struct Case {
    const char* name;
    bool boardList;
    std::set<std::string> boards;
    std::vector<std::string> forwarded;
};

class Filters : public Forwarding, public ::testing::WithParamInterface<Case> {};

TEST_P(Filters, ForwardOnlySubscribedItemsInPublishingOrder) {
    ctx->boardListSubscribedTo = GetParam().boardList;
    ctx->boardsSubscribedTo = GetParam().boards;
    start();
    publish(boardList("list 1"));
    publish(boardItem("A", "A 1"));
    publish(boardItem("B", "B 1"));
    // An empty serial number is matched like any other, so only a subscription to "" receives it.
    publish(boardItem("", "unidentified 1"));
    // Items typed "other" or untyped are dropped even for subscribed board "A".
    publish(std::make_shared<const HubItem>(HubItem{"other", "A", "other 1"}));
    publish(std::make_shared<const HubItem>(HubItem{"", "A", "untyped 1"}));
    publish(boardItem("A", "A 2"));
    publish(boardList("list 2"));
    settle(loop);
    EXPECT_EQ(sentTexts(), GetParam().forwarded);
    EXPECT_FALSE(ended);
    EXPECT_THAT(console.lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Filters,
    ::testing::Values(
        Case{"Nothing", false, {}, {}}, Case{"BoardListOnly", true, {}, {"list 1", "list 2"}},
        Case{"OneBoard", false, {"A"}, {"A 1", "A 2"}}, Case{"OtherBoard", false, {"B"}, {"B 1"}},
        Case{"EmptySerialNumber", false, {""}, {"unidentified 1"}},
        Case{"Everything", true, {"A", "B", ""}, {"list 1", "A 1", "B 1", "unidentified 1", "A 2", "list 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Forwarding, SendsTheItemsOwnTextWithoutCopying) {
    ctx->boardsSubscribedTo.insert("A");
    start();
    const HubItemPtr item = boardItem("A", "A 1");
    publish(item);
    settle(loop);
    ASSERT_EQ(sent.size(), 1u);
    // Pointer equality shows that the forwarded message aliases the item's own text.
    EXPECT_EQ(sent[0].get(), &item->message);
}

TEST_F(Forwarding, ItemsPublishedBeforeTheTaskRunsAreNotDelivered) {
    ctx->boardListSubscribedTo = true;
    // The task is spawned without settling, so "early" is published before the task is in the hub
    // and is lost.
    task = TaskHandle::spawn(loop.get_executor(), subscription_handler(ctx));
    publish(boardList("early"));
    settle(loop);
    publish(boardList("late"));
    settle(loop);
    EXPECT_EQ(sentTexts(), std::vector<std::string>{"late"});
}

// Subscriptions count when an item is taken, not when it was published.
TEST_F(Forwarding, ConsultsTheSubscriptionWhenTakingTheItem) {
    start();
    publish(boardItem("A", "A 1"));
    // "A 1" was published while "A" was unsubscribed, but the subscription is added before the
    // task takes it, so it is sent. "A 2" is taken after the removal and dropped.
    ctx->boardsSubscribedTo.insert("A");
    settle(loop);
    publish(boardItem("A", "A 2"));
    ctx->boardsSubscribedTo.erase("A");
    settle(loop);
    EXPECT_EQ(sentTexts(), std::vector<std::string>{"A 1"});
}

TEST_F(Forwarding, CancellationPrintsOneEmptyLineAndLeavesTheHub) {
    start();
    ASSERT_EQ(hub.size(), 1u);
    task.cancel();
    settle(loop);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(endError);
    EXPECT_EQ(hub.size(), 0u);
    // Cancellation is reported on the console with an empty message, while the completion sees no
    // error.
    EXPECT_THAT(console.lines(), ElementsAre("Error handling subscription: "));
}

TEST_F(Forwarding, FailedSendPrintsItsTextAndEndsTheTask) {
    ctx->boardsSubscribedTo.insert("A");
    sendFailure = "connection closed";
    start();
    publish(boardItem("A", "A 1"));
    publish(boardItem("A", "A 2"));
    settle(loop);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(endError);
    EXPECT_EQ(hub.size(), 0u);
    // Once the first send throws, the task ends, so "A 2" is never sent.
    EXPECT_EQ(sentTexts(), std::vector<std::string>{"A 1"});
    EXPECT_THAT(console.lines(), ElementsAre("Error handling subscription: connection closed"));
}

// A slow client holds its own forwarding task only: items wait in its queue, in order.
TEST_F(Forwarding, ItemsArrivingDuringASlowSendFollowInOrder) {
    // A timer set to expire at the maximum time point never fires by itself, so only cancel wakes
    // the slow send. The loop waits again until holding is cleared.
    asio::steady_timer gate(loop.get_executor(), asio::steady_timer::time_point::max());
    bool holding = true;
    std::vector<std::string> slow;
    auto slowCtx =
        std::make_shared<ConnectionCtx>([&](std::shared_ptr<const std::string> message) -> asio::awaitable<void> {
            slow.push_back(*message);
            while (holding) {
                boost::system::error_code ignored;
                co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
        });
    slowCtx->boardsSubscribedTo.insert("A");
    ctx->boardsSubscribedTo.insert("A");
    // This task starts running in the settle inside start().
    const TaskHandle slowTask = TaskHandle::spawn(loop.get_executor(), subscription_handler(slowCtx));
    start();
    publish(boardItem("A", "A 1"));
    settle(loop);
    publish(boardItem("A", "A 2"));
    publish(boardItem("A", "A 3"));
    settle(loop);
    EXPECT_EQ(slow, std::vector<std::string>{"A 1"});
    // The slow connection is still stuck on "A 1" while the other connection has received all
    // three.
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"A 1", "A 2", "A 3"}));
    holding = false;
    gate.cancel();
    settle(loop);
    // Once released, the slow connection gets the queued items in publishing order.
    EXPECT_EQ(slow, (std::vector<std::string>{"A 1", "A 2", "A 3"}));
    slowTask.cancel();
    settle(loop);
}

}  // namespace
