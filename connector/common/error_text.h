#pragma once

#include <exception>
#include <string>

// The text that console lines print after their fixed words. A cancellation carries the empty text.
std::string errorText(const std::exception& error);
std::string errorText(const std::exception_ptr& error);

// True for the error with which a cancelled wait ends.
bool isCancellation(const std::exception& error);
