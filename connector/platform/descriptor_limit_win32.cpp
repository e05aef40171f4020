#include "platform/descriptor_limit.h"

// Windows sets no per-process limit on sockets that a program could raise.
void raiseDescriptorLimit() {}
