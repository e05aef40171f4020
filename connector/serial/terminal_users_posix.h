#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

// Who else uses a terminal as a terminal: a process whose controlling terminal it is (a getty on a
// serial console, a shell, this program itself), or the kernel, which writes its messages to the
// consoles it lists. Such a line belongs to them; a board link must neither write to it nor change
// its settings.

// The number of a process whose controlling terminal is the device `device` (an st_rdev), found in
// the "stat" files of the process folders of `proc`; 0 when there is none. Processes that end
// during the scan are passed over.
long controllingProcess(dev_t device, const std::filesystem::path& proc = "/proc");

// Whether the kernel uses `port` (a path below /dev, perhaps a link) as a console: `active` lists
// the consoles by name (such as "ttyS0 tty0"), and `classes` holds each terminal's "dev" file
// with its device number.
bool isKernelConsole(const std::filesystem::path& port, dev_t device,
                     const std::filesystem::path& active = "/sys/class/tty/console/active",
                     const std::filesystem::path& classes = "/sys/class/tty");
