#pragma once

#include <boost/beast/websocket/option.hpp>

#include "service/ws_handshake.h"

// The permessage-deflate settings for one client's offer. The server keeps a 12-bit window and
// memory level 5 (a small compression state per connection, little loss on short messages), and
// asks a 12-bit window of the client where RFC 7692 lets it: only when the offer holds
// client_max_window_bits. A client's own, smaller limits are honoured.
boost::beast::websocket::permessage_deflate deflateSettingsFor(const WsUpgradeRequest& request);
