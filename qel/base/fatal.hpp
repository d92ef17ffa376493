#pragma once
// The end of the process for a state it cannot go on from (a failed library initialisation, a
// counter that overflowed). The one line goes straight to standard error: there is no
// component left to give it to, and it must be seen whoever owns the process.

#include <string_view>

namespace qel {

// Writes "<message>\n" to standard error in one write, then aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace qel
