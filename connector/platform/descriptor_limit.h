#pragma once

// Lets the program hold as many open descriptors as the system allows it: each WebSocket
// connection takes one, and the usual soft limit (1,024) would lock every newcomer out once that
// many connections are held. Prints one console line when the limit cannot be raised; the program
// then goes on with the limit it has. One implementation per platform.
void raiseDescriptorLimit();
