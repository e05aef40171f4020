#include "service/ws_deflate.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace http = boost::beast::http;

namespace {

constexpr int kWindowBits = 12;
constexpr int kMemoryLevel = 5;
// What a client that does not offer client_max_window_bits keeps: the answer must not limit it.
constexpr int kFullWindowBits = 15;

// Whether the first permessage-deflate offer (the only one Beast reads) holds client_max_window_bits.
bool offersClientWindowBits(const WsUpgradeRequest& request) {
    const http::ext_list extensions{request[http::field::sec_websocket_extensions]};
    for (const auto& extension : extensions) {
        if (!boost::beast::iequals(extension.first, "permessage-deflate")) {
            continue;
        }
        for (const auto& parameter : extension.second) {
            if (boost::beast::iequals(parameter.first, "client_max_window_bits")) {
                return true;
            }
        }
        return false;
    }
    return false;
}

}  // namespace

boost::beast::websocket::permessage_deflate deflateSettingsFor(const WsUpgradeRequest& request) {
    boost::beast::websocket::permessage_deflate deflate;
    deflate.server_enable = !limitsServerWindowBelow9(request);
    deflate.server_max_window_bits = kWindowBits;
    deflate.memLevel = kMemoryLevel;
    // Beast declines an offer without client_max_window_bits when this is below 15.
    deflate.client_max_window_bits = offersClientWindowBits(request) ? kWindowBits : kFullWindowBits;
    return deflate;
}
