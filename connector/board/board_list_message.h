#pragma once

#include <string>

// The "boardList" message text over the global board list: every connected, identified board
// with its serial number, position and model features. Marks each board it lists as listed.
std::string makeBoardListMessage();
