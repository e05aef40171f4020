#pragma once

// Steps that give back what must not outlive the program (a port's flag and line settings), run
// by the ending handler when a signal or a console interrupt ends the program without clean-up.
// The layers above platform/ add them; the handler knows nothing of what they give back.
//
// A step runs where the program may have stopped anywhere, even inside the allocator: only
// async-signal-safe calls, nothing that waits.
using EndingStep = void (*)() noexcept;

// Adds `step` once (adding it again does nothing); the steps run in the order added. There is
// room for kMaxEndingSteps; adding more throws std::length_error. From the loop thread only.
void addEndingStep(EndingStep step);
inline constexpr int kMaxEndingSteps = 8;

// Runs every step added so far; async-signal-safe.
void runEndingSteps() noexcept;
