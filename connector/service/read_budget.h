#pragma once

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
// asking. One thread only.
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

    const std::size_t capacity_;
    std::size_t held_ = 0;
    std::size_t beyondCapacity_ = 0;  // given to the one message that may finish beyond it
    std::uint64_t nextTicket_ = 0;
    std::multimap<Place, Account*> waiters_;
    Account* finishing_ = nullptr;  // the message that may finish beyond the capacity
    bool serving_ = false;
    bool serveAgain_ = false;
};

// One connection's part of the budget. Gives back all it holds when destroyed.
class ReadBudget::Account {
public:
    explicit Account(std::shared_ptr<ReadBudget> budget);
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Room for `bytes` more of the message being read. True when it is held at once; otherwise
    // `granted` runs once it is, from within another connection's give-back. `nothingQueued`
    // puts the wait ahead of connections that have messages queued. One request at a time.
    bool request(std::size_t bytes, bool nothingQueued, std::function<void()> granted);
    // Leaves the wait, if any, without the room.
    void cancelRequest();
    // Bytes taken without asking (the small first piece of a message).
    void take(std::size_t bytes);
    void giveBack(std::size_t bytes);
    // The message being read is complete or abandoned: its place in order ends.
    void endMessage();

    bool waiting() const { return place_.has_value(); }
    std::size_t heldBytes() const { return held_; }

private:
    friend class ReadBudget;

    const std::shared_ptr<ReadBudget> budget_;
    std::size_t held_ = 0;
    std::size_t beyondCapacity_ = 0;
    std::optional<std::uint64_t> ticket_;  // the message's place in order, from its first request
    std::optional<std::multimap<Place, Account*>::iterator> place_;
    std::size_t requested_ = 0;
    std::function<void()> granted_;
};
