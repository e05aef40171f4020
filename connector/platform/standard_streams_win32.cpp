#include "platform/standard_streams.h"

// A missing standard handle stays missing: Windows keeps the standard handles apart from the
// handles that opening a port gives, and the console lines skip a handle that is not there.
void openClosedStandardStreams() {}
