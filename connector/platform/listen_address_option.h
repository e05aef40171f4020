#pragma once

#include <boost/asio/ip/tcp.hpp>

// Sets the address option of a listening socket before it binds, as each platform needs it: a
// restart can bind again at once, and no other program can take the port over.
void setListenAddressOption(boost::asio::ip::tcp::acceptor& acceptor);
