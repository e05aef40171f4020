// Time from the first byte of a status frame sent by a simulated board to the board item in a
// subscription's queue, over 200 position changes. By design one pass (0.1 s) bounds it, plus the
// wire time of the frame: 67 characters at 38400 baud, about 17 ms, which the "paced" run
// reproduces by sending one character every 260 us; the "instant" run hands the frame to the
// pseudo-terminal at once.
#include "board/connector_state.h"
#include "boardsim/board_simulator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kChanges = 200;
constexpr auto kCharacterTime = std::chrono::microseconds(260);  // 10 bits at 38400 baud

asio::awaitable<void> runBoard(std::shared_ptr<BoardHandler> board) { co_await board->main(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

void StatusFrameToBoardItem(benchmark::State& state, bool paced) {
    ::setenv("COMPUTERNAME", "bench", 1);
    options = nlohmann::ordered_json::parse(R"({"Sliding": 3, "FrontPanel": 1, "Brightness": 3})");

    boardsim::BoardConfig config;
    config.squares = std::string(64, '.');
    boardsim::BoardSimulator sim(config);
    asio::io_context io;
    auto board = std::make_shared<BoardHandler>(sim.slavePath());
    bl = {board};
    auto subscription = std::make_unique<Subscription>(hub, io.get_executor());
    const TaskHandle task = TaskHandle::spawn(io.get_executor(), runBoard(board));
    while (board->Initial == 0 && !task.done()) {
        io.run_for(10ms);
    }

    const std::vector<boardsim::Bytes> frames{
        // append, not "s" + temporary: GCC 12 at -O3 warns falsely (restrict) about the insert that uses.
        boardsim::encodeFrame(std::string("s").append(boardsim::squaresFromFen("8/8/8/8/8/8/8/4K3"))),
        boardsim::encodeFrame(std::string("s").append(boardsim::squaresFromFen("8/8/8/8/8/8/8/3K4")))};
    std::vector<double> latencies;
    for (auto _ : state) {
        std::vector<Clock::time_point> sent(kChanges);
        std::vector<Clock::time_point> arrived;
        arrived.reserve(kChanges);
        bool consumed = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (static_cast<int>(arrived.size()) < kChanges) {
                    const HubItemPtr item = co_await subscription->queue().take();
                    if (item->type == "board") {
                        arrived.push_back(Clock::now());
                    }
                }
                consumed = true;
            },
            asio::detached);
        std::thread driver([&] {
            // Random gaps longer than a pass: one change per pass, at every phase of the pass.
            std::mt19937 random(1982);
            std::uniform_int_distribution<int> gap(120, 220);
            for (int i = 0; i < kChanges; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
                const boardsim::Bytes& frame = frames[static_cast<std::size_t>(i % 2)];
                sent[static_cast<std::size_t>(i)] = Clock::now();
                if (!paced) {
                    sim.sendRaw(frame);
                    continue;
                }
                const auto start = Clock::now();
                for (std::size_t k = 0; k < frame.size(); ++k) {
                    std::this_thread::sleep_until(start + kCharacterTime * static_cast<int>(k));
                    sim.sendRaw({frame[k]});
                }
            }
        });
        const auto deadline = Clock::now() + 120s;
        while (!consumed && Clock::now() < deadline && !task.done()) {
            io.run_for(10ms);
        }
        driver.join();
        if (!consumed) {
            state.SkipWithError("not every change reached the hub");
            break;
        }
        for (int i = 0; i < kChanges; ++i) {
            const auto k = static_cast<std::size_t>(i);
            latencies.push_back(std::chrono::duration<double, std::milli>(arrived[k] - sent[k]).count());
        }
    }
    if (!latencies.empty()) {
        state.counters["median_ms"] = percentile(latencies, 0.5);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        state.counters["max_ms"] = percentile(latencies, 1.0);
        std::printf("%s: %d changes, median %.1f ms, 99th percentile %.1f ms, max %.1f ms\n",
                    paced ? "paced at 38400 baud" : "instant", kChanges, percentile(latencies, 0.5),
                    percentile(latencies, 0.99), percentile(latencies, 1.0));
    }
    task.cancel();
    io.run_for(200ms);
    subscription.reset();
    bl.clear();
}

// One iteration of 200 changes each: the figures are the counters, not the run's time.
BENCHMARK_CAPTURE(StatusFrameToBoardItem, paced, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StatusFrameToBoardItem, instant, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
