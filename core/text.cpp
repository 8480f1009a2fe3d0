// Trimming, blank texts, letter case, the number text form and the process date format.
#include "vardane/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/nowarn.h"

namespace vardane {

namespace {

constexpr bool isWhite(char c) noexcept { return detail::IsBlankChar(c); }

}  // namespace

std::string_view TrimLeft(std::string_view s) noexcept {
    std::size_t b = 0;
    while (b < s.size() && isWhite(s[b])) ++b;
    return s.substr(b);
}

std::string_view TrimRight(std::string_view s) noexcept {
    std::size_t e = s.size();
    while (e > 0 && s[e - 1] == ' ') --e;
    return s.substr(0, e);
}

std::string_view Trim(std::string_view s) noexcept { return TrimRight(TrimLeft(s)); }

std::string PadRight(std::string_view s, std::size_t width) {
    if (s.size() >= width) return std::string(s.substr(0, width));
    std::string r;
    r.reserve(width);
    r.append(s);
    r.append(width - s.size(), ' ');
    return r;
}

std::string PadRightUtf8(std::string_view s, std::size_t chars) {
    std::size_t count = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (count == chars) break;
        ++count;
    }
    std::string r(s.substr(0, i));
    r.append(chars - count, ' ');
    return r;
}

std::string AsciiLower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string AsciiUpper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// --- numbers ---

std::string NumberPlainText(const Value& n) {
    if (!n.isNumber()) return {};
    const int dec = n.decimals();
    switch (n.numKind()) {
        case Value::NumKind::Int: {
            std::string s = std::to_string(n.asInt());
            VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
            if (dec > 0) s += "." + std::string(static_cast<std::size_t>(dec), '0');
            VARDANE_RESTRICT_FALSE_POSITIVE_END
            return s;
        }
        case Value::NumKind::Exact: {
            // The digits as read, widened or cut to the decimals the number carries.
            std::string s = n.exactDigits();
            auto dot = s.find('.');
            int have = dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
            if (have < dec) {
                if (dot == std::string::npos) s.push_back('.');
                s.append(static_cast<std::size_t>(dec - have), '0');
            } else if (have > dec) {
                s.resize(dot + (dec > 0 ? 1 + static_cast<std::size_t>(dec) : 0));
            }
            return s;
        }
        case Value::NumKind::Real: {
            const double d = n.asDouble();
            if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-Inf" : "Inf");
            // Room for the sign, the 309 integer digits of the largest double, the "." and
            // every decimal the number carries.
            std::string s(1 + 309 + 1 + static_cast<std::size_t>(dec), '\0');
            auto r = std::to_chars(s.data(), s.data() + s.size(), d, std::chars_format::fixed, dec);
            if (r.ec != std::errc()) return {};  // cannot happen with that room
            s.resize(static_cast<std::size_t>(r.ptr - s.data()));
            // "-0" and "-0.00" are written without the sign.
            if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
            return s;
        }
    }
    return {};
}

std::string NumberText(const Value& n) {
    if (!n.isNumber()) return {};
    std::string s = NumberPlainText(n);
    const int w = n.width();
    if (w <= 0) return s;
    const auto width = static_cast<std::size_t>(w);
    if (s.size() > width) return std::string(width, '*');
    return std::string(width - s.size(), ' ') + s;
}

bool IsNumberText(std::string_view t) noexcept {
    if (t.empty()) return false;
    bool digit = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (!(c == '.' || c == 'e' || c == 'E' ||
                     ((c == '-' || c == '+') && (i == 0 || t[i - 1] == 'e' || t[i - 1] == 'E')))) {
            return false;
        }
    }
    return digit && t[0] != 'e' && t[0] != 'E';
}

// --- dates ---

std::string_view DateFormat() noexcept { return "mm/dd/yy"; }

Date CTOD(std::string_view text) {
    // Fields in the order of the format: month, day, year.
    // A field's value stops growing past any valid one, so that long runs of digits stay
    // invalid and leading zeros are no limit.
    constexpr long kTooBig = 100000;
    long fields[3] = {0, 0, 0};
    std::size_t lens[3] = {0, 0, 0};
    int f = -1;
    bool inDigits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (!inDigits) {
                if (++f == 3) break;
                inDigits = true;
            }
            fields[f] = std::min(fields[f] * 10 + (c - '0'), kTooBig);
            ++lens[f];
        } else {
            inDigits = false;
        }
    }
    if (f < 2) return Date();
    // Only a year of one or two digits is counted from 1900; "0099" is the year 99.
    long year = fields[2];
    if (lens[2] <= 2) year += 1900;
    if (fields[0] < 1 || fields[0] > 12 || fields[1] < 1 || fields[1] > 31 || year > 9999) return Date();
    return Date(static_cast<int>(year), static_cast<unsigned>(fields[0]), static_cast<unsigned>(fields[1]));
}

std::string DTOC(Date d) {
    if (d.empty()) return "  /  /  ";
    char buf[16];
    const int yy = (d.year() % 100 + 100) % 100;  // two digits also before the year 0
    std::snprintf(buf, sizeof buf, "%02u/%02u/%02d", d.month(), d.day(), yy);
    return buf;
}

}  // namespace vardane
