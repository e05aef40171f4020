#include "board/board_handler.h"
#include "fakes/fake_serial_port.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;

// Two positions, so that every frame changes squares and the whole "s" action runs.
const std::array<std::string, 2> kSquares = {
    "RNBKQBNRPPPPPPPP" + std::string(32, '.') + "pppppppprnbkqbnr",
    "RNBKQBNRPPP.PPPP" + std::string(11, '.') + "P" + std::string(20, '.') + "pppppppprnbkqbnr",
};

// Quiet construction: the "Port ... connected" line would land in the benchmark's output.
std::unique_ptr<BoardHandler> quietBoard(const std::shared_ptr<FakeSerialState>& port) {
    std::ostringstream sink;
    auto* const old = std::cout.rdbuf(sink.rdbuf());
    auto board = std::make_unique<BoardHandler>("/dev/ttyFAKE0", fakeOpener(port));
    std::cout.rdbuf(old);
    return board;
}

// One 67-character status frame arrives, CommsHandler reads it and BufferHandler takes it up,
// then the position is rendered as FEN. The loop runs inside one coroutine, as the board's task
// does, so each CommsHandler call costs what it costs there.
void StatusFrameToFen(benchmark::State& state) {
    const auto port = std::make_shared<FakeSerialState>();
    const auto board = quietBoard(port);
    const std::array<std::vector<std::uint8_t>, 2> frames = {boardFrame("s" + kSquares[0]),
                                                             boardFrame("s" + kSquares[1])};
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::size_t n = 0;
            for (auto _ : state) {
                port->receive(frames[n++ & 1]);
                co_await board->CommsHandler();
                std::string fen = board->getFEN();
                benchmark::DoNotOptimize(fen);
            }
        },
        asio::detached);
    io.run();
    if (!board->Changed || board->RxPtr != 0) {
        state.SkipWithError("the status frames were not taken up");
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(StatusFrameToFen);

// What the fake port itself costs per frame (queueing 67 bytes and handing them out one by one),
// to be read against the figure above.
void FakePortOnly(benchmark::State& state) {
    const auto port = std::make_shared<FakeSerialState>();
    const auto board = quietBoard(port);
    const std::vector<std::uint8_t> frame = boardFrame("s" + kSquares[0]);
    for (auto _ : state) {
        port->receive(frame);
        for (std::size_t count = board->ser->waiting(); count > 0; --count) {
            benchmark::DoNotOptimize(board->CommsRxChar());
        }
    }
}
BENCHMARK(FakePortOnly);

}  // namespace

BENCHMARK_MAIN();
