/*
 * Checks a WebSocket opening handshake request field by field, rewrites it into the form Beast
 * accepts, and inspects its permessage-deflate offer. checkOpeningHandshake must pass before
 * normalizeOpeningHandshake is called, because the rewrite relies on Host, key and version each
 * being present exactly once and well formed. The comma-list helper reads every instance of a
 * repeated field, not just the first.
 */
#include "service/ws_handshake.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <string_view>

namespace http = boost::beast::http;

namespace {

// Strips spaces and tabs at both ends, so " 13\t" gives "13". Empty or all-blank text gives an
// empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// True when any field `name` holds `token` in its comma-separated list (case-insensitive).
bool hasToken(const WsUpgradeRequest& request, http::field name, std::string_view token) {
    // Each field instance is split on commas, and each element is trimmed before comparing. For
    // example, "keep-alive, Upgrade" matches "upgrade" on its second element. A blank element such
    // as the middle of "a, ,b" trims to empty and never matches.
    const auto [first, last] = request.equal_range(name);
    for (auto it = first; it != last; ++it) {
        std::string_view rest = it->value();
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            if (boost::beast::iequals(trimmed(rest.substr(0, comma)), token)) {
                return true;
            }
            // After the last element the view becomes empty and the loop ends. A trailing comma
            // also leaves an empty rest.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return false;
}

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The key is 16 bytes in base64: 22 characters of the alphabet and "==".
bool isWellFormedKey(std::string_view key) {
    return key.size() == 24 && std::all_of(key.begin(), key.begin() + 22, isBase64Character) && key.ends_with("==");
}

HandshakeRefusal badRequest(std::string reason) { return {http::status::bad_request, std::move(reason)}; }

// A field that must appear exactly once: the refusal for a missing or repeated one.
std::optional<HandshakeRefusal> checkSingle(const WsUpgradeRequest& request, http::field name) {
    const auto count = request.count(name);
    const std::string fieldName{http::to_string(name)};
    if (count == 0) {
        return badRequest("missing " + fieldName + " header");
    }
    if (count > 1) {
        return badRequest("more than one " + fieldName + " header");
    }
    return std::nullopt;
}

}  // namespace

std::optional<HandshakeRefusal> checkOpeningHandshake(const WsUpgradeRequest& request) {
    // Upgrade is checked first, so a browser opening the address directly gets 426 rather than a
    // 400 for one of its other missing fields.
    if (!hasToken(request, http::field::upgrade, "websocket")) {
        return HandshakeRefusal{http::status::upgrade_required, "missing \"Upgrade: websocket\" header"};
    }
    if (request.method() != http::verb::get) {
        return badRequest("unsupported HTTP method");
    }
    if (request.version() < 11) {
        return badRequest("unsupported HTTP version");
    }
    if (!hasToken(request, http::field::connection, "upgrade")) {
        return badRequest("missing \"Connection: Upgrade\" header");
    }
    // Host, key and version are each required exactly once. Origin, checked below, is optional but
    // may not repeat.
    for (const auto name : {http::field::host, http::field::sec_websocket_key, http::field::sec_websocket_version}) {
        if (auto refusal = checkSingle(request, name)) {
            return refusal;
        }
    }
    // The values are compared after trimming, because a field value may carry surrounding
    // whitespace.
    if (!isWellFormedKey(trimmed(request[http::field::sec_websocket_key]))) {
        return badRequest("invalid Sec-WebSocket-Key header");
    }
    if (trimmed(request[http::field::sec_websocket_version]) != "13") {
        return badRequest("unsupported Sec-WebSocket-Version header");
    }
    if (request.count(http::field::origin) > 1) {
        return badRequest("more than one Origin header");
    }
    return std::nullopt;
}

// Sets Connection and Upgrade to single canonical values, since Beast reads only the first of
// each. The key is stored trimmed, and the version is set to 13, the only one accepted.
void normalizeOpeningHandshake(WsUpgradeRequest& request) {
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_key, std::string{trimmed(request[http::field::sec_websocket_key])});
    request.set(http::field::sec_websocket_version, "13");
}

bool limitsServerWindowBelow9(const WsUpgradeRequest& request) {
    const http::ext_list extensions{request[http::field::sec_websocket_extensions]};
    for (const auto& extension : extensions) {
        if (!boost::beast::iequals(extension.first, "permessage-deflate")) {
            continue;
        }
        for (const auto& parameter : extension.second) {
            if (!boost::beast::iequals(parameter.first, "server_max_window_bits")) {
                continue;
            }
            const std::string_view value = parameter.second;
            // Accepts only one or two digits, so stoi never sees a number it cannot hold. For
            // example, "8" gives true and "15" gives false. A parameter with no value gives false.
            if (value.empty() || value.size() > 2 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return false;  // Beast declines a malformed value itself.
            }
            return std::stoi(std::string{value}) < 9;
        }
        // Only the first permessage-deflate offer is examined; later offers are never reached.
        return false;
    }
    return false;
}
