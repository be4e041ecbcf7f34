#pragma once

#include <csignal>

namespace kestrin::test {

// The signal the GUI tests send the test program for a click on the window's
// close button. Never SIGUSR1: JavaScriptCore suspends threads with it for
// its garbage collector, and a handler of ours in its place leaves the
// collector waiting for the main thread forever.
inline constexpr int kCloseClickSignal = SIGUSR2;

}  // namespace kestrin::test
