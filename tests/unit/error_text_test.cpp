/*
 * Pins down errorText and isCancellation: an asio operation_aborted wrapped in a system_error
 * counts as a cancellation and renders as the empty string, whether given directly or through an
 * exception_ptr. Other system errors render as their prefix, a colon and the code's message. Any
 * other exception keeps its own text, and a null exception_ptr gives the empty string.
 */
#include "common/error_text.h"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

TEST(ErrorText, CancellationCarriesTheEmptyText) {
    const boost::system::system_error cancelled(boost::asio::error::operation_aborted);
    EXPECT_TRUE(isCancellation(cancelled));
    EXPECT_EQ(errorText(cancelled), "");
    EXPECT_EQ(errorText(std::make_exception_ptr(cancelled)), "");
}

TEST(ErrorText, SystemErrorsLoseBoostsLocationSuffix) {
    // The source location attached to the code must not show up in the rendered text.
    static constexpr boost::source_location where = BOOST_CURRENT_LOCATION;
    const boost::system::error_code code(boost::asio::error::make_error_code(boost::asio::error::address_in_use),
                                         &where);
    const boost::system::system_error error(code, "bind");
    EXPECT_FALSE(isCancellation(error));
    EXPECT_EQ(errorText(error), "bind: " + code.message());
}

TEST(ErrorText, OtherErrorsKeepTheirText) {
    EXPECT_EQ(errorText(std::runtime_error("port [x]")), "port [x]");
    EXPECT_EQ(errorText(std::exception_ptr{}), "");
}
