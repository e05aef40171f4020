# Asio, Beast and nlohmann's headers are most of every connector file's compile time: they are
# parsed once per target that holds many files, and small programs reuse those results.

set(QC_LIBRARY_HEADERS
  <boost/asio/any_io_executor.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/beast/core/flat_buffer.hpp>
  <boost/beast/http/empty_body.hpp>
  <boost/beast/http/message.hpp>
  <boost/beast/http/read.hpp>
  <boost/beast/http/string_body.hpp>
  <boost/beast/http/write.hpp>
  <boost/beast/websocket/stream.hpp>
  <nlohmann/json.hpp>
  <chrono>
  <deque>
  <functional>
  <memory>
  <optional>
  <string>
  <string_view>
  <vector>)

set(QC_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# The target's own precompiled header from the given headers.
function(qc_precompile target)
  if(QC_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Reuse another target's precompiled header: both must be compiled with the same options.
function(qc_precompile_reuse target from)
  if(QC_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
