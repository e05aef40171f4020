#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Runs one coroutine to its end on a fresh io_context and hands back its result, rethrowing the
// error that ended it. For tests of operations that are coroutines only because they may wait.
template <typename T>
T runAwaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
        io.run();
        if (error) {
            std::rethrow_exception(error);
        }
    } else {
        std::optional<T> result;
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) {
                result.emplace(std::move(value));
            }
        });
        io.run();
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*result);
    }
}
