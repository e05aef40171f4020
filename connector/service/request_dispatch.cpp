#include "service/request_dispatch.h"

#include "board/board_list_message.h"
#include "board/connector_state.h"
#include "common/console.h"
#include "common/error_text.h"
#include "common/utf8_text.h"
#include "json/json_layout.h"
#include "json/json_limits.h"
#include "json/json_reading.h"
#include "service/freed_memory.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// A request that this protocol cannot carry out as sent.
class RequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const std::shared_ptr<const std::string>& pongMessage() {
    static const auto text = std::make_shared<const std::string>(dumpOneLine(ordered_json{{"type", "pong"}}));
    return text;
}

const std::shared_ptr<const std::string>& identificationMessage() {
    static const auto text = std::make_shared<const std::string>(dumpIndent4(ordered_json{
        {"type", "identification"},
        {"protocol", ordered_json{{"name", "KVBRP"}, {"revision", 1}}},
    }));
    return text;
}

ordered_json parseRequest(const std::string& message) {
    // JSON text has no byte-order mark; nlohmann would skip one silently.
    if (std::string_view(message).starts_with("\xEF\xBB\xBF")) {
        throw RequestError("byte-order mark before the JSON text");
    }
    return parseWithinLimits(message, {kMaxJsonDepth, kMaxJsonMembers, kMaxJsonValues});
}

// Names a value's kind for an error text; the value itself may be large or deeply nested.
std::string kindOf(const ordered_json& value) {
    if (value.is_number_float()) {
        return "a number with a fraction or exponent";
    }
    if (value.is_null()) {
        return "null";
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "true" : "false";
    }
    return std::string(value.is_array() || value.is_object() ? "an " : "a ") + value.type_name();
}

const ordered_json& member(const ordered_json& object, const std::string& name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        throw RequestError("missing member \"" + name + "\"");
    }
    return *found;
}

// True, false, null, zero, "", [] and {} count as false; every other value as true.
bool isTrue(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null:
            return false;
        case ordered_json::value_t::boolean:
            return value.get<bool>();
        case ordered_json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case ordered_json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case ordered_json::value_t::number_float:
            return value.get<double>() != 0.0;
        case ordered_json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case ordered_json::value_t::array:
        case ordered_json::value_t::object:
            return !value.empty();
        case ordered_json::value_t::binary:
        case ordered_json::value_t::discarded:
            break;
    }
    return true;
}

// Calls `use` with each serial number of a (un)subscribe request, all checked before any is used.
template <typename Use>
void forEachSerialNumber(const ordered_json& request, Use use) {
    const ordered_json& serialNumbers = member(request, "serialNumbers");
    if (!serialNumbers.is_array()) {
        throw RequestError("\"serialNumbers\" is not an array");
    }
    for (const ordered_json& serialNumber : serialNumbers) {
        if (!serialNumber.is_string()) {
            throw RequestError(std::string("\"serialNumbers\" holds ") + kindOf(serialNumber) +
                               ", not a serial number text");
        }
    }
    for (const ordered_json& serialNumber : serialNumbers) {
        use(serialNumber.get_ref<const std::string&>());
    }
}

// A corner coordinate: an integer written without fraction or exponent, from 0 to 8. A coordinate
// outside the board would land on another corner's entry or outside the list.
int coordinate(const ordered_json& value, const char* name) {
    if (!value.is_number_integer()) {
        throw RequestError(std::string("corner ") + name + " is " + kindOf(value) + ", not an integer");
    }
    const bool inside = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 8
                                                   : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 8;
    if (!inside) {
        throw RequestError(std::string("corner ") + name + " " + value.dump() + " is outside 0 to 8");
    }
    return value.get<int>();
}

// Each element one bit, the first in the most significant place. Longer patterns give values
// above 255, kept as they are, up to what an LED entry holds.
std::int64_t patternValue(const ordered_json& pattern) {
    constexpr std::int64_t kLargestToDouble = (std::numeric_limits<std::int64_t>::max() - 1) / 2;
    std::int64_t value = 0;
    for (const ordered_json& element : pattern) {
        if (value > kLargestToDouble) {
            throw RequestError("corner pattern too long for an LED value");
        }
        value = value * 2 + (isTrue(element) ? 1 : 0);
    }
    return value;
}

std::int64_t ledValue(const ordered_json& corner, const ordered_json& lit) {
    const auto pattern = corner.find("pattern");
    if (pattern != corner.end()) {
        if (pattern->is_array()) {
            return patternValue(*pattern);
        }
        if (pattern->is_string() || pattern->is_object()) {
            throw RequestError(std::string("corner pattern is ") + kindOf(*pattern) + ", not an array");
        }
    }
    return isTrue(lit) ? 255 : 0;
}

// Writes every corner of the request into one board; LedsChanged only once all are written.
void lightCorners(BoardHandler& board, const ordered_json& request) {
    const ordered_json& corners = member(request, "corners");
    if (!corners.is_array()) {
        throw RequestError("\"corners\" is not an array");
    }
    for (const ordered_json& corner : corners) {
        if (!corner.is_object()) {
            throw RequestError(std::string("corner is ") + kindOf(corner) + ", not a JSON object");
        }
        const ordered_json& xValue = member(corner, "x");
        const ordered_json& yValue = member(corner, "y");
        const ordered_json& lit = member(corner, "lit");
        const int x = coordinate(xValue, "x");
        const int y = coordinate(yValue, "y");
        board.Leds.at(static_cast<std::size_t>(ledIndex(x, y))) = ledValue(corner, lit);
    }
    board.LedsChanged = true;
}

bool bears(const BoardHandler& board, const ordered_json& serialNumber) {
    return serialNumber.is_string() && serialNumber.get_ref<const std::string&>() == board.serialNumber;
}

// The boards that bear one serial number, in the order of `bl`: each gets one update per time the
// request names the serial number.
struct BoardsBearing {
    std::string serialNumber;
    std::vector<std::shared_ptr<BoardHandler>> boards;
};

// A serial number named `times` in a row.
struct NamedRun {
    std::size_t bearing;  // into Replies::bearing
    std::size_t times;
};

// What a request still has to do once its text and parsed value are gone: its replies, which
// wait while the client does not read. It keeps no more than there are replies to send: a
// subscription keeps each serial number that a board bears once and its occurrences as runs.
struct Replies {
    std::shared_ptr<const std::string> reply;  // one reply, or none
    // Only serial numbers that a board bears: the list is complete before any client connects,
    // so an entry for another could never match, and a client could grow the set without end.
    std::vector<BoardsBearing> bearing;
    std::vector<NamedRun> boardUpdates;  // in the request's order

    // What they take from the heap, noted as freed once the replies are done.
    std::size_t heldBytes() const {
        std::size_t bytes = bearing.capacity() * sizeof(BoardsBearing) + boardUpdates.capacity() * sizeof(NamedRun);
        for (const BoardsBearing& entry : bearing) {
            bytes += entry.serialNumber.capacity() + entry.boards.capacity() * sizeof(entry.boards.front());
        }
        return bytes;
    }
};

// Where `serialNumber` stands in `replies.bearing`, added with its boards when it is new; nothing
// when no board bears it.
std::optional<std::size_t> bearingIndex(Replies& replies, const std::string& serialNumber) {
    for (std::size_t i = 0; i < replies.bearing.size(); ++i) {
        if (replies.bearing[i].serialNumber == serialNumber) {
            return i;
        }
    }
    std::vector<std::shared_ptr<BoardHandler>> boards;
    for (const std::shared_ptr<BoardHandler>& board : bl) {
        if (board->serialNumber == serialNumber) {
            boards.push_back(board);
        }
    }
    if (boards.empty()) {
        return std::nullopt;
    }
    replies.bearing.push_back(BoardsBearing{serialNumber, std::move(boards)});
    return replies.bearing.size() - 1;
}

Replies subscriptionsOf(const ordered_json& request) {
    Replies replies;
    forEachSerialNumber(request, [&](const std::string& serialNumber) {
        const std::optional<std::size_t> bearing = bearingIndex(replies, serialNumber);
        if (!bearing) {
            return;
        }
        if (!replies.boardUpdates.empty() && replies.boardUpdates.back().bearing == *bearing) {
            ++replies.boardUpdates.back().times;
        } else {
            replies.boardUpdates.push_back(NamedRun{*bearing, 1});
        }
    });
    return replies;
}

asio::awaitable<void> subscribeToBoards(const Replies& replies, ConnectionCtx& ctx) {
    for (const NamedRun& run : replies.boardUpdates) {
        const BoardsBearing& bearing = replies.bearing[run.bearing];
        ctx.boardsSubscribedTo.insert(bearing.serialNumber);
        for (std::size_t i = 0; i < run.times; ++i) {
            // Held by the request: other tasks run while a reply is sent.
            for (const std::shared_ptr<BoardHandler>& board : bearing.boards) {
                co_await ctx.send(board->getBoardUpdate());
            }
        }
    }
}

// Takes the replies: what they hold is freed when the last one has gone out or a send failed.
asio::awaitable<void> sendReplies(const Replies replies, ConnectionCtx& ctx) {
    if (replies.reply) {
        co_await ctx.send(replies.reply);
    }
    co_await subscribeToBoards(replies, ctx);
}

void unsubscribeFromBoards(const ordered_json& request, ConnectionCtx& ctx) {
    forEachSerialNumber(request, [&](const std::string& serialNumber) { ctx.boardsSubscribedTo.erase(serialNumber); });
}

void lightCorners(const ordered_json& request) {
    for (std::size_t i = 0; i < bl.size(); ++i) {
        BoardHandler& board = *bl[i];
        if (bears(board, member(request, "serialNumber"))) {
            lightCorners(board, request);
        }
    }
}

void reportUnknownType(const ordered_json& type) {
    if (!type.is_string()) {
        throw RequestError(std::string("message type is ") + kindOf(type) + ", not a text");
    }
    say("Unknown message type - " + consoleEcho(type.get_ref<const std::string&>(), kMaxEchoedCharacters));
}

// Carries out what a request does without waiting and says what it still sends. Not a coroutine:
// the text and the parsed value end here, before any reply waits.
Replies handle(const std::string text, ConnectionCtx& ctx) {
    const ordered_json request = parseRequest(text);
    if (!request.is_object()) {
        throw RequestError("message is not a JSON object");
    }
    const ordered_json& type = member(request, "type");
    Replies replies;
    if (type == "ping") {
        replies.reply = pongMessage();
    } else if (type == "identify") {
        replies.reply = identificationMessage();
    } else if (type == "boardList" || type == "listBoards") {
        replies.reply = std::make_shared<const std::string>(makeBoardListMessage());
    } else if (type == "subscribeToBoardList") {
        if (!ctx.boardListSubscribedTo) {
            // Set first: forwarding treats the connection as subscribed while the reply is sent.
            ctx.boardListSubscribedTo = true;
            replies.reply = std::make_shared<const std::string>(makeBoardListMessage());
        }
    } else if (type == "unsubscribeFromBoardList") {
        ctx.boardListSubscribedTo = false;
    } else if (type == "subscribeToBoards") {
        replies = subscriptionsOf(request);
    } else if (type == "unsubscribeFromBoards") {
        unsubscribeFromBoards(request, ctx);
    } else if (type == "lightCorners") {
        lightCorners(request);
    } else {
        reportUnknownType(type);
    }
    return replies;
}

// handle() with the text taken out of `message`; what the text and its parsed value took is
// noted as freed, whether the request failed or not.
Replies takeAndHandle(std::string& message, ConnectionCtx& ctx, const asio::any_io_executor& executor) {
    const std::size_t bytes = message.size();
    try {
        Replies replies = handle(std::exchange(message, std::string()), ctx);
        noteFreed(executor, bytes);
        return replies;
    } catch (...) {
        noteFreed(executor, bytes);
        throw;
    }
}

}  // namespace

asio::awaitable<void> consumer(std::string message, ConnectionCtx& ctx) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Replies replies = takeAndHandle(message, ctx, executor);
    const std::size_t held = replies.heldBytes();
    try {
        co_await sendReplies(std::move(replies), ctx);
    } catch (...) {
        noteFreed(executor, held);
        throw;
    }
    noteFreed(executor, held);
}

asio::awaitable<void> consumer_handler(std::shared_ptr<WsConnection> websocket, std::shared_ptr<ConnectionCtx> ctx) {
    for (;;) {
        std::optional<WsMessage> message = co_await websocket->receive();
        if (!message) {
            co_return;
        }
        // The error line's echo is all that stays of the text while the request's replies wait.
        const std::string echo = printableMessage(*message);
        try {
            co_await consumer(std::move(message->data), *ctx);
        } catch (const std::exception& error) {
            // The parser quotes the client's bytes, which may stop inside a character.
            say("Error handling message: " + consoleEcho(errorText(error), kMaxEchoedCharacters));
            say(echo);
        }
        // A cancellation caught above would make every later wait throw again; this task goes on
        // to its next receive, which ends once the connection closes.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
}

std::string printableMessage(const WsMessage& message) { return consoleEcho(message.data, kMaxEchoedCharacters); }
