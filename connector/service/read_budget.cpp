#include "service/read_budget.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <stdexcept>

ReadBudget::ReadBudget(std::size_t capacityBytes) : capacity_(capacityBytes) {}

void ReadBudget::take(Account& account, std::size_t bytes) {
    if (&account == finishing_ && held_ + bytes > capacity_) {
        const auto beyond = std::min(bytes, held_ + bytes - capacity_);
        account.beyondCapacity_ += beyond;
        beyondCapacity_ += beyond;
    }
    account.held_ += bytes;
    held_ += bytes;
}

void ReadBudget::giveBack(Account& account, std::size_t bytes) {
    if (bytes > account.held_) {
        throw std::logic_error("a read budget account gave back more than it holds");
    }
    // The bytes beyond the capacity come back first: another message may then finish beyond it.
    const auto beyond = std::min(bytes, account.beyondCapacity_);
    account.beyondCapacity_ -= beyond;
    beyondCapacity_ -= beyond;
    account.held_ -= bytes;
    held_ -= bytes;
    serve();
}

void ReadBudget::serve() {
    while (!waiters_.empty() && grant(*waiters_.begin()->second)) {
    }
}

bool ReadBudget::grant(Account& account) {
    const bool fits = held_ + account.requested_ <= capacity_;
    if (!fits && &account != finishing_ && (finishing_ || beyondCapacity_ > 0)) {
        return false;
    }
    // Posted before anything changes: a failing post leaves the wait as it was.
    auto pending = std::make_shared<Grant>(Grant{&account, account.requested_, nullptr});
    boost::asio::post(account.executor_, [weak = std::weak_ptr<Grant>(pending)] { deliver(weak); });
    pending->granted = std::move(account.granted_);
    if (!fits) {
        finishing_ = &account;  // the first waiter finds no room: it goes on alone
    }
    waiters_.erase(*account.place_);
    account.place_.reset();
    take(account, account.requested_);
    account.requested_ = 0;
    account.granted_ = nullptr;
    account.grant_ = std::move(pending);
    return true;
}

void ReadBudget::deliver(const std::weak_ptr<Grant>& pending) {
    const auto grant = pending.lock();
    if (!grant) {
        return;  // cancelled, or the account is gone
    }
    grant->account->grant_.reset();
    const auto granted = std::move(grant->granted);
    granted();
}

ReadBudget::Account::Account(std::shared_ptr<ReadBudget> budget, boost::asio::any_io_executor executor)
    : budget_(std::move(budget)), executor_(std::move(executor)) {}

ReadBudget::Account::~Account() {
    cancelRequest();
    endMessage();
    if (held_ > 0) {
        budget_->giveBack(*this, held_);
    }
}

bool ReadBudget::Account::request(std::size_t bytes, bool nothingQueued, std::function<void()> granted) {
    if (waiting()) {
        throw std::logic_error("a read budget account asked twice at once");
    }
    if (!ticket_) {
        ticket_ = budget_->nextTicket_++;
    }
    auto& budget = *budget_;
    // Served in order: room left is not for a newcomer while others wait for it. The message
    // that finishes beyond the capacity waits for nobody.
    if (this == budget.finishing_ || (budget.waiters_.empty() && budget.held_ + bytes <= budget.capacity_)) {
        budget.take(*this, bytes);
        return true;
    }
    requested_ = bytes;
    granted_ = std::move(granted);
    place_ = budget.waiters_.emplace(Place{nothingQueued ? 0 : 1, *ticket_}, this);
    budget.serve();  // the first waiter may finish beyond the capacity
    return false;
}

void ReadBudget::Account::cancelRequest() {
    if (place_) {
        budget_->waiters_.erase(*place_);
        place_.reset();
        requested_ = 0;
        granted_ = nullptr;
        budget_->serve();  // the first waiter may now be one that fits
    } else if (grant_) {
        const auto bytes = grant_->bytes;
        grant_.reset();
        budget_->giveBack(*this, bytes);
    }
}

void ReadBudget::Account::take(std::size_t bytes) { budget_->take(*this, bytes); }

void ReadBudget::Account::giveBack(std::size_t bytes) { budget_->giveBack(*this, bytes); }

void ReadBudget::Account::endMessage() {
    cancelRequest();
    ticket_.reset();
    if (budget_->finishing_ == this) {
        budget_->finishing_ = nullptr;
        budget_->serve();
    }
}
