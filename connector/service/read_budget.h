#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

// The bytes that all connections of a server hold together in received messages: those waiting
// for their handler and those being read. A connection asks for room before its message grows;
// with none left it waits, and waiting connections get room in order: first those with nothing
// queued, then the others, each class in the order their messages began, so the oldest message
// is finished first rather than every message a little.
//
// Bytes only return when a handler takes a message or a connection ends, so messages being read
// could fill the budget between them, each waiting for the others or for a client that sends no
// more. So the first waiter that finds no room may finish its message beyond the capacity, alone:
// another may only once that message has ended and its bytes beyond have been given back. What
// is held stays within the capacity, one message over it, and what connections take without
// asking. One thread only. Grants are delivered on the account's executor, never from within a
// call on the budget: a callback that throws then leaves the budget as it was.
class ReadBudget {
public:
    class Account;

    explicit ReadBudget(std::size_t capacityBytes);
    ReadBudget(const ReadBudget&) = delete;
    ReadBudget& operator=(const ReadBudget&) = delete;

    std::size_t capacityBytes() const { return capacity_; }
    std::size_t heldBytes() const { return held_; }

private:
    // Waiters with nothing queued come first; then by the order their messages began.
    using Place = std::pair<int, std::uint64_t>;

    void take(Account& account, std::size_t bytes);
    void giveBack(Account& account, std::size_t bytes);
    void serve();
    bool grant(Account& account);
    struct Grant;
    static void deliver(const std::weak_ptr<Grant>& pending);

    const std::size_t capacity_;
    std::size_t held_ = 0;
    std::size_t beyondCapacity_ = 0;  // given to the one message that may finish beyond it
    std::uint64_t nextTicket_ = 0;
    std::multimap<Place, Account*> waiters_;
    Account* finishing_ = nullptr;  // the message that may finish beyond the capacity
};

// Room granted and held, its callback posted and not yet run.
struct ReadBudget::Grant {
    ReadBudget::Account* account;
    std::size_t bytes;
    std::function<void()> granted;
};

// One connection's part of the budget. Gives back all it holds when destroyed.
class ReadBudget::Account {
public:
    // Grants are delivered on `executor`.
    Account(std::shared_ptr<ReadBudget> budget, boost::asio::any_io_executor executor);
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Room for `bytes` more of the message being read. True when it is held at once, and then
    // `granted` never runs; otherwise it runs once the room is held, posted to the executor.
    // `nothingQueued` puts the wait ahead of connections that have messages queued. One request
    // at a time.
    bool request(std::size_t bytes, bool nothingQueued, std::function<void()> granted);
    // Leaves the wait, if any, without the room (also room granted whose callback has not run).
    void cancelRequest();
    // Bytes taken without asking (the small first piece of a message).
    void take(std::size_t bytes);
    void giveBack(std::size_t bytes);
    // The message being read is complete or abandoned: its place in order ends.
    void endMessage();

    bool waiting() const { return place_.has_value() || grant_ != nullptr; }
    std::size_t heldBytes() const { return held_; }

private:
    friend class ReadBudget;

    const std::shared_ptr<ReadBudget> budget_;
    const boost::asio::any_io_executor executor_;
    std::size_t held_ = 0;
    std::size_t beyondCapacity_ = 0;
    std::optional<std::uint64_t> ticket_;  // the message's place in order, from its first request
    std::optional<std::multimap<Place, Account*>::iterator> place_;
    std::size_t requested_ = 0;
    std::function<void()> granted_;
    std::shared_ptr<Grant> grant_;  // the posted callback runs only while this lives
};
