#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "service/read_budget.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

// A budget and named accounts; a grant that comes later is logged by name once the loop runs.
struct Budget {
    explicit Budget(std::size_t capacity) : budget(std::make_shared<ReadBudget>(capacity)) {}

    ReadBudget::Account& open(const std::string& name) {
        names.push_back(name);
        return *accounts.emplace_back(std::make_unique<ReadBudget::Account>(budget, context.get_executor()));
    }

    void close(const ReadBudget::Account& account) {
        const auto found =
            std::find_if(accounts.begin(), accounts.end(), [&](const auto& open) { return open.get() == &account; });
        found->reset();
    }

    // An account whose message went beyond the capacity by 1 byte and goes on being read.
    ReadBudget::Account& beyond() {
        auto& account = open("beyond");
        EXPECT_FALSE(ask(account, budget->capacityBytes() + 1, false, "beyond"));
        EXPECT_EQ(grants(), std::vector<std::string>{"beyond"});
        granted.clear();
        return account;
    }

    // True when granted at once.
    bool ask(ReadBudget::Account& account, std::size_t bytes, bool nothingQueued, const std::string& name) {
        return account.request(bytes, nothingQueued, [this, name] { granted.push_back(name); });
    }

    // Runs the grants delivered so far; a callback's exception comes out of here.
    void settle() {
        context.restart();
        context.poll();
    }

    const std::vector<std::string>& grants() {
        settle();
        return granted;
    }

    boost::asio::io_context context;
    std::shared_ptr<ReadBudget> budget;
    // Before the accounts: an account that goes may grant a waiter, which logs its name here.
    std::vector<std::string> granted;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<ReadBudget::Account>> accounts;
};

// Tests of the order first let a message go beyond the capacity and stay unfinished: the
// others then get room only within the capacity, as bytes of it come back.
TEST(ReadBudget, GrantsOnlyWithinItsCapacityOnceAMessageIsBeyondIt) {
    Budget b{100};
    auto& beyond = b.beyond();
    auto& one = b.open("one");
    EXPECT_FALSE(b.ask(one, 30, false, "one"));
    beyond.giveBack(30);
    EXPECT_TRUE(b.grants().empty()) << "the bytes beyond the capacity come back first";
    beyond.giveBack(1);
    EXPECT_EQ(b.grants(), std::vector<std::string>{"one"});
    EXPECT_FALSE(one.waiting());
    EXPECT_EQ(b.budget->heldBytes(), 100u);
    EXPECT_EQ(one.heldBytes(), 30u);
}

TEST(ReadBudget, ServesWaitersWithNothingQueuedFirstThenByWhenTheirMessageBegan) {
    Budget b{100};
    auto& beyond = b.beyond();
    auto& early = b.open("early");
    auto& late = b.open("late");
    auto& idle = b.open("idle");
    // Their messages begin in this order: early, late, idle.
    EXPECT_FALSE(b.ask(early, 10, false, "early"));
    EXPECT_FALSE(b.ask(late, 10, false, "late"));
    EXPECT_FALSE(b.ask(idle, 10, true, "idle"));
    // The early one asks again later, for the same message: it keeps its place before the late one.
    early.cancelRequest();
    EXPECT_FALSE(b.ask(early, 10, false, "early"));
    beyond.giveBack(11);
    beyond.giveBack(10);
    beyond.giveBack(10);
    EXPECT_EQ(b.grants(), (std::vector<std::string>{"idle", "early", "late"}));
}

TEST(ReadBudget, ANewcomerThatWouldFitWaitsBehindTheWaitersAndANewMessageTakesANewPlace) {
    Budget b{100};
    auto& beyond = b.beyond();
    auto& big = b.open("big");
    auto& small = b.open("small");
    EXPECT_FALSE(b.ask(big, 50, false, "big"));
    beyond.giveBack(11);
    EXPECT_FALSE(b.ask(small, 5, false, "small")) << "taken ahead of a waiter";
    beyond.giveBack(45);
    EXPECT_EQ(b.grants(), (std::vector<std::string>{"big", "small"}));
    // big's message ends and its next begins after small's: small now goes first.
    big.endMessage();
    EXPECT_FALSE(b.ask(big, 10, false, "big"));
    EXPECT_FALSE(b.ask(small, 10, false, "small"));
    beyond.giveBack(10);
    EXPECT_EQ(b.grants(), (std::vector<std::string>{"big", "small", "small"}));
}

TEST(ReadBudget, TheFirstWaiterWithoutRoomFinishesBeyondTheCapacityAloneAndNoOtherUntilItsBytesAreBack) {
    Budget b{100};
    auto& first = b.open("first");
    auto& second = b.open("second");
    auto& third = b.open("third");
    EXPECT_TRUE(b.ask(first, 50, false, "first"));
    EXPECT_TRUE(b.ask(second, 50, false, "second"));
    // first's client may send no more: second goes on beyond the capacity, third waits.
    EXPECT_FALSE(b.ask(second, 20, false, "second"));
    EXPECT_EQ(b.grants(), std::vector<std::string>{"second"});
    EXPECT_FALSE(b.ask(third, 20, false, "third"));
    EXPECT_TRUE(b.ask(second, 30, false, "second")) << "the finishing message waits behind another";
    EXPECT_EQ(b.budget->heldBytes(), 150u);
    // Finished and queued: its bytes beyond the capacity are still held, so no other goes beyond.
    second.endMessage();
    EXPECT_FALSE(b.ask(first, 10, false, "first"));
    EXPECT_EQ(b.grants(), std::vector<std::string>{"second"});
    // Its handler takes part of it: not yet all the bytes beyond.
    second.giveBack(40);
    EXPECT_EQ(b.grants(), std::vector<std::string>{"second"});
    // The rest: room again, in order of the messages' beginnings.
    second.giveBack(60);
    EXPECT_EQ(b.grants(), (std::vector<std::string>{"second", "first", "third"}));
    EXPECT_EQ(b.budget->heldBytes(), 80u);
}

TEST(ReadBudget, AnAccountGivesBackAllItHoldsAndLeavesTheWaitWhenItGoes) {
    Budget b{100};
    auto& kept = b.open("kept");
    auto gone = std::make_unique<ReadBudget::Account>(b.budget, b.context.get_executor());
    EXPECT_TRUE(gone->request(70, false, [] {}));
    gone->take(10);
    EXPECT_TRUE(b.ask(kept, 20, false, "kept"));
    EXPECT_FALSE(b.ask(kept, 30, false, "kept"));  // beyond the capacity
    b.settle();
    kept.endMessage();
    EXPECT_FALSE(gone->request(30, false, [] { ADD_FAILURE() << "granted after it went"; }));
    EXPECT_FALSE(b.ask(kept, 10, false, "kept"));
    gone.reset();
    EXPECT_EQ(b.grants(), (std::vector<std::string>{"kept", "kept"}));
    EXPECT_EQ(b.budget->heldBytes(), 60u);
    EXPECT_THROW(kept.giveBack(61), std::logic_error);
}

TEST(ReadBudget, ARequestAnswersOnceAtOnceOrLaterAndARoomNotYetDeliveredCanBeWithdrawn) {
    Budget b{100};
    auto& first = b.open("first");
    auto& second = b.open("second");
    auto& third = b.open("third");
    EXPECT_TRUE(b.ask(first, 60, false, "first"));
    EXPECT_TRUE(b.ask(second, 40, false, "second"));
    EXPECT_TRUE(b.granted.empty()) << "room held at once is not granted again";
    // The first waiter without room goes on beyond the capacity: told so later, not within request.
    EXPECT_FALSE(b.ask(first, 20, false, "first"));
    EXPECT_TRUE(b.granted.empty()) << "granted within the request that said no";
    EXPECT_EQ(b.grants(), std::vector<std::string>{"first"});
    // Granted, and withdrawn before its callback ran: the callback never runs, the room goes back.
    first.endMessage();
    EXPECT_FALSE(b.ask(third, 10, false, "third"));
    first.giveBack(30);
    EXPECT_TRUE(third.waiting());
    third.cancelRequest();
    EXPECT_FALSE(third.waiting());
    EXPECT_EQ(third.heldBytes(), 0u);
    EXPECT_EQ(b.budget->heldBytes(), 90u);
    // Granted, and gone before its callback ran.
    auto gone = std::make_unique<ReadBudget::Account>(b.budget, b.context.get_executor());
    EXPECT_FALSE(gone->request(20, false, [] { ADD_FAILURE() << "granted after it went"; }));
    first.giveBack(10);
    gone.reset();
    EXPECT_EQ(b.grants(), std::vector<std::string>{"first"});
    EXPECT_EQ(b.budget->heldBytes(), 80u);
}

// A grant's callback may throw (a string that cannot grow): the budget goes on granting, whether
// the room came from a give-back or from an account that went.
TEST(ReadBudget, ACallbackThatThrowsLeavesTheBudgetGranting) {
    for (const bool accountGoes : {false, true}) {
        SCOPED_TRACE(accountGoes ? "an account goes" : "bytes come back");
        Budget b{100};
        auto& beyond = b.beyond();
        auto& failing = b.open("failing");
        auto& next = b.open("next");
        EXPECT_FALSE(failing.request(10, false, [] { throw std::bad_alloc(); }));
        EXPECT_FALSE(b.ask(next, 10, false, "next"));
        if (accountGoes) {
            b.close(beyond);
        } else {
            beyond.giveBack(11);
        }
        EXPECT_THROW(b.settle(), std::bad_alloc);
        if (!accountGoes) {
            beyond.giveBack(10);
        }
        EXPECT_EQ(b.grants(), std::vector<std::string>{"next"});
        EXPECT_FALSE(failing.waiting());
        EXPECT_EQ(failing.heldBytes(), 10u);
        EXPECT_EQ(next.heldBytes(), 10u);
    }
}

}  // namespace
