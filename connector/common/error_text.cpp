#include "common/error_text.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

bool isCancellation(const std::exception& error) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

std::string errorText(const std::exception& error) {
    if (isCancellation(error)) {
        return {};
    }
    return error.what();
}

std::string errorText(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return "unknown error";
    }
}
