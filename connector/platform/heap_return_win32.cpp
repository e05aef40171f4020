#include "platform/heap_return.h"

#include <malloc.h>

// The C runtime's heap gives large blocks back when they are freed; _heapmin releases what is
// left unused between the smaller ones.
void returnFreeHeapMemory() { ::_heapmin(); }
