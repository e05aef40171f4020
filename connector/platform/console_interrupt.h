#pragma once

#include <functional>
#include <thread>

// Makes a console interrupt (Ctrl+C) end the program at once, whatever step it is in: the ending
// steps first (see ending_steps.h), then one line on standard error when it has room for it at
// once (a console that takes nothing never holds the end), exit status 1, no other clean-up. On
// Linux SIGTERM, SIGHUP and SIGQUIT run the ending steps the same way and then end the program as
// the signal itself would. Call it on the loop thread. One implementation per platform.
void endOnConsoleInterrupt();

// Starts `body` on a thread that never handles an ending signal, so that the handler runs only
// on the loop thread, never beside the code that changes what the ending steps read. Every
// thread of the program but the loop thread starts this way.
std::thread startThreadWithoutEndingSignals(std::function<void()> body);
