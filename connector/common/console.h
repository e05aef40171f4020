#pragma once

#include <string_view>

class ConsoleWriter;

// Writes one line to standard output and flushes it at once: users and tests read the console live.
// While a writer is routed (see BackgroundConsole), the line goes through the writer's thread
// instead and say() never waits for the console.
void say(std::string_view line);

// The same for standard error, in order with the lines said before it.
void sayOnStandardError(std::string_view line);

// Hands every later line to `writer`, or, with nullptr, writes them at once again.
void routeConsoleLines(ConsoleWriter* writer);
