#pragma once
// Text placed into a script.
#include <string>
#include <string_view>

namespace kestrin {

// A double-quoted script string literal with the same characters as `text`:
// quotes, backslashes, control characters and the two line separators that
// end a script line are escaped, so no text can end the literal early.
std::string js_string_literal(std::string_view text);

}  // namespace kestrin
