// Text rules shared by every subsystem: trimming, blank texts, the number text form and the
// process date format. Each rule lives here once; everything else calls it.
#pragma once

#include <string>
#include <string_view>

#include "vardane/value.h"

namespace vardane {

// Removes leading spaces, tabs, line feeds and carriage returns and trailing spaces (only
// spaces: a trailing tab stays).
[[nodiscard]] std::string_view Trim(std::string_view s) noexcept;
// Only the leading part of Trim.
[[nodiscard]] std::string_view TrimLeft(std::string_view s) noexcept;
// Only the trailing part of Trim: trailing spaces.
[[nodiscard]] std::string_view TrimRight(std::string_view s) noexcept;
// True when the text holds nothing but spaces, tabs, line feeds and carriage returns.
[[nodiscard]] bool IsBlank(std::string_view s) noexcept;
// The text padded with spaces on the right to the width, or cut to it when longer.
[[nodiscard]] std::string PadRight(std::string_view s, std::size_t width);
// The same counted in UTF-8 characters: padded with spaces to that many characters, or cut at
// a character boundary.
[[nodiscard]] std::string PadRightUtf8(std::string_view s, std::size_t chars);
// Folds "A" to "Z" to "a" to "z"; every other byte stays.
[[nodiscard]] std::string AsciiLower(std::string_view s);
[[nodiscard]] std::string AsciiUpper(std::string_view s);
// ASCII letter case ignored.
[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;

// The number text form: right-aligned in the number's width, as many digits after "." as it
// carries decimals, "-" before negative numbers; a run of "*" as long as the width when the
// digits do not fit. Non-numbers give "".
[[nodiscard]] std::string NumberText(const Value& n);
// The same digits without the width: no leading blanks, never a run of "*". This is the form
// that goes into SQL text.
[[nodiscard]] std::string NumberPlainText(const Value& n);

// The process date format, "mm/dd/yy".
[[nodiscard]] std::string_view DateFormat() noexcept;
// Reads a date in the process date format: month, day, year in that order, any run of
// non-digits separates two fields, a four-digit year is taken as it is, a year below 100
// counts as 1900 plus its value. Text that holds no valid date gives the empty date.
[[nodiscard]] Date CTOD(std::string_view text);
// Writes a date in the process date format ("  /  /  " for the empty date).
[[nodiscard]] std::string DTOC(Date d);

}  // namespace vardane
