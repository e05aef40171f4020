#pragma once

// Makes a console interrupt (Ctrl+C) end the program at once, whatever step it is in: one line
// on standard error, exit status 1, no clean-up. One implementation per platform.
void endOnConsoleInterrupt();
