#pragma once

#include <filesystem>
#include <string>

// The UUCP lock-file convention of Linux serial programs: a program that uses /dev/ttyUSB0 keeps
// "LCK..ttyUSB0" in a lock folder (/run/lock, /var/lock), holding its process number as ASCII
// ("%10d\n") or, in the old style, as a binary int. A port whose lock names a live process is
// held; the lock of a process that has ended is stale and holds nothing.

// The process number in the lock for `deviceName` (the name below /dev, such as "ttyUSB0") in
// `folder`, while that process lives; 0 when there is no such lock, it names no process or its
// process has ended.
long liveUucpLockHolder(const std::filesystem::path& folder, const std::string& deviceName);
