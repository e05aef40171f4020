#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include <sys/types.h>

// Who else uses a terminal as a terminal: a process whose controlling terminal it is (a getty on a
// serial console, a shell, this program itself), or the kernel, which writes its messages to the
// consoles it lists. Such a line belongs to them; a board link must neither write to it nor change
// its settings.

// The controlling terminals of all processes at one moment, each by its device number with one
// process whose terminal it is. Reading every process's "stat" file is the costly part, so one
// scan serves every port opened at the same time.
class ControllingTerminals {
public:
    // Reads the "stat" files of the process folders of `proc`; processes that end during the scan
    // are passed over, and a folder that cannot be read shows no terminals.
    static ControllingTerminals scan(const std::filesystem::path& proc = "/proc");

    // The number of a process whose controlling terminal is `device` (an st_rdev); 0 when none.
    long holderOf(dev_t device) const;

private:
    std::unordered_map<dev_t, long> holders_;
};

// Whether the kernel uses `port` (a path below /dev, perhaps a link) as a console: `active` lists
// the consoles by name (such as "ttyS0 tty0"), and `classes` holds each terminal's "dev" file
// with its device number.
bool isKernelConsole(const std::filesystem::path& port, dev_t device,
                     const std::filesystem::path& active = "/sys/class/tty/console/active",
                     const std::filesystem::path& classes = "/sys/class/tty");
