/*
 * Exercises the request dispatcher, in which `consumer` parses one message text and acts on its
 * "type" against the boards in `bl` and a ConnectionCtx, and `consumer_handler` feeds it every
 * message from a websocket. Replies leave only through the ConnectionCtx send callback, so each
 * test records or stalls that callback to see what was sent, in what order, and what stayed held
 * meanwhile. A replacement operator new and delete keep a running count of live heap bytes, which
 * tests compare across a send to prove the message text was freed. The Dispatch fixture builds
 * three boards and captures the console. Parameter tables then cover replies, whole-request
 * failures, parser limits, LED corner writes and how echoed text is escaped and cut.
 */
#include "service/request_dispatch.h"
#include "board/board_list_message.h"
#include "board/connector_state.h"
#include "common/utf8_text.h"
#include "fakes/expected_messages.h"
#include "fakes/fake_serial_port.h"
#include "fakes/fake_ws_connection.h"
#include "fakes/service_test_support.h"
#include "service/connection_ctx.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "common/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The bytes the whole test program holds from operator new, for tests of what a request keeps
// while its replies wait. One counter for every test: only differences taken on one thread, with
// nothing else running, mean anything.
namespace {
// Signed, so a difference taken after blocks are freed can go below zero without wrapping, and
// atomic so it can be updated from any thread.
std::atomic<std::int64_t> liveHeapBytes{0};
// Keeps each block's size in front of it, at the alignment operator new promises.
constexpr std::size_t kSizeHeader = alignof(std::max_align_t);
}  // namespace

// Out of line: inlined into a caller, GCC would take the header's address for a bounds fault.
[[gnu::noinline]] void* operator new(std::size_t size) {
    // The header is allocated along with each block, so even a request for zero bytes gets a
    // distinct, non-null pointer.
    void* block = std::malloc(size + kSizeHeader);
    if (block == nullptr) {
        // A replaced operator new must throw on failure rather than return null, since callers
        // never test its result.
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    // Only the requested size is counted, not the header, so the total matches what the program
    // asked for.
    liveHeapBytes += static_cast<std::int64_t>(size);
    // Skipping a header of alignof(std::max_align_t) bytes keeps the returned pointer as aligned
    // as malloc's own.
    return static_cast<char*>(block) + kSizeHeader;
}

// Every block freed here must come from the operator new above, because its size is read back from
// the header in front of it.
[[gnu::noinline]] void operator delete(void* pointer) noexcept {
    // Deleting null must do nothing; returning first keeps the header arithmetic away from a null
    // pointer.
    if (pointer == nullptr) {
        return;
    }
    void* block = static_cast<char*>(pointer) - kSizeHeader;
    // Subtracts exactly what operator new added for this block, so each allocation and free pair
    // nets to zero.
    liveHeapBytes -= static_cast<std::int64_t>(*static_cast<std::size_t*>(block));
    std::free(block);
}

// The size given to sized delete is ignored; the header already holds it, and forwarding keeps the
// count in one place.
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

// `element` `times` over, separated as in a JSON array.
std::string repeatedList(const std::string& element, int times) {
    std::string list;
    // Reserves the element plus a two-byte separator for each item, slightly more than needed. For
    // element "a" and times 3 it reserves 9 bytes and builds "a, a, a" (7 bytes). Zero times gives
    // an empty text.
    list.reserve((element.size() + 2) * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) {
        // The separator goes before every element but the first, as in a JSON array.
        list += (i ? ", " : "") + element;
    }
    return list;
}

// Three identified boards in `bl`, a connection state whose sends are recorded, the console
// captured. The second board is the one most requests address.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Each board gets its own fake serial state, a device name such as "ttyFAKEzr44" and a
        // serial number such as "host-zr44-ttyFAKE".
        for (const char* model : {"zr44", "RM", "QD"}) {
            auto board = std::make_shared<BoardHandler>(std::string("ttyFAKE") + model,
                                                        fakeOpener(std::make_shared<FakeSerialState>()));
            board->Hardware = model;
            board->serialNumber = std::string("host-") + model + "-ttyFAKE";
            bl.push_back(board);
        }
        // A distinct position for the addressed board, so its update cannot pass for another's.
        bl[1]->RxBoard[0] = 4;
        // Capture starts only after the boards are built, so the tests' line checks see nothing
        // printed while they were made.
        console.emplace();
    }
    void TearDown() override {
        // The capture ends before the boards go away, and `bl` is not a fixture member, so it has
        // to be emptied here or the next test would start with these boards.
        console.reset();
        bl.clear();
    }

    // at() throws rather than reading past the end, which matters for tests that clear or grow
    // `bl`.
    BoardHandler& board(std::size_t i) { return *bl.at(i); }

    // Runs one request through the dispatcher; gives the error's text when it fails.
    std::optional<std::string> dispatch(const std::string& request) {
        std::optional<std::string> failure;
        // consumer is given a copy, so the caller's request text stays unchanged.
        std::string text = request;
        TaskHandle::spawn(loop.get_executor(), consumer(text, ctx), [&](std::exception_ptr error) {
            // The completion handler gets a null exception_ptr on success, leaving `failure`
            // empty; a failure keeps only the exception's text.
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
        });
        // The handler runs inside settle, so by the time the function returns, `failure` holds
        // whatever the request raised.
        settle(loop);
        return failure;
    }

    asio::io_context loop;
    std::vector<std::string> sent;
    // Each send is recorded and completes at once, so no request in these tests ever waits on its
    // client.
    ConnectionCtx ctx{[this](std::shared_ptr<const std::string> message) -> asio::awaitable<void> {
        sent.push_back(*message);
        co_return;
    }};
    std::optional<ConsoleCapture> console;
};

// Requests that reply, or do not, without touching LEDs; expected replies are built from the
// fixture's boards.
struct ReplyCase {
    const char* name;
    std::string request;
    // A function rather than a list, because the expected board updates can be built only from
    // boards that SetUp creates, long after the table is instantiated.
    std::function<std::vector<std::string>(Dispatch&)> replies;
    std::vector<std::string> lines;
};

class Replies : public Dispatch, public ::testing::WithParamInterface<ReplyCase> {
public:
    // The update text a board gives now; the request must send this exact text for the board it
    // addresses.
    std::string update(std::size_t i) { return board(i).getBoardUpdate(); }
};

TEST_P(Replies, SendsExactlyTheExpectedMessagesAndLines) {
    const ReplyCase& c = GetParam();
    // Built before the request runs, so a request that changed a board's position would no longer
    // match its own expected update.
    const std::vector<std::string> expected = c.replies(*this);
    EXPECT_EQ(dispatch(c.request), std::nullopt);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(console->lines(), c.lines);
}

using R = Replies;
// Subscriptions send one update for each occurrence of a matching serial number, in request order,
// and skip names no board bears. Types are matched case-sensitively, with an unknown type giving
// one console line. With a repeated member, the last value wins.
INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    ::testing::Values(
        ReplyCase{"Ping", R"({"type": "ping"})", [](Dispatch&) { return std::vector{kPong}; }, {}},
        ReplyCase{"PingWithMembers",
                  R"({"type": "ping", "id": 7, "more": [1, {"a": null}]})",
                  [](Dispatch&) { return std::vector{kPong}; },
                  {}},
        ReplyCase{"Identify", R"({"type": "identify"})", [](Dispatch&) { return std::vector{kIdentification}; }, {}},
        ReplyCase{
            "BoardList", R"({"type": "boardList"})", [](Dispatch&) { return std::vector{makeBoardListMessage()}; }, {}},
        ReplyCase{"ListBoards",
                  R"({"type": "listBoards"})",
                  [](Dispatch&) { return std::vector{makeBoardListMessage()}; },
                  {}},
        ReplyCase{"SubscribeToOneOfThree",
                  R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE"]})",
                  [](Dispatch& d) { return std::vector{static_cast<R&>(d).update(1)}; },
                  {}},
        ReplyCase{"SubscribeInRequestOrder",
                  R"({"type": "subscribeToBoards", "serialNumbers": ["host-QD-ttyFAKE", "host-zr44-ttyFAKE"]})",
                  [](Dispatch& d) {
                      // The request names QD before zr44, so board 2's update must come before
                      // board 0's.
                      return std::vector{static_cast<R&>(d).update(2), static_cast<R&>(d).update(0)};
                  },
                  {}},
        ReplyCase{"SubscribeTwiceSendsTwice",
                  R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE", "host-RM-ttyFAKE"]})",
                  [](Dispatch& d) {
                      return std::vector{static_cast<R&>(d).update(1), static_cast<R&>(d).update(1)};
                  },
                  {}},
        ReplyCase{"SubscribeToNoBoard",
                  R"({"type": "subscribeToBoards", "serialNumbers": ["nobody", ""]})",
                  [](Dispatch&) { return std::vector<std::string>{}; },
                  {}},
        ReplyCase{"SubscribeToNothing",
                  R"({"type": "subscribeToBoards", "serialNumbers": []})",
                  [](Dispatch&) { return std::vector<std::string>{}; },
                  {}},
        ReplyCase{"UnsubscribeSendsNothing",
                  R"({"type": "unsubscribeFromBoards", "serialNumbers": ["host-RM-ttyFAKE"]})",
                  [](Dispatch&) { return std::vector<std::string>{}; },
                  {}},
        ReplyCase{"UnsubscribeFromBoardListWhenNotSubscribed",
                  R"({"type": "unsubscribeFromBoardList"})",
                  [](Dispatch&) { return std::vector<std::string>{}; },
                  {}},
        ReplyCase{"UnknownTypeIsCaseSensitive",
                  R"({"type": "Ping"})",
                  [](Dispatch&) { return std::vector<std::string>{}; },
                  {"Unknown message type - Ping"}},
        ReplyCase{"UnknownEmptyType",
                  R"({"type": ""})",
                  [](Dispatch&) { return std::vector<std::string>{}; },
                  {"Unknown message type - "}},
        ReplyCase{"LightCornersOfNoBoard",
                  R"({"type": "lightCorners", "serialNumber": "nobody", "corners": 5})",
                  [](Dispatch&) { return std::vector<std::string>{}; },
                  {}},
        ReplyCase{"LightCornersWithANumberForSerial",
                  R"({"type": "lightCorners", "serialNumber": 1})",
                  [](Dispatch&) { return std::vector<std::string>{}; },
                  {}},
        ReplyCase{"RepeatedTypeKeepsTheLastValue",
                  R"({"type": "identify", "type": "ping"})",
                  [](Dispatch&) { return std::vector{kPong}; },
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, BoardListRepliesMarkTheBoardsListed) {
    ASSERT_FALSE(board(0).listed);
    // Either board-list type marks every board listed, the first as much as the last.
    EXPECT_EQ(dispatch(R"({"type": "listBoards"})"), std::nullopt);
    EXPECT_TRUE(board(0).listed);
    EXPECT_TRUE(board(2).listed);
}

TEST_F(Dispatch, EmptyBoardListGivesTheFourLineMessage) {
    bl.clear();
    // With no boards the reply is still sent, as a fixed empty-list message.
    EXPECT_EQ(dispatch(R"({"type": "boardList"})"), std::nullopt);
    EXPECT_THAT(sent, ElementsAre(kEmptyBoardList));
}

TEST_F(Dispatch, BoardListSubscriptionRepliesOnlyWhenItChangesTheFlag) {
    const std::string list = makeBoardListMessage();
    // The first subscription flips the flag and sends the list; the second finds the flag already
    // set and sends nothing, so `sent` holds one list.
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoardList"})"), std::nullopt);
    EXPECT_TRUE(ctx.boardListSubscribedTo);
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoardList"})"), std::nullopt);
    EXPECT_EQ(sent, std::vector{list});
    EXPECT_EQ(dispatch(R"({"type": "unsubscribeFromBoardList"})"), std::nullopt);
    EXPECT_FALSE(ctx.boardListSubscribedTo);
    // After unsubscribing, a fresh subscription flips the flag again and sends the list a second
    // time.
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoardList"})"), std::nullopt);
    EXPECT_EQ(sent, (std::vector{list, list}));
    EXPECT_THAT(console->lines(), IsEmpty());
}

// Entries only for serial numbers that a board bears, so no client can grow the set.
TEST_F(Dispatch, SubscriptionsKeepOnlySerialNumbersOfBoards) {
    // "ghost" is dropped, so the set gains only the board's serial number.
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE", "ghost"]})"),
              std::nullopt);
    EXPECT_EQ(ctx.boardsSubscribedTo.size(), 1u);
    EXPECT_EQ(ctx.boardsSubscribedTo.count("host-RM-ttyFAKE"), 1u);
    // Unsubscribing names that were never stored leaves the set as it was.
    EXPECT_EQ(dispatch(R"({"type": "unsubscribeFromBoards", "serialNumbers": ["ghost", "never"]})"), std::nullopt);
    EXPECT_EQ(ctx.boardsSubscribedTo.size(), 1u);
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoards", "serialNumbers": []})"), std::nullopt);
    EXPECT_EQ(ctx.boardsSubscribedTo.size(), 1u);
    EXPECT_EQ(dispatch(R"({"type": "unsubscribeFromBoards", "serialNumbers": ["host-RM-ttyFAKE"]})"), std::nullopt);
    EXPECT_EQ(ctx.boardsSubscribedTo.size(), 0u);
    // Only the one subscribing request that matched a board sent anything; the unsubscribes and
    // the empty list sent nothing.
    EXPECT_EQ(sent, std::vector{board(1).getBoardUpdate()});
}

// A whole message of serial numbers that no board bears, subscribed and unsubscribed.
TEST_F(Dispatch, UnknownSerialNumbersLeaveNoEntries) {
    std::string list;
    // Builds 10000 distinct quoted names "ghost-0" to "ghost-9999", separated as in a JSON array.
    for (int i = 0; i < 10000; ++i) {
        list += (i ? ", \"ghost-" : "\"ghost-") + std::to_string(i) + "\"";
    }
    for (const char* type : {"subscribeToBoards", "unsubscribeFromBoards"}) {
        EXPECT_EQ(dispatch(std::string(R"({"type": ")") + type + R"(", "serialNumbers": [)" + list + "]}"),
                  std::nullopt);
        EXPECT_EQ(ctx.boardsSubscribedTo.size(), 0u) << type;
    }
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_THAT(console->lines(), IsEmpty());
}

// A reply that fails to go out leaves what the request did before it in place.
TEST_F(Dispatch, FailedSendKeepsTheSubscriptionsMarkedSoFar) {
    int sends = 0;
    ConnectionCtx failing{[&](std::shared_ptr<const std::string>) -> asio::awaitable<void> {
        ++sends;
        // The co_return after the throw only makes the lambda a coroutine; every send raises when
        // it is awaited.
        throw std::runtime_error("connection closed");
        co_return;
    }};
    std::optional<std::string> failure;
    const auto run = [&](std::string request) {
        failure.reset();
        // Same pattern as dispatch(), but over the failing connection, with failure reset first so
        // each request's error is its own.
        TaskHandle::spawn(loop.get_executor(), consumer(request, failing), [&](std::exception_ptr error) {
            try {
                if (error) {
                    std::rethrow_exception(error);
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        settle(loop);
    };
    run(R"({"type": "subscribeToBoardList"})");
    EXPECT_EQ(failure, "connection closed");
    // The flag was set before the list went out, so it stays set although the send failed.
    EXPECT_TRUE(failing.boardListSubscribedTo);
    run(R"({"type": "subscribeToBoards", "serialNumbers": ["ghost", "host-RM-ttyFAKE", "host-QD-ttyFAKE"]})");
    EXPECT_EQ(failure, "connection closed");
    // "ghost" is skipped, RM is stored and then its send fails, so QD is never reached: one entry,
    // and two sends in all across both requests.
    EXPECT_EQ(failing.boardsSubscribedTo.size(), 1u);
    EXPECT_EQ(failing.boardsSubscribedTo.count("host-RM-ttyFAKE"), 1u);
    EXPECT_EQ(sends, 2);
}

// A send waits while the client does not read, so a request must not hold its message then: the
// text and its parsed value are freed before the first reply goes out.
TEST_F(Dispatch, FreesTheMessageTextBeforeEachReply) {
    // The requests below leave off their closing brace; this padding closes the object and adds
    // 100000 bytes, far above the 16 KiB allowed to stay held.
    const std::string padding = R"(, "padding": ")" + std::string(100000, 'p') + "\"}";
    std::int64_t withoutText = 0;
    std::vector<std::int64_t> heldAtSends;
    ConnectionCtx watching{[&](std::shared_ptr<const std::string>) -> asio::awaitable<void> {
        // Bytes held beyond the baseline taken without the text; if the request still held its
        // text or parsed value, this would exceed 100000.
        heldAtSends.push_back(liveHeapBytes - withoutText);
        co_return;
    }};
    for (const std::string request :
         {R"({"type": "ping")", R"({"type": "identify")", R"({"type": "boardList")", R"({"type": "subscribeToBoardList")",
          R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE", "nobody", "host-QD-ttyFAKE"])"}) {
        std::string text = request + padding;
        // The baseline counts the text's heap buffer as its capacity plus one byte for the
        // terminator, so the text's own bytes don't count as held.
        withoutText = liveHeapBytes - static_cast<std::int64_t>(text.capacity() + 1);
        // Moving the text hands its buffer to the request, which then has to release it itself.
        TaskHandle::spawn(loop.get_executor(), consumer(std::move(text), watching));
        settle(loop);
    }
    // One send each for ping, identify, boardList and the new list subscription, and two for the
    // subscription where "nobody" matches no board.
    ASSERT_EQ(heldAtSends.size(), 6u);
    for (const std::int64_t held : heldAtSends) {
        EXPECT_LT(held, 16 * 1024);
    }
    EXPECT_EQ(watching.boardsSubscribedTo.size(), 2u);
}

// A subscription that names one board's serial number as often as 1 MiB allows sends as many
// updates, to a client that may read none of them: what waits with them stays small.
TEST_F(Dispatch, WaitingRepliesHoldLittleWhateverTheirNumber) {
    // Board 0's serial number "host-zr44-ttyFAKE" quoted is 19 bytes, 21 with its separator.
    const std::string named = "\"" + board(0).serialNumber + "\"";
    const int times = 47656;
    // 48 bytes of head, 47656 times 21 bytes less one trailing separator, and the closing "]}"
    // make 1,000,824 bytes, under 1,048,576.
    std::string text = R"({"type": "subscribeToBoards", "serialNumbers": [)" + repeatedList(named, times) + "]}";
    const std::int64_t withoutText = liveHeapBytes - static_cast<std::int64_t>(text.capacity() + 1);
    std::optional<std::int64_t> heldAtFirstSend;
    int sends = 0;
    // A timer set to the latest time point never fires on its own, so only the cancel below lets
    // the first send finish.
    asio::steady_timer release(loop, asio::steady_timer::time_point::max());
    ConnectionCtx slow{[&](std::shared_ptr<const std::string>) -> asio::awaitable<void> {
        // Only the first send stalls; every later one completes at once after the release.
        if (++sends == 1) {
            heldAtFirstSend = liveHeapBytes - withoutText;
            boost::system::error_code ignored;
            // redirect_error takes the aborted-wait error from the cancel, so the stalled send
            // ends normally instead of throwing.
            co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }};
    TaskHandle::spawn(loop.get_executor(), consumer(std::move(text), slow));
    // The task is now stalled inside its first send, with all the later updates still to come.
    settle(loop);
    ASSERT_TRUE(heldAtFirstSend);
    EXPECT_LT(*heldAtFirstSend, 16 * 1024);
    release.cancel();
    // After the release every remaining occurrence sends, so the count equals the number of names
    // in the request.
    settle(loop);
    EXPECT_EQ(sends, times);
    EXPECT_EQ(slow.boardsSubscribedTo, std::set<std::string>{board(0).serialNumber});
}

// Occurrences in any order send in the request's order, each to every board that bears it.
TEST_F(Dispatch, RepeatedSerialNumbersSendInTheRequestsOrder) {
    // The same board appears twice in `bl`, so each matching name sends twice.
    bl.push_back(bl[1]);  // a second entry bearing the same serial number
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE", "host-RM-ttyFAKE",
                                 "ghost", "host-QD-ttyFAKE", "host-RM-ttyFAKE", "host-QD-ttyFAKE",
                                 "host-QD-ttyFAKE"]})"),
              std::nullopt);
    const std::string rm = board(1).getBoardUpdate();
    const std::string qd = board(2).getBoardUpdate();
    // RM twice per occurrence (entries 1 and 3), QD once per occurrence, and nothing for "ghost":
    // rm rm, rm rm, qd, rm rm, qd, qd.
    EXPECT_EQ(sent, (std::vector{rm, rm, rm, rm, qd, rm, rm, qd, qd}));
    EXPECT_EQ(ctx.boardsSubscribedTo, (std::set<std::string>{"host-RM-ttyFAKE", "host-QD-ttyFAKE"}));
}

// Requests that fail as a whole: nothing sent, no state changed, no "Unknown message type" line.
struct FailureCase {
    const char* name;
    std::string request;
};

class Failures : public Dispatch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, RaiseAndChangeNothing) {
    // Snapshot of the addressed board's LEDs, so any partial write before the failure would show.
    const auto before = bl[1]->Leds;
    EXPECT_NE(dispatch(GetParam().request), std::nullopt);
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_THAT(ctx.boardsSubscribedTo, IsEmpty());
    EXPECT_FALSE(ctx.boardListSubscribedTo);
    EXPECT_EQ(bl[1]->Leds, before);
    EXPECT_FALSE(bl[1]->LedsChanged);
    EXPECT_THAT(console->lines(), IsEmpty());
}

// Rejected whole: text that is not one JSON object, which covers a byte order mark, trailing text
// or a NUL. Also rejected are invalid UTF-8, a number beyond double, a lone surrogate and a type
// that is not text. For the subscription types, serialNumbers must be an array of texts. With
// boards present, lightCorners needs both serialNumber and corners, and corners must be an array.
INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailureCase{"NotJson", "hello"}, FailureCase{"Empty", ""}, FailureCase{"TrailingText", R"({"type": "ping"} x)"},
        FailureCase{"ByteOrderMark", "\xEF\xBB\xBF{\"type\": \"ping\"}"},
        FailureCase{"InvalidUtf8InText", "{\"type\": \"p\xFFng\"}"},
        FailureCase{"NulAfterTheObject", std::string("{\"type\": \"ping\"}\0{\"a\": 1}", 25)},
        FailureCase{"NulInsideAText", std::string("{\"type\": \"ping\", \"a\": \"x\0y\"}", 28)},
        FailureCase{"Array", R"([{"type": "ping"}])"},
        FailureCase{"Text", R"("ping")"}, FailureCase{"NoType", R"({"kind": "ping"})"},
        FailureCase{"NumberType", R"({"type": 5})"}, FailureCase{"NullType", R"({"type": null})"},
        FailureCase{"NumberBeyondDouble", R"({"type": "ping", "a": 1e400})"},
        FailureCase{"LoneSurrogate", R"({"type": "ping", "a": "\ud800"})"},
        FailureCase{"SubscribeWithoutSerialNumbers", R"({"type": "subscribeToBoards"})"},
        FailureCase{"UnsubscribeWithoutSerialNumbers", R"({"type": "unsubscribeFromBoards"})"},
        FailureCase{"SerialNumbersAsText", R"({"type": "subscribeToBoards", "serialNumbers": "host-RM-ttyFAKE"})"},
        FailureCase{"SerialNumbersAsObject",
                    R"({"type": "subscribeToBoards", "serialNumbers": {"host-RM-ttyFAKE": true}})"},
        FailureCase{"SerialNumbersWithANumber",
                    R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE", 5]})"},
        FailureCase{"UnsubscribeSerialNumbersWithNull",
                    R"({"type": "unsubscribeFromBoards", "serialNumbers": ["a", null]})"},
        FailureCase{"LightCornersWithoutSerialNumber", R"({"type": "lightCorners", "corners": []})"},
        FailureCase{"LightCornersWithoutCorners", R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE"})"},
        FailureCase{
            "CornersAsObject",
            R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE", "corners": {"x": 0, "y": 0, "lit": true}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message near the 1 MiB limit nested as deep as it goes must fail as a request, not crash.
TEST_F(Dispatch, DeeplyNestedValuesFailWithoutRecursingIntoThem) {
    // 100000 opening brackets then as many closing ones, about 200 KB, far deeper than the nesting
    // limit.
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_NE(dispatch(nested), std::nullopt);
    EXPECT_NE(dispatch(R"({"type": "subscribeToBoards", "serialNumbers": [)" + nested + "]}"), std::nullopt);
    EXPECT_NE(dispatch(R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE", "corners": [)" + nested + "]}"),
              std::nullopt);
    // None of the three requests may touch the addressed board's LEDs.
    EXPECT_FALSE(bl[1]->LedsChanged);
}

std::string repeated(const std::string& element, int times) {
    // The same as repeatedList, without reserving space first.
    std::string list;
    for (int i = 0; i < times; ++i) {
        list += (i ? ", " : "") + element;
    }
    return list;
}

std::string repeatedText(const std::string& text, int times) {
    std::string all;
    // Joins copies with no separator, for raw byte runs such as a repeated two-byte character.
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// `levels` arrays, each inside the one before.
std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `levels` objects, each the member "a" of the one before.
std::string nestedObjects(std::size_t levels) {
    std::string text;
    // Writes levels - 1 openings, then the innermost empty object: levels 1 gives {}, and levels 3
    // gives {"a": {"a": {}}}.
    for (std::size_t i = 1; i < levels; ++i) {
        text += R"({"a": )";
    }
    return text + "{}" + std::string(levels - 1, '}');
}

// Arrays and objects in turn, an array outermost.
std::string nestedMixed(std::size_t levels) {
    std::string open;
    std::string close;
    for (std::size_t i = 0; i < levels; ++i) {
        // Even steps open an array, odd steps an object member "b"; the closers are prepended so
        // they come out in reverse. For levels 3 this gives [{"b": [0]}].
        open += i % 2 == 0 ? "[" : R"({"b": )";
        close = (i % 2 == 0 ? "]" : "}") + close;
    }
    return open + "0" + close;
}

// `count` distinct members, "m0": 0 and on.
std::string members(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // For count 2 this gives "m0": 0, "m1": 0, ready to go inside an object.
        text += (i ? ", \"m" : "\"m") + std::to_string(i) + "\": 0";
    }
    return text;
}

std::string objectOf(std::size_t count) { return "{" + members(count) + "}"; }

// The parser's exact error texts, compared whole in the table and in the console lines below.
constexpr const char* kTooDeep = "JSON text nested deeper than 64 levels";
constexpr const char* kTooWide = "JSON object with more than 64 members";
constexpr const char* kTooMany = "JSON text with more than 65536 values";

// A ping whose array "a" brings the message to `values` values: the object, "ping" and the array
// itself are three (names are no values).
std::string pingOfValues(std::size_t values, const std::string& element, std::size_t valuesPerElement) {
    // (values - 3) / valuesPerElement elements. For "0" and 65536 values that is 65533 zeros plus
    // 3. For {"b": 1} at 2 values each, 65536 gives 32766 objects (65535 values) and 65537 gives
    // 32767 (65537 values).
    return R"({"type": "ping", "a": [)" + repeatedList(element, static_cast<int>((values - 3) / valuesPerElement)) + "]}";
}

constexpr std::size_t kMiB = 1024 * 1024;

// A ping filled to 1 MiB with `element`.
std::string mebibytePing(const std::string& element) {
    const std::string head = R"({"type": "ping", "a": [)";
    // As many copies as fit once the head and "]}" are subtracted. For "0", (1048576 - 23 - 2) / 3
    // is 349517 zeros, a 1,048,574-byte message of far more than 65536 values.
    return head + repeatedList(element, static_cast<int>((kMiB - head.size() - 2) / (element.size() + 2))) + "]}";
}

// Pings shaped just under and just over the limits: under is answered, over is refused while it
// is parsed with its own error text. The request object itself is one level and its members count.
struct LimitCase {
    const char* name;
    std::string request;
    const char* refusal;  // nullptr: answered
};

// Prints only the case name, so a failure does not dump a message that can run to a mebibyte.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class Limits : public Dispatch, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Limits, AnswerUnderAndRefuseOver) {
    const LimitCase& c = GetParam();
    const std::optional<std::string> failure = dispatch(c.request);
    // A null refusal means the ping must be answered; otherwise the error text must match exactly
    // and nothing may be sent.
    if (c.refusal == nullptr) {
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_EQ(sent, std::vector{kPong});
    } else {
        EXPECT_EQ(failure, c.refusal);
        EXPECT_THAT(sent, IsEmpty());
    }
}

// The request object is depth 1 and its "type" is a member. So 63 nested arrays in a member (depth
// 64) pass and 64 are refused, and "type" plus 63 members passes while plus 64 is refused. Each
// object counts only its own members, and a repeated name counts each time. 10000 three-member
// objects are 40003 values, under the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, Limits,
    ::testing::Values(
        LimitCase{"ArraysInTheFirstMember", R"({"a": )" + nestedArrays(63) + R"(, "type": "ping", "b": 1})", nullptr},
        LimitCase{"ArraysInTheFirstMemberOneTooDeep", R"({"a": )" + nestedArrays(64) + R"(, "type": "ping", "b": 1})",
                  kTooDeep},
        LimitCase{"SeventyThousandArraysInTheFirstMember",
                  R"({"a": )" + nestedArrays(70000) + R"(, "type": "ping", "b": 1})", kTooDeep},
        LimitCase{"ArraysInTheLastMember", R"({"type": "ping", "a": )" + nestedArrays(63) + "}", nullptr},
        LimitCase{"ArraysInTheLastMemberOneTooDeep", R"({"type": "ping", "a": )" + nestedArrays(64) + "}", kTooDeep},
        LimitCase{"Objects", R"({"type": "ping", "a": )" + nestedObjects(63) + "}", nullptr},
        LimitCase{"ObjectsOneTooDeep", R"({"type": "ping", "a": )" + nestedObjects(64) + "}", kTooDeep},
        LimitCase{"SeventyThousandObjects", R"({"a": )" + nestedObjects(70000) + R"(, "type": "ping"})", kTooDeep},
        LimitCase{"Mixed", R"({"a": )" + nestedMixed(63) + R"(, "type": "ping"})", nullptr},
        LimitCase{"MixedOneTooDeep", R"({"a": )" + nestedMixed(64) + R"(, "type": "ping"})", kTooDeep},
        LimitCase{"DeepThenShallowAgain",
                  R"({"a": )" + nestedArrays(63) + R"(, "b": )" + nestedObjects(63) + R"(, "type": "ping"})", nullptr},
        LimitCase{"Members", R"({"type": "ping", )" + members(63) + "}", nullptr},
        LimitCase{"MembersOneTooMany", R"({"type": "ping", )" + members(64) + "}", kTooWide},
        LimitCase{"HundredThirtyOneThousandMembers", R"({"type": "ping", )" + members(131000) + "}", kTooWide},
        LimitCase{"InnerObjectMembers", R"({"type": "ping", "a": )" + objectOf(64) + "}", nullptr},
        LimitCase{"InnerObjectMembersOneTooMany", R"({"type": "ping", "a": )" + objectOf(65) + "}", kTooWide},
        LimitCase{"InnerMembersDoNotCountForTheOuterObject",
                  R"({"type": "ping", "a": )" + objectOf(64) + ", " + members(62) + "}", nullptr},
        LimitCase{"SiblingObjectsEachAtTheLimit",
                  R"({"type": "ping", "a": )" + objectOf(64) + R"(, "b": )" + objectOf(64) + R"(, "c": [)" +
                      objectOf(64) + ", " + objectOf(64) + "]}",
                  nullptr},
        LimitCase{"LastOfManyObjectsOneTooMany",
                  R"({"type": "ping", "c": [)" + objectOf(64) + ", " + objectOf(64) + ", " + objectOf(65) + "]}",
                  kTooWide},
        LimitCase{"RepeatedMemberCountsEachTime", "{" + repeated(R"("type": "ping")", 65) + "}", kTooWide},
        LimitCase{"LongArray", R"({"type": "ping", "a": [)" + repeated("0", 100000) + "]}", kTooMany},
        LimitCase{"LongArrayOfObjects", R"({"type": "ping", "a": [)" + repeated(objectOf(3), 10000) + "]}", nullptr},
        LimitCase{"NumbersAtTheValueLimit", pingOfValues(65536, "0", 1), nullptr},
        LimitCase{"NumbersOneValueTooMany", pingOfValues(65537, "0", 1), kTooMany},
        LimitCase{"ObjectsAtTheValueLimit", pingOfValues(65536, R"({"b": 1})", 2), nullptr},
        LimitCase{"ObjectsOneValueTooMany", pingOfValues(65537, R"({"b": 1})", 2), kTooMany},
        LimitCase{"ContainersCountAsValues", pingOfValues(65536 + 2, "[]", 1), kTooMany},
        LimitCase{"MebibyteOfEmptyObjects", mebibytePing("{}"), kTooMany},
        LimitCase{"MebibyteOfEmptyArrays", mebibytePing("[]"), kTooMany},
        LimitCase{"MebibyteOfEmptyTexts", mebibytePing(R"("")"), kTooMany},
        LimitCase{"MebibyteOfZeros", mebibytePing("0"), kTooMany},
        LimitCase{"MebibyteOfOneText", R"({"type": "ping", "a": ")" + std::string(kMiB - 30, 'x') + "\"}", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, LightCornersWithEmptyBoardListIgnoresEveryMember) {
    bl.clear();
    // With no boards there is no serial number to compare with, so the missing serialNumber and
    // corners raise nothing.
    EXPECT_EQ(dispatch(R"({"type": "lightCorners"})"), std::nullopt);
    EXPECT_THAT(console->lines(), IsEmpty());
}

TEST_F(Dispatch, EmptyCornersStillMarkTheLedsChanged) {
    const auto before = bl[1]->Leds;
    // An empty corner list writes no entry yet still marks the addressed board's LEDs changed, and
    // only that board's.
    EXPECT_EQ(dispatch(R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE", "corners": []})"), std::nullopt);
    EXPECT_TRUE(bl[1]->LedsChanged);
    EXPECT_EQ(bl[1]->Leds, before);
    EXPECT_FALSE(bl[0]->LedsChanged);
    EXPECT_FALSE(bl[2]->LedsChanged);
}

TEST_F(Dispatch, LightCornersWritesEveryBoardBearingTheSerialNumber) {
    // Board 2 now bears the same serial number, so both boards take the write.
    bl[2]->serialNumber = bl[1]->serialNumber;
    EXPECT_EQ(dispatch(R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE",
                           "corners": [{"x": 4, "y": 4, "lit": true}]})"),
              std::nullopt);
    // Corner (4, 4) is entry 80 - 36 - 4 = 40; lit true writes 255 there.
    EXPECT_EQ(bl[1]->Leds[40], 255);
    EXPECT_EQ(bl[2]->Leds[40], 255);
    EXPECT_TRUE(bl[2]->LedsChanged);
    EXPECT_EQ(bl[0]->Leds[40], 0);
}

// One corner: its LED entry and value. Every other entry keeps its marker value.
struct CornerCase {
    const char* name;
    std::string corner;
    std::size_t entry;
    std::int64_t value;
};

class Corners : public Dispatch, public ::testing::WithParamInterface<CornerCase> {};

TEST_P(Corners, WriteOneEntryAndMarkTheLedsChanged) {
    const CornerCase& c = GetParam();
    // Every entry starts at 7, so a write to any entry other than the expected one shows in the
    // comparison.
    bl[1]->Leds.fill(7);
    EXPECT_EQ(dispatch(R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE", "corners": [)" + c.corner + "]}"),
              std::nullopt);
    // 81 entries, one per corner of a nine-by-nine grid of points.
    std::array<std::int64_t, 81> expected;
    expected.fill(7);
    expected[c.entry] = c.value;
    EXPECT_EQ(bl[1]->Leds, expected);
    EXPECT_TRUE(bl[1]->LedsChanged);
    EXPECT_THAT(sent, IsEmpty());
}

const std::string kNineTrue = "[true, true, true, true, true, true, true, true, true]";

// Entry 80 - 9x - y: (0, 0) is 80, (8, 8) is 0, (8, 0) is 8 and (7, 8) is 80 - 63 - 8 = 9. -0
// counts as 0.
INSTANTIATE_TEST_SUITE_P(LedIndex, Corners,
                         ::testing::Values(CornerCase{"Corner0_0", R"({"x": 0, "y": 0, "lit": true})", 80, 255},
                                           CornerCase{"Corner8_8", R"({"x": 8, "y": 8, "lit": false})", 0, 0},
                                           CornerCase{"Corner8_0", R"({"x": 8, "y": 0, "lit": true})", 8, 255},
                                           CornerCase{"Corner7_8", R"({"x": 7, "y": 8, "lit": true})", 9, 255},
                                           CornerCase{"Corner4_4", R"({"x": 4, "y": 4, "lit": true})", 40, 255},
                                           CornerCase{"Corner0_8", R"({"x": 0, "y": 8, "lit": true})", 72, 255},
                                           CornerCase{"NegativeZero", R"({"x": -0, "y": 0, "lit": true})", 80, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

// lit is taken by truth: 0, 0.0, null, the empty text, [] and {} give 0, and any other value,
// "false" and [false] among them, gives 255.
INSTANTIATE_TEST_SUITE_P(TruthRule, Corners,
                         ::testing::Values(CornerCase{"LitOne", R"({"x": 4, "y": 4, "lit": 1})", 40, 255},
                                           CornerCase{"LitZero", R"({"x": 4, "y": 4, "lit": 0})", 40, 0},
                                           CornerCase{"LitZeroFloat", R"({"x": 4, "y": 4, "lit": 0.0})", 40, 0},
                                           CornerCase{"LitFraction", R"({"x": 4, "y": 4, "lit": 0.5})", 40, 255},
                                           CornerCase{"LitNegative", R"({"x": 4, "y": 4, "lit": -1})", 40, 255},
                                           CornerCase{"LitNull", R"({"x": 4, "y": 4, "lit": null})", 40, 0},
                                           CornerCase{"LitEmptyText", R"({"x": 4, "y": 4, "lit": ""})", 40, 0},
                                           CornerCase{"LitTextFalse", R"({"x": 4, "y": 4, "lit": "false"})", 40, 255},
                                           CornerCase{"LitEmptyArray", R"({"x": 4, "y": 4, "lit": []})", 40, 0},
                                           CornerCase{"LitArrayOfFalse", R"({"x": 4, "y": 4, "lit": [false]})", 40,
                                                      255},
                                           CornerCase{"LitEmptyObject", R"({"x": 4, "y": 4, "lit": {}})", 40, 0},
                                           CornerCase{"LitObject", R"({"x": 4, "y": 4, "lit": {"a": 0}})", 40, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pattern elements are read first to last, each doubling the value and adding one when true. [1,
// 0, "", "a"] gives 1001 in binary, 9, and 200 false elements then true give 1. An array pattern
// overrides lit even when empty; null, a number or true falls back to lit.
INSTANTIATE_TEST_SUITE_P(
    Patterns, Corners,
    ::testing::Values(
        CornerCase{
            "FirstAndLast",
            R"({"x": 4, "y": 4, "lit": false, "pattern": [true, false, false, false, false, false, false, true]})", 40,
            129},
        CornerCase{"EmptyIsDark", R"({"x": 4, "y": 4, "lit": true, "pattern": []})", 40, 0},
        CornerCase{"TruthOfElements", R"({"x": 4, "y": 4, "lit": false, "pattern": [1, 0, "", "a"]})", 40, 9},
        CornerCase{"NullPatternUsesLit", R"({"x": 4, "y": 4, "lit": true, "pattern": null})", 40, 255},
        CornerCase{"NumberPatternUsesLit", R"({"x": 4, "y": 4, "lit": false, "pattern": 5})", 40, 0},
        CornerCase{"TruePatternUsesLit", R"({"x": 4, "y": 4, "lit": false, "pattern": true})", 40, 0},
        CornerCase{"NineElementsUnmasked", R"({"x": 4, "y": 4, "lit": false, "pattern": )" + kNineTrue + "}", 40, 511},
        CornerCase{"LeadingDarkElementsDoNotCount",
                   R"({"x": 4, "y": 4, "lit": false, "pattern": [)" + repeated("false", 200) + ", true]}", 40, 1},
        CornerCase{"SixtyThreeElementsFit",
                   R"({"x": 4, "y": 4, "lit": false, "pattern": [)" + repeated("true", 63) + "]}", 40,
                   std::numeric_limits<std::int64_t>::max()}),
    [](const auto& info) { return std::string(info.param.name); });

// Two corners, the second bad: the first is written, the second fails before it writes, and the
// LEDs are not marked changed by this request.
class BadCorners : public Dispatch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BadCorners, FailAtTheCornerKeepingWhatCameBefore) {
    // Marker 7 everywhere; after the request only entry 80, written by the first corner, may
    // differ.
    std::array<std::int64_t, 81> expected;
    expected.fill(7);
    bl[1]->Leds = expected;
    const std::string request = R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE", "corners": [)"
                                R"({"x": 0, "y": 0, "lit": true}, )" +
                                GetParam().request + R"(, {"x": 8, "y": 8, "lit": true}]})";
    EXPECT_NE(dispatch(request), std::nullopt);
    expected[80] = 255;
    EXPECT_EQ(bl[1]->Leds, expected);
    // The failure comes before the request marks the LEDs changed, so the first corner's write
    // stays unflagged.
    EXPECT_FALSE(bl[1]->LedsChanged);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadCorners,
    ::testing::Values(FailureCase{"IndexAboveTheList", R"({"x": -1, "y": 0, "lit": true})"},
                      FailureCase{"IndexBelowTheList", R"({"x": 9, "y": 0, "lit": true})"},
                      FailureCase{"YOffTheBoardOnAnotherCornersEntry", R"({"x": 0, "y": 9, "lit": true})"},
                      FailureCase{"NegativeYOnAnotherCornersEntry", R"({"x": 1, "y": -1, "lit": true})"},
                      FailureCase{"HugeX", R"({"x": 18446744073709551615, "y": 0, "lit": true})"},
                      FailureCase{"HugeNegativeX", R"({"x": -9223372036854775808, "y": 0, "lit": true})"},
                      FailureCase{"FractionWrittenX", R"({"x": 2.0, "y": 0, "lit": true})"},
                      FailureCase{"ExponentWrittenY", R"({"x": 2, "y": 1e0, "lit": true})"},
                      FailureCase{"BooleanX", R"({"x": true, "y": 0, "lit": true})"},
                      FailureCase{"BooleanY", R"({"x": 1, "y": false, "lit": true})"},
                      FailureCase{"TextX", R"({"x": "1", "y": 0, "lit": true})"},
                      FailureCase{"NullY", R"({"x": 1, "y": null, "lit": true})"},
                      FailureCase{"NoX", R"({"y": 0, "lit": true})"}, FailureCase{"NoY", R"({"x": 0, "lit": true})"},
                      FailureCase{"NoLit", R"({"x": 1, "y": 1})"},
                      FailureCase{"PatternWithoutLit", R"({"x": 1, "y": 1, "pattern": [true]})"},
                      FailureCase{"TextPattern", R"({"x": 1, "y": 1, "lit": true, "pattern": "10000001"})"},
                      FailureCase{"ObjectPattern", R"({"x": 1, "y": 1, "lit": true, "pattern": {"a": 1}})"},
                      FailureCase{"PatternBeyondAnLedValue",
                                  R"({"x": 1, "y": 1, "lit": true, "pattern": [)" + repeated("true", 64) + "]}"},
                      FailureCase{"CornerNotAnObject", "[1, 1, true]"}, FailureCase{"CornerNull", "null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LedIndex, FollowsTheCornerRule) {
    for (int x = 0; x <= 8; ++x) {
        for (int y = 0; y <= 8; ++y) {
            // Walks all 81 points and checks each against 80 - 9x - y.
            EXPECT_EQ(ledIndex(x, y), 80 - 9 * x - y);
        }
    }
}

// The request task over a scripted connection.
class RequestTask : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        // The fake connection runs on the fixture's loop, so settle drives both it and the task.
        auto ws = std::make_shared<FakeWsConnection>(loop.get_executor());
        websocket = ws;
        // Replies go straight to the fake connection's send; the lambda keeps its own reference to
        // the connection.
        auto state = std::make_shared<ConnectionCtx>(
            [ws](std::shared_ptr<const std::string> message) { return ws->send(std::move(message)); });
        connection = state;
        // The task runs from SetUp on, and its completion records whether it ended and with what
        // error.
        task = TaskHandle::spawn(loop.get_executor(), consumer_handler(ws, state), [this](std::exception_ptr error) {
            ended = true;
            endError = error;
        });
    }

    std::shared_ptr<FakeWsConnection> websocket;
    std::shared_ptr<ConnectionCtx> connection;
    TaskHandle task;
    bool ended = false;
    std::exception_ptr endError;
};

TEST_F(RequestTask, ReportsFailedRequestsAndGoesOnInOrder) {
    websocket->deliver("hello");
    websocket->deliver(R"({"type": "ping"})");
    websocket->deliver(R"({"type": 5})");
    websocket->deliver(R"({"type": "Ping"})");
    // A binary message whose trailing 0xFF is decoded with a replacement character, so the text no
    // longer parses as a request.
    websocket->deliver("{\"type\": \"identify\"}\xFF", true);
    websocket->deliver(R"({"type": "identify"})", true);
    websocket->closeNormally();
    settle(loop);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(endError);
    // Only the ping and the final binary identify are answered; every failed message is passed
    // over and the next is served.
    EXPECT_EQ(websocket->sent(), (std::vector{kPong, kIdentification}));
    const auto lines = console->lines();
    // Two lines per failed message (error, then echo), one for the unknown type: 2 + 2 + 1 + 2 =
    // 7.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("Error handling message: "));
    EXPECT_GT(lines[0].size(), std::string("Error handling message: ").size());
    EXPECT_EQ(lines[1], "hello");
    EXPECT_THAT(lines[2], ::testing::StartsWith("Error handling message: "));
    EXPECT_EQ(lines[3], R"({"type": 5})");
    EXPECT_EQ(lines[4], "Unknown message type - Ping");
    EXPECT_THAT(lines[5], ::testing::StartsWith("Error handling message: "));
    // The echo shows the binary message as decoded, with U+FFFD in place of the invalid byte.
    EXPECT_EQ(lines[6], "{\"type\": \"identify\"}\xEF\xBF\xBD");
}

// A line break in the message would print a line of the client's making.
TEST_F(RequestTask, PrintsAMultiLineMessageOnOneLine) {
    websocket->deliver("{\n  \"type\": 1\n}");
    websocket->closeNormally();
    settle(loop);
    // Both line breaks come out as <U+000A>, so the whole message stays one console line.
    EXPECT_THAT(console->lines(),
                ElementsAre(::testing::StartsWith("Error handling message: "), "{<U+000A>  \"type\": 1<U+000A>}"));
}

// The parser quotes what it read up to the fault, which can end inside a character.
TEST_F(RequestTask, ErrorLineStaysValidUtf8) {
    websocket->deliver("\xC3\xA9");
    websocket->closeNormally();
    settle(loop);
    const auto lines = console->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("Error handling message: "));
    // Even when the parser quotes a partial character from the message, the error line must remain
    // valid UTF-8.
    EXPECT_TRUE(isValidUtf8(lines[0])) << lines[0];
    // The echo itself repeats the message's two bytes unchanged.
    EXPECT_EQ(lines[1], "\xC3\xA9");
}

TEST_F(RequestTask, EndsWithTheErrorOfAFailedReceiveUnprinted) {
    websocket->deliver(R"({"type": "ping"})");
    // The ping is answered before the failure; the failure ends the task rather than being
    // reported as a request error.
    websocket->fail("connection lost");
    settle(loop);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(endError);
    // The receive error reaches the completion handler as the task's own error, without any line
    // printed.
    EXPECT_THROW(std::rethrow_exception(endError), std::runtime_error);
    EXPECT_THAT(console->lines(), IsEmpty());
    EXPECT_EQ(websocket->sent(), std::vector{kPong});
}

TEST_F(RequestTask, CancelledWhileWaitingForAMessageEnds) {
    settle(loop);
    // Cancels only once the task is waiting in a receive, so this tests cancellation at that
    // point.
    ASSERT_TRUE(websocket->receivePending);
    task.cancel();
    settle(loop);
    EXPECT_TRUE(ended);
    EXPECT_THAT(console->lines(), IsEmpty());
}

// A cancellation inside a request is that request's error; the task then still serves the
// messages that follow, so its cancellation state must not linger.
TEST_F(RequestTask, CancelledInsideARequestReportsItAndGoesOn) {
    // The first reply is held, so the request is still inside its first send when it is cancelled.
    websocket->holdSends = true;
    websocket->deliver(R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE", "host-QD-ttyFAKE"]})");
    settle(loop);
    ASSERT_EQ(websocket->sentMessages.size(), 1u);
    task.cancel();
    settle(loop);
    EXPECT_FALSE(ended);
    // The cancelled request gives an error line with an empty text, then the echo of its message.
    EXPECT_THAT(
        console->lines(),
        ElementsAre("Error handling message: ",
                    R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE", "host-QD-ttyFAKE"]})"));
    // RM was stored before its send, which the cancel interrupted; QD comes after and never is.
    EXPECT_EQ(connection->boardsSubscribedTo.count("host-RM-ttyFAKE"), 1u);
    EXPECT_EQ(connection->boardsSubscribedTo.count("host-QD-ttyFAKE"), 0u);
    // After the release, a plain ping must still be answered and the close must end the task
    // without error, so the cancel did not stay with the task.
    websocket->releaseSends();
    websocket->deliver(R"({"type": "ping"})");
    websocket->closeNormally();
    settle(loop);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(endError);
    EXPECT_EQ(websocket->sent().back(), kPong);
    EXPECT_EQ(console->lines().size(), 2u);
}

// A refused message costs its error line and nothing else; the connection serves on.
TEST_F(RequestTask, RefusesTooDeepTooWideAndTooLargeMessagesAndGoesOn) {
    websocket->deliver(R"({"a": )" + nestedArrays(70000) + R"(, "type": "ping", "b": 1})");
    websocket->deliver(R"({"type": "ping", )" + members(131000) + "}");
    websocket->deliver(mebibytePing("{}"));
    websocket->deliver(R"({"type": "ping"})");
    websocket->closeNormally();
    settle(loop);
    EXPECT_TRUE(ended);
    EXPECT_EQ(websocket->sent(), std::vector{kPong});
    const auto lines = console->lines();
    // An error line and an echo for each refused message, and nothing for the answered ping.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], std::string("Error handling message: ") + kTooDeep);
    EXPECT_EQ(lines[2], std::string("Error handling message: ") + kTooWide);
    EXPECT_EQ(lines[4], std::string("Error handling message: ") + kTooMany);
}

// What a terminal would act on comes out as <U+...>, the form the parser's own texts use:
// escape sequences (a window title, a clipboard write, cursor movements), line breaks, C1
// controls and the Unicode line and paragraph separators.
struct EchoCase {
    const char* name;
    std::string message;
    std::vector<std::string> lines;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class Echoes : public RequestTask, public ::testing::WithParamInterface<EchoCase> {};

// With one expected line the whole output must match. Otherwise the error line only needs the
// prefix, and the echo, the table's second line, must match exactly.
TEST_P(Echoes, ShowControlCharactersEscaped) {
    websocket->deliver(GetParam().message);
    websocket->closeNormally();
    settle(loop);
    std::vector<std::string> lines = console->lines();
    ASSERT_FALSE(lines.empty());
    if (GetParam().lines.size() == 1) {
        EXPECT_EQ(lines, GetParam().lines);
    } else {
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[0], ::testing::StartsWith("Error handling message: "));
        EXPECT_EQ(lines[1], GetParam().lines[1]);
    }
    for (const std::string& line : lines) {
        // No line may hold a C0 control or DEL, which a terminal would act on.
        for (const char c : line) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
        }
        // Checks that NEL and the line separator appear only in their escaped forms; the paragraph
        // separator is covered by the exact line compare.
        EXPECT_EQ(line.find("\xC2\x85"), std::string::npos);
        EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos);
    }
}

// An empty first expected line is a placeholder for the error line, whose text is not compared. In
// "UnknownType" the JSON escapes are decoded by the parser and then escaped again on the printed
// line.
INSTANTIATE_TEST_SUITE_P(
    Table, Echoes,
    ::testing::Values(
        EchoCase{"WindowTitle", "\x1B]0;owned\x07", {"", "<U+001B>]0;owned<U+0007>"}},
        EchoCase{"ClipboardWrite", "\x1B]52;c;ZWNobyBoaQ==\x07", {"", "<U+001B>]52;c;ZWNobyBoaQ==<U+0007>"}},
        EchoCase{"CursorUpAndEraseLine", "\x1B[1A\x1B[2Kx", {"", "<U+001B>[1A<U+001B>[2Kx"}},
        EchoCase{"ForgedLine", "x\nEnding due to error: x", {"", "x<U+000A>Ending due to error: x"}},
        EchoCase{"CarriageReturnTabAndDelete", "a\rb\tc\x7F", {"", "a<U+000D>b<U+0009>c<U+007F>"}},
        EchoCase{"C1AndSeparators",
                 "a\xC2\x85\xC2\x9B"
                 "1A\xE2\x80\xA8\xE2\x80\xA9z",
                 {"", "a<U+0085><U+009B>1A<U+2028><U+2029>z"}},
        EchoCase{"UnknownType",
                 R"({"type": "\u001b]0;owned\u0007\u001b[2K\n\u0085\u2028\u007f"})",
                 {"Unknown message type - <U+001B>]0;owned<U+0007><U+001B>[2K<U+000A><U+0085><U+2028><U+007F>"}},
        EchoCase{"ControlInsideAText", "{\"type\": \"\x1B[2K\"}", {"", "{\"type\": \"<U+001B>[2K\"}"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One line of bounded length for any message: the client's text is cut after 300 characters
// with a note of its full length, its error text too.
TEST_F(RequestTask, CutsLongEchoesAndNotesTheirLength) {
    // The length in the note is the client's full message or value size in bytes.
    const std::string cut = "... (1048576 bytes in all)";
    websocket->deliver(std::string(1048576, 'x'));
    // 10 bytes of head plus 1048566 letters: an unfinished text, so its echo keeps the head and
    // 290 letters.
    websocket->deliver(R"({"type": ")" + std::string(1048576 - 10, 'a'));
    // Valid JSON whose type is 1048564 letters, so the unknown-type line cuts the type itself and
    // notes that length.
    websocket->deliver(R"({"type": ")" + std::string(1048576 - 12, 'b') + "\"}");
    websocket->deliver(std::string(150, 'z') + std::string(75, '\x1B'));
    // 580 bytes but 300 characters, so it is not cut: the cut counts characters, not bytes.
    websocket->deliver(R"({"type": 1, "a": ")" + repeatedText("\xC3\xA9", 280) + "\"}");
    websocket->closeNormally();
    settle(loop);
    const auto lines = console->lines();
    // Messages one, two, four and five give an error line and an echo each; the third gives one
    // unknown-type line.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1], std::string(300, 'x') + cut);
    EXPECT_EQ(lines[3], R"({"type": ")" + std::string(290, 'a') + cut);
    EXPECT_EQ(lines[4], "Unknown message type - " + std::string(300, 'b') + "... (1048564 bytes in all)");
    std::string escapes;
    for (int i = 0; i < 75; ++i) {
        escapes += "<U+001B>";
    }
    EXPECT_EQ(lines[6], std::string(150, 'z') + escapes);
    EXPECT_EQ(lines[8], R"({"type": 1, "a": ")" + repeatedText("\xC3\xA9", 280) + "\"}");
    for (const std::size_t i : {0u, 2u}) {
        EXPECT_THAT(lines[i], ::testing::StartsWith("Error handling message: "));
        // Error lines quote the message too, and are held under 400 bytes as well.
        EXPECT_LT(lines[i].size(), 400u) << lines[i].substr(0, 400);
    }
}

// The bytes themselves are the UTF-8 tests' concern; here only that binary ones are decoded.
TEST(BinaryMessageText, DecodesWithReplacement) {
    // 0x80 cannot stand alone in UTF-8, so it becomes the three-byte U+FFFD; the valid two-byte
    // character is kept.
    EXPECT_EQ(printableMessage(WsMessage{"{\"a\": \"\xC3\xA9\x80\"}", true}), "{\"a\": \"\xC3\xA9\xEF\xBF\xBD\"}");
}

TEST(TextMessageText, IsPrintedUnchanged) {
    // Text messages are printed byte for byte without any decoding.
    EXPECT_EQ(printableMessage(WsMessage{"caf\xC3\xA9", false}), "caf\xC3\xA9");
}

}  // namespace
