#include "platform/listen_address_option.h"

#include <winsock2.h>

namespace {

// On Windows SO_REUSEADDR would let another program bind the same port and take connections
// over; SO_EXCLUSIVEADDRUSE forbids that. Asio names no such option, so this is its shape of one.
class ExclusiveAddressUse {
public:
    template <typename Protocol>
    int level(const Protocol&) const {
        return SOL_SOCKET;
    }
    template <typename Protocol>
    int name(const Protocol&) const {
        return SO_EXCLUSIVEADDRUSE;
    }
    template <typename Protocol>
    const int* data(const Protocol&) const {
        return &value_;
    }
    template <typename Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof(value_);
    }

private:
    int value_ = 1;
};

}  // namespace

void setListenAddressOption(boost::asio::ip::tcp::acceptor& acceptor) { acceptor.set_option(ExclusiveAddressUse{}); }
