/*
 * Tests wsHandler, the coroutine that serves one WebSocket connection, by spawning it as a task on
 * a private io_context with a scripted fake connection and driving the loop with settle until
 * nothing more can run. Each test delivers messages to the fake, closes or fails it, or publishes
 * items on the hub. It then checks what was sent, whether the handler returned and with what
 * exception, what the console captured, and how many hub subscriptions remain. TearDown closes the
 * connection and checks that no task still holds it, so every test must leave the handler able to
 * end once its connection closes.
 */
#include "service/ws_handler.h"
#include "board/connector_state.h"
#include "common/task.h"
#include "fakes/expected_messages.h"
#include "fakes/fake_serial_port.h"
#include "fakes/fake_ws_connection.h"
#include "fakes/service_test_support.h"

#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// wsHandler on one scripted connection, run as the server runs it: as a task of its own.
class Handler : public ::testing::Test {
protected:
    // The use count of 1 means only the fixture's own pointer remains, so both the handler and any
    // task it started have released the connection.
    void TearDown() override {
        // Whatever a test leaves running ends with the connection.
        websocket->closeNormally();
        settle(loop);
        EXPECT_EQ(hub.size(), 0u);
        EXPECT_EQ(websocket.use_count(), 1) << "a task still holds the connection";
    }

    // The completion callback records that the handler ended and any exception it ended with;
    // tests read these as returned and handlerError.
    void start(std::string path) {
        handler = TaskHandle::spawn(loop.get_executor(), wsHandler(websocket, std::move(path)),
                                    [this](std::exception_ptr error) {
                                        returned = true;
                                        handlerError = error;
                                    });
    }

    asio::io_context loop;
    // Built on the loop's executor, so the fake's operations complete on the same loop that settle
    // drives.
    std::shared_ptr<FakeWsConnection> websocket = std::make_shared<FakeWsConnection>(loop.get_executor());
    ConsoleCapture console;
    TaskHandle handler;
    bool returned = false;
    std::exception_ptr handlerError;
};

// Runs the fixture once for each path in the table below.
class OtherPaths : public Handler, public ::testing::WithParamInterface<std::string> {};

// A ping is waiting before the handler starts, yet it is never received or answered. A path that
// is not served must return at once, with no subscription on the hub and nothing logged.
TEST_P(OtherPaths, ReturnAtOnceWithoutServing) {
    websocket->deliver(R"({"type": "ping"})");
    start(GetParam());
    settle(loop);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(handlerError);
    EXPECT_EQ(websocket->receiveCalls, 0);
    EXPECT_THAT(websocket->sent(), IsEmpty());
    EXPECT_EQ(hub.size(), 0u);
    EXPECT_THAT(console.lines(), IsEmpty());
}

// Each path differs from "/kvbrp" in one way: a trailing slash, letter case, a query, a fragment,
// a missing or doubled slash, percent-encoding, or a leading blank. The list also covers "/" and
// the empty path.
INSTANTIATE_TEST_SUITE_P(Table, OtherPaths,
                         ::testing::Values("/kvbrp/", "/KVBRP", "/kvbrp?x=1", "/kvbrp#top", "kvbrp", "//kvbrp", "/", "",
                                           "/%6Bvbrp", " /kvbrp"));

TEST_F(Handler, ServesRequestsAndForwardsHubItems) {
    // A connection subscribes only to boards that are there.
    auto board = std::make_shared<BoardHandler>("ttyFAKE", fakeOpener(std::make_shared<FakeSerialState>()));
    board->serialNumber = "A";
    bl.push_back(board);
    start("/kvbrp");
    settle(loop);
    // A hub size of 1 right after start shows that forwarding subscribes before any request
    // arrives.
    EXPECT_FALSE(returned);
    EXPECT_EQ(hub.size(), 1u);
    websocket->deliver(R"({"type": "subscribeToBoards", "serialNumbers": ["A"]})");
    websocket->deliver(R"({"type": "ping"})");
    settle(loop);
    hub.publish(std::make_shared<const HubItem>(HubItem{"board", "A", "update A"}));
    hub.publish(std::make_shared<const HubItem>(HubItem{"board", "B", "update B"}));
    settle(loop);
    // The sends come in order: the subscription reply carrying the board's current update, the
    // pong, then only the hub item for "A"; the item for "B" is dropped.
    EXPECT_EQ(websocket->sent(),
              (std::vector<std::string>{board->getBoardUpdate(), R"({"type": "pong"})", "update A"}));
    EXPECT_FALSE(returned);
    bl.clear();
}

// The client's close ends the request side, which then cancels forwarding. That cancellation is
// logged with an empty message, and the handler itself ends without an exception.
TEST_F(Handler, ClientCloseEndsTheRequestTaskAndCancelsForwarding) {
    start("/kvbrp");
    settle(loop);
    websocket->closeNormally();
    settle(loop);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(handlerError);
    EXPECT_EQ(hub.size(), 0u);
    EXPECT_THAT(console.lines(), ElementsAre("Error handling subscription: "));
}

// A failed connection, here a keep-alive timeout, ends the handler without an exception, and the
// failure text does not reach the log line.
TEST_F(Handler, FailedConnectionEndsTheHandlerQuietly) {
    start("/kvbrp");
    settle(loop);
    websocket->fail("keep-alive ping timed out");
    settle(loop);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(handlerError);
    EXPECT_THAT(console.lines(), ElementsAre("Error handling subscription: "));
}

// The request task's pending receive ends only when the server closes the connection, which it
// does once the handler has returned; the handler must not wait for it.
TEST_F(Handler, ReturnsWithoutWaitingForTheCancelledRequestTask) {
    // This makes the fake's receive stay pending until the connection is closed, whatever cancels
    // it.
    websocket->receiveIgnoresCancellation = true;
    start("/kvbrp");
    settle(loop);
    // From here on every send throws with this text.
    websocket->sendFailure = "connection closed";
    hub.publish(std::make_shared<const HubItem>(HubItem{"boardList", "", "list"}));
    EXPECT_EQ(websocket->sent().size(), 0u);
    // Not subscribed: the item is dropped and nothing ends.
    settle(loop);
    EXPECT_FALSE(returned);
    websocket->deliver(R"({"type": "subscribeToBoardList"})");
    settle(loop);
    // The reply's send failed: an error of that request only.
    EXPECT_FALSE(returned);
    // Now subscribed, so this item is forwarded, and its failing send ends forwarding and with it
    // the handler.
    hub.publish(std::make_shared<const HubItem>(HubItem{"boardList", "", "list"}));
    settle(loop);
    EXPECT_TRUE(returned);
    // The receive is still pending after the handler returned, which shows that the handler did
    // not wait for it.
    EXPECT_TRUE(websocket->receivePending);
    EXPECT_EQ(hub.size(), 0u);
    const auto lines = console.lines();
    // The request error is logged together with the message that caused it, followed by the
    // subscription error.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Error handling message: connection closed");
    EXPECT_EQ(lines[1], R"({"type": "subscribeToBoardList"})");
    EXPECT_EQ(lines[2], "Error handling subscription: connection closed");
    // The server's close is what ends the receive; the task then ends and lets go.
    websocket->closeNormally();
    settle(loop);
    EXPECT_FALSE(websocket->receivePending);
}

// Cancelling the handler from outside ends both sides. Each logs with an empty message, in no
// fixed order, hence the unordered match.
TEST_F(Handler, CancelledHandlerReportsAndEndsBothTasks) {
    start("/kvbrp");
    settle(loop);
    handler.cancel();
    settle(loop);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(handlerError);
    EXPECT_FALSE(websocket->receivePending);
    EXPECT_EQ(hub.size(), 0u);
    EXPECT_THAT(console.lines(),
                ::testing::UnorderedElementsAre("Error handling websocket: ", "Error handling subscription: "));
}

// Both the request and the close are queued before start. The request is still answered with the
// empty board list before the close ends the handler.
TEST_F(Handler, MessagesWaitingAtTheStartAreServedBeforeTheClose) {
    websocket->deliver(R"({"type": "subscribeToBoardList"})");
    websocket->closeNormally();
    start("/kvbrp");
    settle(loop);
    EXPECT_TRUE(returned);
    EXPECT_THAT(websocket->sent(), ElementsAre(kEmptyBoardList));
}

}  // namespace
