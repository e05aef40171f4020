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
    std::string text = error.what();
    // Boost appends the error's category, number and source location ("... [system:98 at
    // /usr/include/...]"): of no use to a user reading the console.
    if (dynamic_cast<const boost::system::system_error*>(&error) != nullptr && !text.empty() && text.back() == ']') {
        const auto open = text.rfind(" [");
        if (open != std::string::npos) {
            text.erase(open);
        }
    }
    return text;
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
