#pragma once
// How long a test waits at most for something that happens on another thread or in another process. Every
// wait ends as soon as what it waits for has happened; the limit is for a machine so busy (a whole suite run
// at once beside other builds) that a step takes many times as long as it does alone.
#include <chrono>

namespace kestrin::test {

inline constexpr std::chrono::seconds kPatience{90};

}  // namespace kestrin::test
