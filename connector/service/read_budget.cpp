#include "service/read_budget.h"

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
    // A granted callback may give back or ask again: those serve from this loop, not within it.
    if (serving_) {
        serveAgain_ = true;
        return;
    }
    serving_ = true;
    do {
        serveAgain_ = false;
        if (finishing_ && finishing_->place_) {
            grant(*finishing_);
        }
        while (!waiters_.empty() && grant(*waiters_.begin()->second)) {
        }
    } while (serveAgain_);
    serving_ = false;
}

bool ReadBudget::grant(Account& account) {
    if (held_ + account.requested_ > capacity_) {
        if (&account != finishing_ && (finishing_ || beyondCapacity_ > 0)) {
            return false;
        }
        finishing_ = &account;  // the first waiter finds no room: it goes on alone
    }
    waiters_.erase(*account.place_);
    account.place_.reset();
    take(account, account.requested_);
    account.requested_ = 0;
    auto granted = std::move(account.granted_);
    account.granted_ = nullptr;
    granted();
    return true;
}

ReadBudget::Account::Account(std::shared_ptr<ReadBudget> budget) : budget_(std::move(budget)) {}

ReadBudget::Account::~Account() {
    cancelRequest();
    endMessage();
    if (held_ > 0) {
        budget_->giveBack(*this, held_);
    }
}

bool ReadBudget::Account::request(std::size_t bytes, bool nothingQueued, std::function<void()> granted) {
    if (place_) {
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
