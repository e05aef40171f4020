#include "platform/heap_return.h"

#include <malloc.h>

// glibc gives back only the top of the main heap by itself; malloc_trim also releases the free
// pages inside it and in the other arenas.
void returnFreeHeapMemory() { ::malloc_trim(0); }
