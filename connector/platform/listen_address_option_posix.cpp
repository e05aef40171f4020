#include "platform/listen_address_option.h"

// Lets a restarted connector bind while old connections linger in TIME_WAIT; Linux still refuses
// a second listener on the port.
void setListenAddressOption(boost::asio::ip::tcp::acceptor& acceptor) {
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
}
