#pragma once

// Hands the heap's free memory back to the system. The C library may keep memory that the program
// has freed, ready for its next allocations, so a burst of large requests would stay resident
// long after it is over. Walks the heap's free blocks: callers bound how often it runs. One
// implementation per platform.
void returnFreeHeapMemory();
