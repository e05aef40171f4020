#pragma once

// The ports this program has taken for exclusive use (TIOCEXCL), kept where a signal handler can
// reach them. A pseudo-terminal keeps the flag after this program's descriptor closes, for as long
// as its other side is open, so an end that runs no destructors (a console interrupt) must still
// give the flag back, or the next program to open the port is refused.
//
// Every function here is async-signal-safe. At most kMaxExclusivePorts ports are kept; a port
// beyond that is simply not given back by releaseExclusivePorts().

inline constexpr int kMaxExclusivePorts = 256;

// `fd` holds a port for which this program set the flag.
void noteExclusivePort(int fd) noexcept;
// `fd` no longer holds the flag (it was given back, or the descriptor is about to close).
void forgetExclusivePort(int fd) noexcept;
// Gives the flag back on every port still noted; for the last moments of the process.
void releaseExclusivePorts() noexcept;
