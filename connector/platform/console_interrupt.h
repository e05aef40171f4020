#pragma once

// Makes a console interrupt (Ctrl+C) end the program at once, whatever step it is in: one line
// on standard error, exit status 1, no clean-up beyond giving back the serial ports it holds. On
// Linux SIGTERM, SIGHUP and SIGQUIT give the ports back the same way and then end the program as
// the signal itself would. One implementation per platform.
void endOnConsoleInterrupt();
