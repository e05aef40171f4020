#pragma once

// Makes a write to a pipe whose reader has gone fail with an error instead of ending the program:
// a console piped into a program that has ended then only loses its lines. One implementation per
// platform.
void ignoreBrokenPipe();
