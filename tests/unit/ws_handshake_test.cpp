/*
 * Tests the checks and replies around a WebSocket opening handshake. A table of cases each starts
 * from one valid upgrade request, changes one thing, and expects checkOpeningHandshake to return
 * either nothing or a refusal with a given status and reason. Separate tests cover how
 * normalizeOpeningHandshake reduces repeated or listed fields to one clean field each, how
 * limitsServerWindowBelow9 reads the permessage-deflate offer, the date format, and the plain-text
 * bodies and headers of the refusal and server-error replies.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "service/ws_handshake.h"
#include "service/ws_refusal.h"

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace http = boost::beast::http;

namespace {

// Passes every check, so a case that changes one field is judged by that field alone. Version 11
// is HTTP/1.1 in Beast's encoding of major times ten plus minor.
WsUpgradeRequest validRequest() {
    WsUpgradeRequest request{http::verb::get, "/kvbrp", 11};
    request.set(http::field::host, "127.0.0.1:1982");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    return request;
}

// The name serves as the printed parameter and as the generated test name. With status ok the case
// expects no refusal, and reason is unused.
struct HandshakeCase {
    std::string name;
    std::function<void(WsUpgradeRequest&)> change;
    http::status status;  // ok: accepted
    std::string reason;
};

// Found by googletest through argument lookup, so failure output shows the case name instead of
// the bytes of the std::function.
void PrintTo(const HandshakeCase& handshakeCase, std::ostream* out) { *out << handshakeCase.name; }

class OpeningHandshake : public testing::TestWithParam<HandshakeCase> {};

// The message streamed into EXPECT_FALSE is evaluated only when the expectation fails, that is
// only when a refusal exists to dereference.
TEST_P(OpeningHandshake, IsJudgedByEveryField) {
    auto request = validRequest();
    GetParam().change(request);
    const auto refusal = checkOpeningHandshake(request);
    if (GetParam().status == http::status::ok) {
        EXPECT_FALSE(refusal) << refusal->reason;
        return;
    }
    // ASSERT stops the test here, so the lines below never read an empty refusal.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, GetParam().status);
    EXPECT_EQ(refusal->reason, GetParam().reason);
}

// Erases every field of that name, then adds one header field per value. So {"a", "b"} gives two
// fields, while {"a, b"} gives one field holding a comma list; the cases use both forms.
void replace(WsUpgradeRequest& request, http::field name, const std::vector<std::string>& values) {
    request.erase(name);
    for (const auto& value : values) {
        request.insert(name, value);
    }
}

// Each case changes one thing. Where it passes a list to replace, it tests repeated fields or
// comma lists, and the last argument turns the case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpeningHandshake,
    testing::Values(
        HandshakeCase{"Valid", [](auto&) {}, http::status::ok, ""},
        HandshakeCase{"NoUpgrade", [](auto& r) { r.erase(http::field::upgrade); }, http::status::upgrade_required,
                      "missing \"Upgrade: websocket\" header"},
        HandshakeCase{"OtherUpgrade", [](auto& r) { replace(r, http::field::upgrade, {"h2c"}); },
                      http::status::upgrade_required, "missing \"Upgrade: websocket\" header"},
        // The upgrade question comes first: a plain browser request is answered 426 whatever else it lacks.
        HandshakeCase{"PlainPostWithoutUpgrade",
                      [](auto& r) {
                          // A POST with no key would otherwise be refused 400 for its method; the
                          // expected 426 shows that the Upgrade check runs first.
                          r.method(http::verb::post);
                          r.erase(http::field::upgrade);
                          r.erase(http::field::sec_websocket_key);
                      },
                      http::status::upgrade_required, "missing \"Upgrade: websocket\" header"},
        HandshakeCase{"UpgradeInSecondField",
                      [](auto& r) {
                          // The websocket token is found in the second of two fields despite its
                          // letter case and surrounding blanks.
                          replace(r, http::field::upgrade, {"h2c", " WebSocket "});
                      },
                      http::status::ok, ""},
        HandshakeCase{"UpgradeInList", [](auto& r) { replace(r, http::field::upgrade, {"h2c, websocket"}); },
                      http::status::ok, ""},
        HandshakeCase{"Post", [](auto& r) { r.method(http::verb::post); }, http::status::bad_request,
                      "unsupported HTTP method"},
        HandshakeCase{"Http10", [](auto& r) { r.version(10); }, http::status::bad_request, "unsupported HTTP version"},
        HandshakeCase{"NoConnectionUpgrade", [](auto& r) { replace(r, http::field::connection, {"keep-alive"}); },
                      http::status::bad_request, "missing \"Connection: Upgrade\" header"},
        HandshakeCase{"ConnectionUpgradeInSecondField",
                      [](auto& r) {
                          // The upgrade token is likewise matched in any Connection field and in
                          // any letter case; the next case finds it after a tab in a comma list.
                          replace(r, http::field::connection, {"keep-alive", "upgrade"});
                      },
                      http::status::ok, ""},
        HandshakeCase{"ConnectionUpgradeInList",
                      [](auto& r) { replace(r, http::field::connection, {"keep-alive,\tUpgrade"}); }, http::status::ok,
                      ""},
        HandshakeCase{"NoHost", [](auto& r) { r.erase(http::field::host); }, http::status::bad_request,
                      "missing Host header"},
        HandshakeCase{"NoKey", [](auto& r) { r.erase(http::field::sec_websocket_key); }, http::status::bad_request,
                      "missing Sec-WebSocket-Key header"},
        HandshakeCase{"TwoKeys", [](auto& r) { r.insert(http::field::sec_websocket_key, "AQIDBAUGBwgJCgsMDQ4PEA=="); },
                      http::status::bad_request, "more than one Sec-WebSocket-Key header"},
        HandshakeCase{"KeyOf15Bytes",
                      [](auto& r) { replace(r, http::field::sec_websocket_key, {"AQIDBAUGBwgJCgsMDQ4P"}); },
                      http::status::bad_request, "invalid Sec-WebSocket-Key header"},
        HandshakeCase{"KeyOf17Bytes",
                      [](auto& r) { replace(r, http::field::sec_websocket_key, {"AQIDBAUGBwgJCgsMDQ4PEBE="}); },
                      http::status::bad_request, "invalid Sec-WebSocket-Key header"},
        HandshakeCase{"KeyNotBase64",
                      [](auto& r) { replace(r, http::field::sec_websocket_key, {"AQIDBAUGBwgJCgsMDQ4.EA=="}); },
                      http::status::bad_request, "invalid Sec-WebSocket-Key header"},
        HandshakeCase{"KeyWithBlanksAround",
                      [](auto& r) { replace(r, http::field::sec_websocket_key, {" AQIDBAUGBwgJCgsMDQ4PEA== "}); },
                      http::status::ok, ""},
        HandshakeCase{"NoVersion", [](auto& r) { r.erase(http::field::sec_websocket_version); },
                      http::status::bad_request, "missing Sec-WebSocket-Version header"},
        HandshakeCase{"Version8", [](auto& r) { replace(r, http::field::sec_websocket_version, {"8"}); },
                      http::status::bad_request, "unsupported Sec-WebSocket-Version header"},
        HandshakeCase{"TwoVersions", [](auto& r) { r.insert(http::field::sec_websocket_version, "13"); },
                      http::status::bad_request, "more than one Sec-WebSocket-Version header"},
        HandshakeCase{"OneOrigin", [](auto& r) { r.insert(http::field::origin, "https://any.example"); },
                      http::status::ok, ""},
        HandshakeCase{"TwoOrigins",
                      [](auto& r) {
                          // The two values are identical and still refused, so the check counts
                          // fields, not distinct values. OneOrigin above accepts an arbitrary
                          // value, so the value itself is not judged.
                          replace(r, http::field::origin, {"https://a.example", "https://a.example"});
                      },
                      http::status::bad_request, "more than one Origin header"}),
    [](const auto& info) { return info.param.name; });

// Start from repeated Connection and Upgrade fields and a key padded with blanks. Normalizing
// leaves one Connection field set to "Upgrade", Upgrade set to "websocket" with "h2c" gone, the
// key trimmed, and the target unchanged.
TEST(NormalizeOpeningHandshake, LeavesOneFieldOfEachForBeast) {
    auto request = validRequest();
    replace(request, http::field::connection, {"keep-alive", "upgrade"});
    replace(request, http::field::upgrade, {"h2c", "websocket"});
    replace(request, http::field::sec_websocket_key, {" AQIDBAUGBwgJCgsMDQ4PEA== "});
    normalizeOpeningHandshake(request);
    EXPECT_EQ(request.count(http::field::connection), 1u);
    EXPECT_EQ(request[http::field::connection], "Upgrade");
    EXPECT_EQ(request[http::field::upgrade], "websocket");
    EXPECT_EQ(request[http::field::sec_websocket_key], "AQIDBAUGBwgJCgsMDQ4PEA==");
    EXPECT_EQ(request.target(), "/kvbrp");
}

// Only the first permessage-deflate offer counts. The "x-other" case is true because the first
// deflate offer asks for 8. The last case is false because its first deflate offer asks for 10,
// even though a later offer asks for 8. An offer without a value, or with 9 or 15, is not
// declined.
TEST(LimitsServerWindowBelow9, OnlyTheFirstDeflateOfferCounts) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false},
        {"permessage-deflate", false},
        {"permessage-deflate; client_max_window_bits", false},
        {"permessage-deflate; server_max_window_bits=8", true},
        {"permessage-deflate; client_max_window_bits; server_max_window_bits=8", true},
        {"x-other; server_max_window_bits=8, permessage-deflate; server_max_window_bits=8", true},
        {"permessage-deflate; server_max_window_bits=9", false},
        {"permessage-deflate; server_max_window_bits=15", false},
        {"permessage-deflate; server_max_window_bits=10, permessage-deflate; server_max_window_bits=8", false},
    };
    for (const auto& [offer, declined] : cases) {
        auto request = validRequest();
        // An empty offer means the request carries no extensions header at all, not an empty one.
        if (!offer.empty()) {
            request.set(http::field::sec_websocket_extensions, offer);
        }
        EXPECT_EQ(limitsServerWindowBelow9(request), declined) << offer;
    }
}

// The second case adds 999 ms yet still prints :00, so fractions of a second are dropped, not
// rounded.
TEST(HttpDate, IsTheImfFixdate) {
    using namespace std::chrono;
    EXPECT_EQ(httpDate(system_clock::time_point{seconds{784111777}}), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(httpDate(system_clock::time_point{seconds{951782400} + milliseconds{999}}),
              "Tue, 29 Feb 2000 00:00:00 GMT");
}

// Headers every reply here must carry: the date of the fixed time, some Server value, plain text,
// Connection close, and a Content-Length equal to the body size.
void expectPlainTextHeaders(const WsRefusalResponse& response) {
    EXPECT_EQ(response[http::field::date], "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_FALSE(response[http::field::server].empty());
    EXPECT_EQ(response[http::field::content_type], "text/plain");
    EXPECT_EQ(response[http::field::connection], "close");
    EXPECT_EQ(response[http::field::content_length], std::to_string(response.body().size()));
}

// A fixed time makes the Date header comparable.
TEST(RefusalResponse, CarriesTheBodiesAndHeaders) {
    const std::chrono::system_clock::time_point now{std::chrono::seconds{784111777}};

    const auto bad = refusalResponse({http::status::bad_request, "more than one Origin header"}, now);
    EXPECT_EQ(bad.result(), http::status::bad_request);
    EXPECT_EQ(bad.body(), "Failed to open a WebSocket connection: more than one Origin header.\n");
    // A 400 refusal carries no Upgrade header; only the 426 reply below does.
    EXPECT_EQ(bad.count(http::field::upgrade), 0u);
    expectPlainTextHeaders(bad);

    const auto upgrade = refusalResponse({http::status::upgrade_required, "no upgrade"}, now);
    EXPECT_EQ(upgrade.result(), http::status::upgrade_required);
    // The 426 body adds a hint for browser users after the reason.
    EXPECT_EQ(upgrade.body(),
              "Failed to open a WebSocket connection: no upgrade.\n\nYou cannot access a WebSocket server directly "
              "with a browser. You need a WebSocket client.\n");
    EXPECT_EQ(upgrade[http::field::upgrade], "websocket");
    expectPlainTextHeaders(upgrade);

    // The server-error reply takes no reason and points to the log instead.
    const auto error = serverErrorResponse(now);
    EXPECT_EQ(error.result(), http::status::internal_server_error);
    EXPECT_EQ(error.body(), "Failed to open a WebSocket connection.\nSee server log for more information.\n");
    expectPlainTextHeaders(error);
}

}  // namespace
