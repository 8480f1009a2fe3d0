// The loader's error report: the console message box in front of the library's report on
// standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vardane/error.h"

namespace vardane::loader {

// A modal message box on the console, bright white on red, one button per choice; every ";"
// in the message starts a new line. Keys: Left and Shift-Tab move to the button before,
// Right and Tab to the next (the first is highlighted at the start), Enter or Space takes the
// highlighted one, and a letter takes the first button whose label begins with it, letter
// case aside. Esc and every other key change nothing: the box cannot be closed without a
// choice. Returns the 1-based choice, or 0 when standard input or standard output is not a
// terminal or the terminal is unknown (nothing is drawn then), or when input ends.
int MessageBox(std::string_view message, const std::vector<std::string>& choices);

// The loader's process-wide handler: division by zero with substitution allowed yields 0;
// otherwise the message box ("Quit", and "Retry"/"Default" when the record allows them), then
// for "Quit" the library's report on standard error and the end of the process with exit code
// 1. Without a terminal "Quit" is taken at once. "Retry" returns true, "Default" false.
Value BoxedErrorHandler(const ErrorRecord& rec);

}  // namespace vardane::loader
