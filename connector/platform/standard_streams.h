#pragma once

// Opens the null device on each of standard input, output and error that the program was started
// without (a parent that closed them, `connector >&-`): the next open would take that number, and
// the first serial port would then get every console line. Call it before anything else opens a
// file. Throws std::system_error when the null device cannot be opened. One implementation per
// platform.
void openClosedStandardStreams();
