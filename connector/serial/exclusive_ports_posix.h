#pragma once

#include <termios.h>

// The ports this program has taken for exclusive use (TIOCEXCL), each with the line settings it
// had before this program changed them, kept where a signal handler can reach them. A
// pseudo-terminal keeps the flag after this program's descriptor closes, for as long as its other
// side is open, and any terminal keeps its settings; so an end that runs no destructors (a signal)
// must still give both back, or the next program to open the port is refused or finds it raw.
//
// releaseExclusivePorts() is async-signal-safe, and so is forgetExclusivePort(). The table grows
// in noteExclusivePort(), outside any handler, so there is no limit on the number of ports. The
// table is changed on the loop thread only, which is also the only one that runs the ending
// handler: a handler sees every slot either whole or not at all.

// `fd` holds, or is about to hold, a port for which this program sets the flag; `saved` are its
// settings from before. The first call adds releaseExclusivePorts() to the ending steps.
void noteExclusivePort(int fd, const termios& saved);
// `fd` no longer holds the flag (it was given back, or the descriptor is about to close).
void forgetExclusivePort(int fd) noexcept;
// Puts back the saved settings of every port still noted and gives its flag back; for the last
// moments of the process.
void releaseExclusivePorts() noexcept;
