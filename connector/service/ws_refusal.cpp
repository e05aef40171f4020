/*
 * Builds the HTTP responses sent when an opening handshake is refused. Both public builders go
 * through plainTextResponse, which sets the fixed headers and lets prepare_payload set
 * Content-Length from the body. The caller supplies the current time, which httpDate formats for
 * the Date field.
 */
#include "service/ws_refusal.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/version.hpp>

#include <array>
#include <cstdio>

namespace http = boost::beast::http;

namespace {

constexpr auto firstLine = "Failed to open a WebSocket connection";

WsRefusalResponse plainTextResponse(http::status status, std::string body, std::chrono::system_clock::time_point now) {
    // HTTP/1.1 (version 11), whatever version the request used.
    WsRefusalResponse response{status, 11};
    response.set(http::field::date, httpDate(now));
    response.set(http::field::server, BOOST_BEAST_VERSION_STRING);
    response.set(http::field::content_type, "text/plain");
    response.set(http::field::connection, "close");
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

}  // namespace

WsRefusalResponse refusalResponse(const HandshakeRefusal& refusal, std::chrono::system_clock::time_point now) {
    // For example, the reason "invalid HTTP request" gives "Failed to open a WebSocket connection:
    // invalid HTTP request." followed by a newline.
    std::string body = std::string{firstLine} + ": " + refusal.reason + ".\n";
    // Only the 426 answer gets the browser sentence and an Upgrade header naming the protocol to
    // switch to.
    if (refusal.status != http::status::upgrade_required) {
        return plainTextResponse(refusal.status, std::move(body), now);
    }
    body += "\nYou cannot access a WebSocket server directly with a browser. You need a WebSocket client.\n";
    auto response = plainTextResponse(refusal.status, std::move(body), now);
    response.set(http::field::upgrade, "websocket");
    return response;
}

WsRefusalResponse serverErrorResponse(std::chrono::system_clock::time_point now) {
    return plainTextResponse(http::status::internal_server_error,
                             std::string{firstLine} + ".\nSee server log for more information.\n", now);
}

std::string httpDate(std::chrono::system_clock::time_point time) {
    // Fixed English names: strftime would follow the process locale.
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Flooring to whole days gives the UTC calendar date, since system_clock counts from the Unix
    // epoch; the remainder below one day gives the time of day. c_encoding numbers Sunday as 0,
    // matching the order of days.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(time - day)};
    // Room for the 29 characters of a date with a four-digit year plus the terminator; snprintf
    // cuts anything longer.
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  days.at(std::chrono::weekday{day}.c_encoding()), static_cast<unsigned>(date.day()),
                  months.at(static_cast<unsigned>(date.month()) - 1), static_cast<int>(date.year()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text.data();
}
