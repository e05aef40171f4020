// The WebSocket server's opening handshake under arbitrary request bytes: the server's own
// session reads and checks them on a loopback TCP connection and answers 400, 426 or 101. The
// target reads the same bytes with a parser of its own and checks that the answer is the one
// checkOpeningHandshake decides, so that a request the check lets through is one Beast accepts.

#include "fuzz_failure.h"
#include "service/read_budget.h"
#include "service/ws_handshake.h"
#include "service/ws_server.h"
#include "service/ws_session.h"
#include "service/ws_settings.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// One listening socket for the whole run, handed to each input's fresh event loop.
tcp::acceptor::native_handle_type listeningSocket() {
    static const auto handle = [] {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        return acceptor.release();
    }();
    return handle;
}

// The status the server must answer with, by the target's own reading of the request; nothing
// when the bytes end before the request does (the server then closes without a word). The server
// reads the whole request, a body it announces included; a request has no body to read to EOF.
std::optional<unsigned> expectedStatus(std::string_view bytes) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(WsSettings{}.maxRequestHeaderBytes));
    parser.eager(false);
    boost::beast::error_code error;
    std::size_t used = 0;
    while (!parser.is_done()) {
        // Offered nothing, the parser would fail an announced body at once; the server's read
        // waits for more bytes and finds the end of the stream.
        const std::size_t taken =
            used == bytes.size() ? 0 : parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), error);
        used += taken;
        if (error && error != http::error::need_more) {
            return 400;
        }
        if (parser.is_done()) {
            break;
        }
        if (used == bytes.size() || taken == 0) {
            // Every byte left was offered: the request ends here.
            if (!parser.got_some()) {
                return std::nullopt;  // the end of the stream before a request
            }
            parser.put_eof(error);
            if (error == http::error::partial_message || error == http::error::end_of_stream) {
                return std::nullopt;
            }
            if (error) {
                return 400;
            }
        }
    }
    const auto refusal = checkOpeningHandshake(parser.get());
    return refusal ? static_cast<unsigned>(refusal->status) : 101u;
}

// Connects, sends the bytes, ends the sending side and collects everything the server answers.
// Asynchronous throughout: libFuzzer's signals would interrupt a blocking connect.
asio::awaitable<void> client(tcp::socket& socket, tcp::endpoint server, std::string_view bytes, std::string& answer,
                             bool& done) {
    co_await socket.async_connect(server, asio::use_awaitable);
    boost::system::error_code error;
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, error));
    socket.shutdown(tcp::socket::shutdown_send, error);
    char chunk[4096];
    for (;;) {
        const std::size_t n =
            co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        answer.append(chunk, n);
        if (error) {
            break;
        }
    }
    // A reset instead of TIME_WAIT, so that a long run does not use up the loopback's ports.
    socket.set_option(asio::socket_base::linger(true, 0), error);
    socket.close(error);
    done = true;
}

std::optional<unsigned> answeredStatus(const std::string& answer) {
    if (answer.empty()) {
        return std::nullopt;
    }
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) {
        propertyFailed("answer without a status line: " + answer.substr(0, 80));
    }
    return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    asio::io_context io;
    tcp::acceptor acceptor(io);
    acceptor.assign(tcp::v4(), listeningSocket());
    tcp::socket clientSocket(io);
    auto handler = std::make_shared<const WsHandler>(
        [](std::shared_ptr<WsConnection>, std::string) -> asio::awaitable<void> { co_return; });
    acceptor.async_accept([&handler](const boost::system::error_code& error, tcp::socket socket) {
        if (error) {
            propertyFailed("accept: " + error.message());
        }
        std::make_shared<WsSession>(std::move(socket), WsSettings{}, handler,
                                    std::make_shared<ReadBudget>(WsSettings{}.sharedReadBudgetBytes))
            ->start();
    });

    std::string answer;
    bool done = false;
    asio::co_spawn(io, client(clientSocket, acceptor.local_endpoint(), bytes, answer, done),
                   [](std::exception_ptr error) {
                       if (error) {
                           propertyFailed("the client could not connect");
                       }
                   });
    while (!done && io.run_one() > 0) {
    }
    acceptor.release();

    const auto expected = expectedStatus(bytes);
    const auto answered = answeredStatus(answer);
    // Beast finds some faults of a header only once it holds the header's end; a header without
    // an end that ends the stream may thus be answered 400 or dropped, by how its bytes arrived.
    const bool droppedUnfinished = !answered && expected == 400u && bytes.find("\r\n\r\n") == std::string_view::npos;
    if (expected != answered && !droppedUnfinished) {
        propertyFailed("server answered " + (answered ? std::to_string(*answered) : std::string("nothing")) +
                       ", the check decides " + (expected ? std::to_string(*expected) : std::string("nothing")));
    }
    return 0;
}
