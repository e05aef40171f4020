#pragma once

#include <iostream>
#include <streambuf>

// Sends std::cout nowhere while it lives: the code under test prints its console lines there, and
// printing each of them for every input would cost more than the run.
class QuietConsole {
public:
    QuietConsole() : previous_(std::cout.rdbuf(&nowhere_)) {}
    ~QuietConsole() { std::cout.rdbuf(previous_); }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

private:
    struct Nowhere : std::streambuf {
        int overflow(int c) override { return c; }
    };
    Nowhere nowhere_;
    std::streambuf* previous_;
};
