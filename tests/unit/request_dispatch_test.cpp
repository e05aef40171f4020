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
#include "common/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Three identified boards in `bl`, a connection state whose sends are recorded, the console
// captured. The second board is the one most requests address.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* model : {"zr44", "RM", "QD"}) {
            auto board = std::make_shared<BoardHandler>(std::string("ttyFAKE") + model,
                                                        fakeOpener(std::make_shared<FakeSerialState>()));
            board->Hardware = model;
            board->serialNumber = std::string("host-") + model + "-ttyFAKE";
            bl.push_back(board);
        }
        // A distinct position for the addressed board, so its update cannot pass for another's.
        bl[1]->RxBoard[0] = 4;
        console.emplace();
    }
    void TearDown() override {
        console.reset();
        bl.clear();
    }

    BoardHandler& board(std::size_t i) { return *bl.at(i); }

    // Runs one request through the dispatcher; gives the error's text when it fails.
    std::optional<std::string> dispatch(const std::string& request) {
        std::optional<std::string> failure;
        TaskHandle::spawn(loop.get_executor(), consumer(request, ctx), [&](std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
        });
        settle(loop);
        return failure;
    }

    asio::io_context loop;
    std::vector<std::string> sent;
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
    std::function<std::vector<std::string>(Dispatch&)> replies;
    std::vector<std::string> lines;
};

class Replies : public Dispatch, public ::testing::WithParamInterface<ReplyCase> {
public:
    std::string update(std::size_t i) { return board(i).getBoardUpdate(); }
};

TEST_P(Replies, SendsExactlyTheExpectedMessagesAndLines) {
    const ReplyCase& c = GetParam();
    const std::vector<std::string> expected = c.replies(*this);
    EXPECT_EQ(dispatch(c.request), std::nullopt);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(console->lines(), c.lines);
}

using R = Replies;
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
    EXPECT_EQ(dispatch(R"({"type": "listBoards"})"), std::nullopt);
    EXPECT_TRUE(board(0).listed);
    EXPECT_TRUE(board(2).listed);
}

TEST_F(Dispatch, EmptyBoardListGivesTheFourLineMessage) {
    bl.clear();
    EXPECT_EQ(dispatch(R"({"type": "boardList"})"), std::nullopt);
    EXPECT_THAT(sent, ElementsAre(kEmptyBoardList));
}

TEST_F(Dispatch, BoardListSubscriptionRepliesOnlyWhenItChangesTheFlag) {
    const std::string list = makeBoardListMessage();
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoardList"})"), std::nullopt);
    EXPECT_TRUE(ctx.boardListSubscribedTo);
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoardList"})"), std::nullopt);
    EXPECT_EQ(sent, std::vector{list});
    EXPECT_EQ(dispatch(R"({"type": "unsubscribeFromBoardList"})"), std::nullopt);
    EXPECT_FALSE(ctx.boardListSubscribedTo);
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoardList"})"), std::nullopt);
    EXPECT_EQ(sent, (std::vector{list, list}));
    EXPECT_THAT(console->lines(), IsEmpty());
}

TEST_F(Dispatch, SubscriptionsMarkEverySerialNumberAndKeepEntries) {
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE", "ghost"]})"),
              std::nullopt);
    EXPECT_EQ(dispatch(R"({"type": "unsubscribeFromBoards", "serialNumbers": ["ghost", "never"]})"), std::nullopt);
    const std::map<std::string, bool> expected{{"host-RM-ttyFAKE", true}, {"ghost", false}, {"never", false}};
    EXPECT_EQ(ctx.boardsSubscribedTo, expected);
    EXPECT_EQ(dispatch(R"({"type": "subscribeToBoards", "serialNumbers": []})"), std::nullopt);
    EXPECT_EQ(ctx.boardsSubscribedTo, expected);
}

// A reply that fails to go out leaves what the request did before it in place.
TEST_F(Dispatch, FailedSendKeepsTheSubscriptionsMarkedSoFar) {
    int sends = 0;
    ConnectionCtx failing{[&](std::shared_ptr<const std::string>) -> asio::awaitable<void> {
        ++sends;
        throw std::runtime_error("connection closed");
        co_return;
    }};
    std::optional<std::string> failure;
    const auto run = [&](const std::string& request) {
        failure.reset();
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
    EXPECT_TRUE(failing.boardListSubscribedTo);
    run(R"({"type": "subscribeToBoards", "serialNumbers": ["ghost", "host-RM-ttyFAKE", "host-QD-ttyFAKE"]})");
    EXPECT_EQ(failure, "connection closed");
    EXPECT_EQ(failing.boardsSubscribedTo, (std::map<std::string, bool>{{"ghost", true}, {"host-RM-ttyFAKE", true}}));
    EXPECT_EQ(sends, 2);
}

// Requests that fail as a whole: nothing sent, no state changed, no "Unknown message type" line.
struct FailureCase {
    const char* name;
    std::string request;
};

class Failures : public Dispatch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, RaiseAndChangeNothing) {
    const auto before = bl[1]->Leds;
    EXPECT_NE(dispatch(GetParam().request), std::nullopt);
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_THAT(ctx.boardsSubscribedTo, IsEmpty());
    EXPECT_FALSE(ctx.boardListSubscribedTo);
    EXPECT_EQ(bl[1]->Leds, before);
    EXPECT_FALSE(bl[1]->LedsChanged);
    EXPECT_THAT(console->lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailureCase{"NotJson", "hello"}, FailureCase{"Empty", ""}, FailureCase{"TrailingText", R"({"type": "ping"} x)"},
        FailureCase{"ByteOrderMark", "\xEF\xBB\xBF{\"type\": \"ping\"}"},
        FailureCase{"InvalidUtf8InText", "{\"type\": \"p\xFFng\"}"}, FailureCase{"Array", R"([{"type": "ping"}])"},
        FailureCase{"Text", R"("ping")"}, FailureCase{"NoType", R"({"kind": "ping"})"},
        FailureCase{"NumberType", R"({"type": 5})"}, FailureCase{"NullType", R"({"type": null})"},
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
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_NE(dispatch(nested), std::nullopt);
    EXPECT_NE(dispatch(R"({"type": "subscribeToBoards", "serialNumbers": [)" + nested + "]}"), std::nullopt);
    EXPECT_NE(dispatch(R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE", "corners": [)" + nested + "]}"),
              std::nullopt);
    EXPECT_FALSE(bl[1]->LedsChanged);
}

TEST_F(Dispatch, LightCornersWithEmptyBoardListIgnoresEveryMember) {
    bl.clear();
    EXPECT_EQ(dispatch(R"({"type": "lightCorners"})"), std::nullopt);
    EXPECT_THAT(console->lines(), IsEmpty());
}

TEST_F(Dispatch, EmptyCornersStillMarkTheLedsChanged) {
    const auto before = bl[1]->Leds;
    EXPECT_EQ(dispatch(R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE", "corners": []})"), std::nullopt);
    EXPECT_TRUE(bl[1]->LedsChanged);
    EXPECT_EQ(bl[1]->Leds, before);
    EXPECT_FALSE(bl[0]->LedsChanged);
    EXPECT_FALSE(bl[2]->LedsChanged);
}

TEST_F(Dispatch, LightCornersWritesEveryBoardBearingTheSerialNumber) {
    bl[2]->serialNumber = bl[1]->serialNumber;
    EXPECT_EQ(dispatch(R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE",
                           "corners": [{"x": 4, "y": 4, "lit": true}]})"),
              std::nullopt);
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
    bl[1]->Leds.fill(7);
    EXPECT_EQ(dispatch(R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE", "corners": [)" + c.corner + "]}"),
              std::nullopt);
    std::array<std::int64_t, 81> expected;
    expected.fill(7);
    expected[c.entry] = c.value;
    EXPECT_EQ(bl[1]->Leds, expected);
    EXPECT_TRUE(bl[1]->LedsChanged);
    EXPECT_THAT(sent, IsEmpty());
}

const std::string kNineTrue = "[true, true, true, true, true, true, true, true, true]";

std::string repeated(const std::string& element, int times) {
    std::string list;
    for (int i = 0; i < times; ++i) {
        list += (i ? ", " : "") + element;
    }
    return list;
}

INSTANTIATE_TEST_SUITE_P(LedIndex, Corners,
                         ::testing::Values(CornerCase{"Corner0_0", R"({"x": 0, "y": 0, "lit": true})", 80, 255},
                                           CornerCase{"Corner8_8", R"({"x": 8, "y": 8, "lit": false})", 0, 0},
                                           CornerCase{"Corner8_0", R"({"x": 8, "y": 0, "lit": true})", 8, 255},
                                           CornerCase{"Corner7_8", R"({"x": 7, "y": 8, "lit": true})", 9, 255},
                                           CornerCase{"Corner4_4", R"({"x": 4, "y": 4, "lit": true})", 40, 255},
                                           CornerCase{"Corner0_8", R"({"x": 0, "y": 8, "lit": true})", 72, 255},
                                           CornerCase{"NegativeZero", R"({"x": -0, "y": 0, "lit": true})", 80, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    std::array<std::int64_t, 81> expected;
    expected.fill(7);
    bl[1]->Leds = expected;
    const std::string request = R"({"type": "lightCorners", "serialNumber": "host-RM-ttyFAKE", "corners": [)"
                                R"({"x": 0, "y": 0, "lit": true}, )" +
                                GetParam().request + R"(, {"x": 8, "y": 8, "lit": true}]})";
    EXPECT_NE(dispatch(request), std::nullopt);
    expected[80] = 255;
    EXPECT_EQ(bl[1]->Leds, expected);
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
            EXPECT_EQ(ledIndex(x, y), 80 - 9 * x - y);
        }
    }
}

// The request task over a scripted connection.
class RequestTask : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        auto ws = std::make_shared<FakeWsConnection>(loop.get_executor());
        websocket = ws;
        auto state = std::make_shared<ConnectionCtx>(
            [ws](std::shared_ptr<const std::string> message) { return ws->send(std::move(message)); });
        connection = state;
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
    websocket->deliver("{\"type\": \"identify\"}\xFF", true);
    websocket->deliver(R"({"type": "identify"})", true);
    websocket->closeNormally();
    settle(loop);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(endError);
    EXPECT_EQ(websocket->sent(), (std::vector{kPong, kIdentification}));
    const auto lines = console->lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("Error handling message: "));
    EXPECT_GT(lines[0].size(), std::string("Error handling message: ").size());
    EXPECT_EQ(lines[1], "hello");
    EXPECT_THAT(lines[2], ::testing::StartsWith("Error handling message: "));
    EXPECT_EQ(lines[3], R"({"type": 5})");
    EXPECT_EQ(lines[4], "Unknown message type - Ping");
    EXPECT_THAT(lines[5], ::testing::StartsWith("Error handling message: "));
    EXPECT_EQ(lines[6], "{\"type\": \"identify\"}\xEF\xBF\xBD");
}

TEST_F(RequestTask, PrintsAMultiLineMessageUnchanged) {
    websocket->deliver("{\n  \"type\": 1\n}");
    websocket->closeNormally();
    settle(loop);
    EXPECT_THAT(console->lines(),
                ElementsAre(::testing::StartsWith("Error handling message: "), "{", "  \"type\": 1", "}"));
}

// The parser quotes what it read up to the fault, which can end inside a character.
TEST_F(RequestTask, ErrorLineStaysValidUtf8) {
    websocket->deliver("\xC3\xA9");
    websocket->closeNormally();
    settle(loop);
    const auto lines = console->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("Error handling message: "));
    EXPECT_TRUE(isValidUtf8(lines[0])) << lines[0];
    EXPECT_EQ(lines[1], "\xC3\xA9");
}

TEST_F(RequestTask, EndsWithTheErrorOfAFailedReceiveUnprinted) {
    websocket->deliver(R"({"type": "ping"})");
    websocket->fail("connection lost");
    settle(loop);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(endError);
    EXPECT_THROW(std::rethrow_exception(endError), std::runtime_error);
    EXPECT_THAT(console->lines(), IsEmpty());
    EXPECT_EQ(websocket->sent(), std::vector{kPong});
}

TEST_F(RequestTask, CancelledWhileWaitingForAMessageEnds) {
    settle(loop);
    ASSERT_TRUE(websocket->receivePending);
    task.cancel();
    settle(loop);
    EXPECT_TRUE(ended);
    EXPECT_THAT(console->lines(), IsEmpty());
}

// A cancellation inside a request is that request's error; the task then still serves the
// messages that follow, so its cancellation state must not linger.
TEST_F(RequestTask, CancelledInsideARequestReportsItAndGoesOn) {
    websocket->holdSends = true;
    websocket->deliver(R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE", "host-QD-ttyFAKE"]})");
    settle(loop);
    ASSERT_EQ(websocket->sentMessages.size(), 1u);
    task.cancel();
    settle(loop);
    EXPECT_FALSE(ended);
    EXPECT_THAT(
        console->lines(),
        ElementsAre("Error handling message: ",
                    R"({"type": "subscribeToBoards", "serialNumbers": ["host-RM-ttyFAKE", "host-QD-ttyFAKE"]})"));
    EXPECT_EQ(connection->boardsSubscribedTo.at("host-RM-ttyFAKE"), true);
    EXPECT_EQ(connection->boardsSubscribedTo.count("host-QD-ttyFAKE"), 0u);
    websocket->releaseSends();
    websocket->deliver(R"({"type": "ping"})");
    websocket->closeNormally();
    settle(loop);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(endError);
    EXPECT_EQ(websocket->sent().back(), kPong);
    EXPECT_EQ(console->lines().size(), 2u);
}

// The bytes themselves are the UTF-8 tests' concern; here only that binary ones are decoded.
TEST(BinaryMessageText, DecodesWithReplacement) {
    EXPECT_EQ(printableMessage(WsMessage{"{\"a\": \"\xC3\xA9\x80\"}", true}), "{\"a\": \"\xC3\xA9\xEF\xBF\xBD\"}");
}

TEST(TextMessageText, IsPrintedUnchanged) {
    EXPECT_EQ(printableMessage(WsMessage{"caf\xC3\xA9", false}), "caf\xC3\xA9");
}

}  // namespace
