// What the kernel alone costs for one position change: one thread writes one message of a
// boardUpdate's size to each of N loopback TCP sockets, which reader threads take with epoll, as
// the load client's do. No connector and no WebSocket framing: the figures are the floor that a
// one-threaded server cannot go below on this machine. Prints table rows, no verdicts.
//
//   send_floor [--sockets N] [--rounds N] [--readers N]
#include "load/figures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The length of a boardUpdate message with a full start position.
constexpr std::size_t kMessageBytes = 110;

// Fans one 110-byte message out over N loopback TCP connections to measure the kernel's own cost.
// connectPairs pairs N accepted sender sockets with N connected receivers. Reader threads each
// watch every readers-th receiver with epoll and stamp that socket's slot in the shared Receipts,
// which all threads touch only through atomics. Each round the main thread writes the message to
// every sender and times the writes. It then waits until every socket has a receipt or ten seconds
// pass, and records the spread from first to last receipt.
struct Arguments {
    std::size_t sockets = 1000;
    std::size_t rounds = 200;
    std::size_t readers = 3;
};

// Options are read as pairs, so a last option without a value is skipped by the loop bound, and a
// non-numeric value makes std::stoul throw. For example, "--sockets 500 --readers 2" keeps 200
// rounds.
Arguments parse(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::size_t value = std::stoul(argv[i + 1]);
        if (option == "--sockets") {
            args.sockets = value;
        } else if (option == "--rounds") {
            args.rounds = value;
        } else if (option == "--readers") {
            args.readers = value;
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    return args;
}

// errno is read when throwing, so this must be called straight after the failing call, before
// anything else can change errno.
[[noreturn]] void fail(const char* call) { throw std::system_error(errno, std::generic_category(), call); }

class Descriptor {
public:
    // A negative descriptor throws here, so a constructed Descriptor holds an open one until it is
    // moved from.
    explicit Descriptor(int fd) : fd_(fd) {
        if (fd_ < 0) {
            fail("socket");
        }
    }
    ~Descriptor() { ::close(fd_); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// N connected pairs over one listening socket on an ephemeral loopback port.
struct SocketPairs {
    std::vector<Descriptor> senders;
    std::vector<Descriptor> receivers;
};

// Binds to port 0 so the kernel picks a free one, and getsockname writes that port back into
// address for the connects. Each connect completes against the backlog before its accept, so pairs
// are made one at a time. The listener closes on return while the accepted sockets live on.
SocketPairs connectPairs(std::size_t count) {
    const Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 4096) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("listen");
    }
    SocketPairs pairs;
    const int on = 1;
    for (std::size_t i = 0; i < count; ++i) {
        Descriptor receiver(::socket(AF_INET, SOCK_STREAM, 0));
        if (::connect(receiver.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            fail("connect");
        }
        Descriptor sender(::accept(listener.get(), nullptr, nullptr));
        ::setsockopt(sender.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        pairs.senders.push_back(std::move(sender));
        pairs.receivers.push_back(std::move(receiver));
    }
    return pairs;
}

// Receipt times of the current round, one slot per socket.
class Receipts {
public:
    explicit Receipts(std::size_t sockets) : times_(sockets) {}
    // The time is stored relaxed and the count incremented with release, so a thread that sees
    // complete() through the acquire load also sees every stored time.
    void note(std::size_t socket) {
        times_[socket].store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        count_.fetch_add(1, std::memory_order_release);
    }
    // Only the count is cleared; each slot keeps its old time until note overwrites it.
    void reset() { count_.store(0); }
    bool complete() const { return count_.load(std::memory_order_acquire) == times_.size(); }
    // Milliseconds from the first receipt to the last.
    double spread() const {
        auto first = times_[0].load(), last = first;
        for (const auto& time : times_) {
            first = std::min(first, time.load());
            last = std::max(last, time.load());
        }
        return std::chrono::duration<double, std::milli>(Clock::duration(last - first)).count();
    }

private:
    std::vector<std::atomic<Clock::rep>> times_;
    std::atomic<std::size_t> count_{0};
};

// With 3 readers, reader 1 takes sockets 1, 4, 7 and so on. The index travels in the event data to
// find the slot. The 100 ms wait bounds how long stop takes to be seen, and one 4096-byte read
// holds a 110-byte message.
void readLoop(const std::vector<Descriptor>& receivers, std::size_t first, std::size_t step, Receipts& receipts,
              const std::atomic<bool>& stop) {
    const Descriptor poller(::epoll_create1(0));
    for (std::size_t i = first; i < receivers.size(); i += step) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, receivers[i].get(), &event);
    }
    std::vector<epoll_event> events(256);
    char buffer[4096];
    while (!stop.load()) {
        const int ready = ::epoll_wait(poller.get(), events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < ready; ++i) {
            const auto socket = static_cast<std::size_t>(events[i].data.u64);
            // Only a read that returned data is noted; end of stream and errors are passed over.
            if (::read(receivers[socket].get(), buffer, sizeof buffer) > 0) {
                receipts.note(socket);
            }
        }
    }
}

void row(const std::string& run, const std::string& figure, const std::string& value) {
    std::cout << "| " << run << " | " << figure << " | " << value << " |" << std::endl;
}

std::string milliseconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", value);
    return text;
}

// Two descriptors a socket: more than the usual soft limit of 1,024.
void raiseDescriptorLimit() {
    // Raises the soft limit to the hard one. A failure of either call is ignored, and the run goes
    // on with the old limit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Arguments args = parse(argc, argv);
        raiseDescriptorLimit();
        const SocketPairs pairs = connectPairs(args.sockets);
        Receipts receipts(args.sockets);
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < args.readers; ++i) {
            // std::cref and std::ref make each thread refer to the shared objects instead of
            // copying them.
            readers.emplace_back(readLoop, std::cref(pairs.receivers), i, args.readers, std::ref(receipts),
                                 std::cref(stop));
        }
        const std::string message(kMessageBytes, 'x');
        std::vector<double> bursts;
        std::vector<double> spreads;
        for (std::size_t round = 0; round < args.rounds; ++round) {
            // Between position changes the readers go back to sleep, as they do between moves.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            receipts.reset();
            const auto start = Clock::now();
            for (const auto& sender : pairs.senders) {
                if (::send(sender.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(message.size())) {
                    fail("send");
                }
            }
            bursts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            // Polls every millisecond for up to 10 s; the spread is taken even if not every socket
            // reported.
            while (!receipts.complete() && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            spreads.push_back(receipts.spread());
        }
        // Readers see stop within one epoll timeout and are joined before pairs and receipts go
        // out of scope.
        stop = true;
        for (auto& reader : readers) {
            reader.join();
        }
        const std::string run = std::to_string(args.sockets) + " raw sockets, one sending thread";
        row(run, "time to write one message to each, median / p99",
            milliseconds(median(bursts)) + " / " + milliseconds(percentile(bursts, 99)));
        row(run, "spread of receipts, median / p99",
            milliseconds(median(spreads)) + " / " + milliseconds(percentile(spreads, 99)));
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "send_floor: " << error.what() << std::endl;
        return 1;
    }
}
