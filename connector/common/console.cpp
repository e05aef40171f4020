#include "common/console.h"

#include <iostream>

void say(std::string_view line) { std::cout << line << '\n' << std::flush; }
