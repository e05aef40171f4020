#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <optional>
#include <string>

// The check of a client's WebSocket opening handshake request, made before Beast sees it:
// Beast looks only at the first Connection and Upgrade fields and answers failures without the
// headers our clients get.

using WsUpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

struct HandshakeRefusal {
    // bad_request for a malformed handshake, upgrade_required for a request that asks for no
    // WebSocket upgrade at all (a browser opening the address directly).
    boost::beast::http::status status;
    // Lower-case phrase that completes "Failed to open a WebSocket connection: ".
    std::string reason;
};

// Nothing when `request` is an opening handshake we accept.
std::optional<HandshakeRefusal> checkOpeningHandshake(const WsUpgradeRequest& request);

// Rewrites the fields already checked into the one-field form Beast's own accept understands.
void normalizeOpeningHandshake(WsUpgradeRequest& request);

// True when the client's permessage-deflate offer (the first, the only one Beast reads) asks
// the server for a window below 9 bits. Beast would answer 9, which RFC 7692 forbids (the answer
// must not exceed the offer), so such an offer is declined instead.
bool limitsServerWindowBelow9(const WsUpgradeRequest& request);
