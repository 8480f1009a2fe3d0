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
namespace detail {
// The characters that trimming removes at the start and that make a text blank.
[[nodiscard]] constexpr bool IsBlankChar(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace detail
// True when the text holds nothing but spaces, tabs, line feeds and carriage returns. (Inline:
// the row walk asks it of every text value.)
[[nodiscard]] inline bool IsBlank(std::string_view s) noexcept {
    for (const char c : s)
        if (!detail::IsBlankChar(c)) return false;
    return true;
}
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
// digits do not fit. A width of 0 gives the plain form. Non-numbers give "". Defined for every
// width and decimal count a Value can carry (see Value::kMaxWidth and kMaxDecimals): the
// result is at most max(width, plain form) bytes long.
[[nodiscard]] std::string NumberText(const Value& n);
// The same digits without the width: no leading blanks, never a run of "*". This is the form
// that goes into SQL text. A floating-point number gets every decimal it carries (up to 65535),
// exactly rounded; NaN and the infinities give "NaN", "Inf" and "-Inf".
[[nodiscard]] std::string NumberPlainText(const Value& n);

// True for a number as a server writes one (an optional sign, digits, at most the usual "."
// and exponent): safe to send unquoted, where it is read as the number it is.
[[nodiscard]] bool IsNumberText(std::string_view s) noexcept;

// The process date format, "mm/dd/yy".
[[nodiscard]] std::string_view DateFormat() noexcept;
// Reads a date in the process date format: month, day, year in that order, any run of
// non-digits separates two fields. A year of one or two digits counts as 1900 plus its value;
// a longer one is taken as it is, also below 100 ("09/03/0099" is in the year 99). Text that
// holds no valid date (years 0 to 9999) gives the empty date.
[[nodiscard]] Date CTOD(std::string_view text);
// Writes a date in the process date format ("  /  /  " for the empty date).
[[nodiscard]] std::string DTOC(Date d);

}  // namespace vardane
