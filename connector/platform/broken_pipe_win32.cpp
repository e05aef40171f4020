#include "platform/broken_pipe.h"

// Windows sends no signal for a closed pipe: WriteFile fails with ERROR_NO_DATA.
void ignoreBrokenPipe() {}
