// A load client for the real connector: simulated boards on pseudo-terminals, the connector in a
// private /dev and a network namespace of its own, and many Beast WebSocket clients. Prints
// figures as table rows "| run | figure | value |"; no verdicts. Needs root.
//
//   load_client [--scenario moves|ping|idle] [--clients N] [--moves N] [--deflate] [--threads N]
//               [--seconds S] [--connector PATH] [--runner PATH]
//
// moves: N clients (default 1000) subscribed to one board; for every move the time from the status
//        frame's last byte written to the pseudo-terminal to each client's boardUpdate; first,
//        last and spread (last minus first) as median and 99th percentile; the connector's VmRSS,
//        VmHWM and processor time over the moves.
// ping:  "ping" round trips per second on one connection, with 1 and with 16 requests in flight.
// idle:  the connector's processor use with 4 boards and N clients (default 100) subscribed to the
//        board list and every board.
#include "boardsim/board_simulator.h"
#include "load/connector_process.h"
#include "load/figures.h"
#include "load/load_clients.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs one of three load scenarios against the connector and prints each result as a table row.
// Each scenario creates simulated boards, starts the connector over their terminal paths, waits
// for it to serve on kPort, and then opens a LoadClients pool whose connections send the
// scenario's subscription requests. In the moves scenario the client threads report every message
// to a MoveLog. The main thread arms that log before each move and waits on it afterwards, so
// moves never overlap. Connector memory and processor time come from processFigures, read before
// and after the measured span.
constexpr unsigned short kPort = 1982;
// This name is handed to the connector and used by serialNumber, so the serial numbers the clients
// subscribe to carry the same host part the connector is given.
const std::string kHost = "benchhost";
// The two positions alternate by move parity, so each move differs from the one before: move 0
// sends the first, move 1 the second, move 2 the first again.
const char* const kPositions[] = {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR",
                                  "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR"};

struct Arguments {
    std::string scenario = "moves";
    std::size_t clients = 0;  // 0: the scenario's default
    std::size_t moves = 200;
    std::size_t threads = 3;
    bool deflate = false;
    double seconds = 20;
    std::string connector = LOAD_CLIENT_CONNECTOR;
    std::string runner = LOAD_CLIENT_RUNNER;
};

// Options are read left to right, and a repeated option keeps its last value. Bad number text
// makes std::stoul or std::stod throw. Like an unknown option, this reaches main's handler, which
// prints it and exits with 1.
Arguments parse(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the next argument as the option's value and advances i past it, so the loop does
        // not read the value as an option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument("missing value for " + option);
            return argv[++i];
        };
        if (option == "--scenario") {
            args.scenario = value();
        } else if (option == "--clients") {
            args.clients = std::stoul(value());
        } else if (option == "--moves") {
            args.moves = std::stoul(value());
        } else if (option == "--threads") {
            args.threads = std::stoul(value());
        } else if (option == "--seconds") {
            args.seconds = std::stod(value());
        } else if (option == "--deflate") {
            args.deflate = true;
        } else if (option == "--connector") {
            args.connector = value();
        } else if (option == "--runner") {
            args.runner = value();
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }
    return args;
}

std::string serialNumber(std::size_t board) { return kHost + "-zr44-/dev/ttyUSB" + std::to_string(board); }

// std::endl flushes each row, so rows already printed survive when a later step throws.
void row(const std::string& run, const std::string& figure, const std::string& value) {
    std::cout << "| " << run << " | " << figure << " | " << value << " |" << std::endl;
}

// For example, fixed(3.14159, "s", 2) gives "3.14 s"; snprintf cuts off text longer than 63
// characters.
std::string fixed(double value, const char* unit, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

// Boards that have been asked for their status, so that a move sends an unasked status frame.
std::vector<std::unique_ptr<boardsim::BoardSimulator>> makeBoards(std::size_t count) {
    std::vector<std::unique_ptr<boardsim::BoardSimulator>> boards;
    for (std::size_t i = 0; i < count; ++i) {
        boards.push_back(std::make_unique<boardsim::BoardSimulator>());
    }
    return boards;
}

std::vector<std::string> paths(const std::vector<std::unique_ptr<boardsim::BoardSimulator>>& boards) {
    std::vector<std::string> found;
    for (const auto& board : boards) found.push_back(board->slavePath());
    return found;
}

// Waits on the boards in turn, up to 30 s each, until each simulator has seen at least one 'S'.
// Callers run it before any move is made.
void waitStatusRequested(const std::vector<std::unique_ptr<boardsim::BoardSimulator>>& boards) {
    for (const auto& board : boards) {
        if (!board->waitForCount('S', 1, std::chrono::seconds(30))) {
            throw std::runtime_error("a board was never asked for its status");
        }
    }
}

// Every client's arrival time of every move.
class MoveLog {
public:
    // Holds one time slot per client and move, all default until filled, plus a count of messages
    // received per client.
    MoveLog(std::size_t clients, std::size_t moves)
        : arrivals_(clients, std::vector<Clock::time_point>(moves)), received_(clients, 0) {}

    // Must run before the board is moved. It sets the move index and FEN fragment that arrivals
    // are checked against and clears the arrival count, so an early arrival of the new move is not
    // checked against the old one.
    void expect(std::size_t move, std::string fenMember) {
        std::lock_guard lock(mutex_);
        move_ = move;
        fenMember_ = std::move(fenMember);
        arrived_ = 0;
    }

    // Called from the client threads. A message is right only when it is the client's message
    // number move_ (counting from 0) and contains the expected fragment. Right or wrong, it counts
    // as arrived, so with 1000 clients the 1000th message of a move wakes waitAll.
    void onMessage(std::size_t client, std::string_view text, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        const std::size_t index = received_[client]++;
        if (index != move_ || text.find(fenMember_) == std::string_view::npos) {
            ++wrong_;
        } else {
            arrivals_[client][index] = at;
        }
        if (++arrived_ == arrivals_.size()) {
            changed_.notify_all();
        }
    }

    // The predicate covers a notify that came before the wait and spurious wakeups; false means
    // the timeout passed first.
    bool waitAll(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return arrived_ == arrivals_.size(); });
    }

    std::size_t wrong() const {
        std::lock_guard lock(mutex_);
        return wrong_;
    }

    // First and last arrival of one move, after `sent`, in milliseconds.
    std::pair<double, double> firstAndLast(std::size_t move, Clock::time_point sent) const {
        std::lock_guard lock(mutex_);
        // Each client can lower first and raise last, so the sentinels survive only with no
        // clients. A value is negative when an arrival came before sent was read.
        double first = 1e300, last = -1e300;
        for (const auto& client : arrivals_) {
            const double ms = std::chrono::duration<double, std::milli>(client[move] - sent).count();
            first = std::min(first, ms);
            last = std::max(last, ms);
        }
        return {first, last};
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<Clock::time_point>> arrivals_;
    std::vector<std::size_t> received_;
    std::size_t move_ = 0;
    std::string fenMember_;
    std::size_t arrived_ = 0;
    std::size_t wrong_ = 0;
};

void runMoves(const Arguments& args) {
    const std::size_t clients = args.clients ? args.clients : 1000;
    auto boards = makeBoards(1);
    // The connector is started after the boards exist because it takes their terminal paths.
    ConnectorProcess connector(args.connector, args.runner, paths(boards), kHost);
    connector.waitServing(kPort, std::chrono::seconds(60));
    waitStatusRequested(boards);

    MoveLog log(clients, args.moves);
    LoadClientOptions options;
    options.count = clients;
    options.threads = args.threads;
    options.deflate = args.deflate;
    options.requests = {R"({"type": "subscribeToBoards", "serialNumbers": [")" + serialNumber(0) + R"("]})"};
    options.replies = 1;
    // The callback holds log by reference. Since load is declared after log, it is destroyed
    // first, and no callback can run on a destroyed log.
    LoadClients load(options, [&log](std::size_t client, std::string_view text, Clock::time_point at) {
        log.onMessage(client, text, at);
    });
    load.waitReady(std::chrono::seconds(60));

    // A fixed seed gives the same pauses on every run, so runs can be compared.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> pause(0, 99);
    std::vector<double> first, last, spread;
    const auto before = processFigures(connector.pid());
    for (std::size_t move = 0; move < args.moves; ++move) {
        // At random moments within the board's 0.1 s pass, so that moves do not lock onto it.
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const std::string fen = kPositions[move % 2];
        log.expect(move, "\"fen\": \"" + fen + "\"");
        boards[0]->move(boardsim::squaresFromFen(fen));
        boards[0]->waitUntilSent(std::chrono::seconds(1));
        // The clock is read only after waitUntilSent returns, so the times start at the frame's
        // last byte, not at the move call.
        const auto sent = Clock::now();
        if (!log.waitAll(std::chrono::seconds(10))) {
            throw std::runtime_error("move " + std::to_string(move) + " did not reach every client");
        }
        // For example, a first arrival at 2.1 ms and a last at 9.4 ms give a spread of 7.3 ms.
        const auto [f, l] = log.firstAndLast(move, sent);
        first.push_back(f);
        last.push_back(l);
        spread.push_back(l - f);
    }
    const auto after = processFigures(connector.pid());

    const std::string run = std::to_string(clients) + " clients" + (args.deflate ? ", deflate" : ", plain");
    row(run, "moves; wrong or lost messages",
        std::to_string(args.moves) + "; " + std::to_string(log.wrong() + load.lost()));
    row(run, "first client median / p99", fixed(median(first), "ms") + " / " + fixed(percentile(first, 99), "ms"));
    row(run, "last client median / p99", fixed(median(last), "ms") + " / " + fixed(percentile(last, 99), "ms"));
    row(run, "spread median / p99", fixed(median(spread), "ms") + " / " + fixed(percentile(spread, 99), "ms"));
    // VmRSS is the size after the last move and VmHWM the process's peak so far. Kilobytes are
    // divided by 1024, so 51200 kB shows as 50.0 MiB.
    row(run, "connector VmRSS / VmHWM",
        fixed(after.rssKb / 1024.0, "MiB") + " / " + fixed(after.peakKb / 1024.0, "MiB"));
    const double cpu = after.cpuSeconds - before.cpuSeconds;
    // For example, 1.50 s over 200 moves shows as "1.50 s (7.5 ms per move)".
    row(run, "connector CPU over the moves",
        fixed(cpu, "s", 2) + " (" + fixed(cpu * 1000 / static_cast<double>(args.moves), "ms per move") + ")");
}

// Starts a single board and the connector, but unlike the other scenarios it does not wait for the
// status request before measuring.
void runPing(const Arguments& args) {
    auto boards = makeBoards(1);
    ConnectorProcess connector(args.connector, args.runner, paths(boards), kHost);
    connector.waitServing(kPort, std::chrono::seconds(60));
    LoadClientOptions options;
    options.deflate = args.deflate;
    const std::string run = std::string("1 connection") + (args.deflate ? ", deflate" : ", plain");
    // Produces two rows, one for a single request in flight and one for 16, passing 20000 to
    // pingRoundTripsPerSecond each time.
    for (const std::size_t inFlight : {1, 16}) {
        const double rate = pingRoundTripsPerSecond(options, inFlight, 20000);
        row(run, "ping round trips, " + std::to_string(inFlight) + " in flight", fixed(rate, "per s", 0));
    }
}

void runIdle(const Arguments& args) {
    const std::size_t clients = args.clients ? args.clients : 100;
    constexpr std::size_t kBoards = 4;
    auto boards = makeBoards(kBoards);
    ConnectorProcess connector(args.connector, args.runner, paths(boards), kHost);
    connector.waitServing(kPort, std::chrono::seconds(60));
    waitStatusRequested(boards);
    std::string serials;
    // Builds the quoted, comma-separated list, for two boards "benchhost-zr44-/dev/ttyUSB0",
    // "benchhost-zr44-/dev/ttyUSB1".
    for (std::size_t i = 0; i < kBoards; ++i) {
        serials += (i ? ", \"" : "\"") + serialNumber(i) + "\"";
    }
    LoadClientOptions options;
    options.count = clients;
    options.threads = args.threads;
    options.deflate = args.deflate;
    options.requests = {R"({"type": "subscribeToBoardList"})",
                        R"({"type": "subscribeToBoards", "serialNumbers": [)" + serials + "]}"};
    options.replies = 1 + kBoards;
    LoadClients load(options, [](std::size_t, std::string_view, Clock::time_point) {});
    load.waitReady(std::chrono::seconds(60));
    const auto before = processFigures(connector.pid());
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds));
    const auto after = processFigures(connector.pid());
    // The measured wall time, not args.seconds, is the divisor, since the sleep can run longer
    // than asked.
    const std::chrono::duration<double> wall = Clock::now() - started;
    const std::string run = std::to_string(kBoards) + " boards, " + std::to_string(clients) + " clients idle" +
                            (args.deflate ? ", deflate" : "");
    // For example, 0.4 s of processor time over 20 s of wall time prints "2.00 % of a core".
    row(run, "connector CPU over " + fixed(wall.count(), "s", 0),
        fixed((after.cpuSeconds - before.cpuSeconds) / wall.count() * 100, "% of a core", 2));
    row(run, "connector VmRSS / VmHWM",
        fixed(after.rssKb / 1024.0, "MiB") + " / " + fixed(after.peakKb / 1024.0, "MiB"));
    if (load.lost() != 0) {
        row(run, "lost connections", std::to_string(load.lost()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Options are parsed before the network and file-limit steps, so a bad option fails
        // without them. Any exception from any step is printed with the program's prefix and gives
        // exit status 1.
        const Arguments args = parse(argc, argv);
        enterOwnNetwork();
        raiseFileLimit();
        if (args.scenario == "moves") {
            runMoves(args);
        } else if (args.scenario == "ping") {
            runPing(args);
        } else if (args.scenario == "idle") {
            runIdle(args);
        } else {
            throw std::invalid_argument("unknown scenario " + args.scenario);
        }
    } catch (const std::exception& error) {
        std::cerr << "load_client: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
