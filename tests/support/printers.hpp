#pragma once
// Readable failure output for the program's own values in assertions.
#include <ostream>

#include "forge/engine_error.hpp"

namespace kestrin {

inline void PrintTo(const EngineError& e, std::ostream* os) {
  *os << "EngineError{kind " << static_cast<int>(e.kind()) << ", status " << e.status() << ", detail \""
      << e.detail() << "\"}";
}

}  // namespace kestrin
