// Reading the rows of an INSERT line into values bound as arrays.
#include "server/insertrows.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "vardane/text.h"

namespace vardane::dump {

namespace {

constexpr std::size_t kMaxDecimalDigits = 65;  // the most a DECIMAL literal holds
constexpr std::size_t kMaxDecimalScale = 38;

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t';
}

// Reads a line left to right; every step false when the text is not what it expects.
class Reader {
public:
    Reader(std::string_view line, InsertRows& out) : s_(line), out_(out) {}

    bool read() {
        if (!readHead()) return false;
        for (;;) {
            if (!readRow()) return false;
            skipBlanks();
            if (i_ == s_.size()) return true;
            if (s_[i_] != ',') return false;
            ++i_;
            skipBlanks();
        }
    }

private:
    void skipBlanks() {
        while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
    }
    bool wordAt(std::size_t at, std::string_view word) const {
        return s_.size() - at >= word.size() && EqualsNoCase(s_.substr(at, word.size()), word);
    }

    // "INSERT INTO", the table's name, its column names between parentheses (or none) and
    // VALUES: names bare or between backticks, nothing else (no SELECT, no clause).
    bool readHead() {
        constexpr std::string_view kInsert = "INSERT INTO ";
        if (!wordAt(0, kInsert)) return false;
        i_ = kInsert.size();
        skipBlanks();
        if (!readName()) return false;
        skipBlanks();
        if (i_ < s_.size() && s_[i_] == '(') {
            ++i_;
            do {
                skipBlanks();
                if (!readName()) return false;
                skipBlanks();
            } while (i_ < s_.size() && s_[i_++] == ',');
            if (s_[i_ - 1] != ')') return false;
            skipBlanks();
        }
        const std::size_t at = i_;
        if (!wordAt(at, "VALUES") || at + 6 == s_.size() || (!isBlank(s_[at + 6]) && s_[at + 6] != '(')) return false;
        out_.head = s_.substr(0, at);
        i_ = at + 6;
        skipBlanks();
        return true;
    }

    // A name, bare (letters, digits, "_", "$", bytes of other characters) or between backticks
    // (a doubled one in it), or names of that kind joined by dots.
    bool readName() {
        const std::size_t start = i_;
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '`') {
                for (++i_;; i_ += 2) {
                    i_ = s_.find('`', i_);
                    if (i_ == std::string_view::npos) return false;
                    if (i_ + 1 == s_.size() || s_[i_ + 1] != '`') break;
                }
                ++i_;
            } else if (std::isalnum(c) || c == '_' || c == '$' || c == '.' || c >= 0x80) {
                ++i_;
            } else {
                break;
            }
        }
        return i_ > start;
    }

    bool readRow() {
        if (i_ == s_.size() || s_[i_] != '(') return false;
        ++i_;
        std::size_t n = 0;
        for (;;) {
            skipBlanks();
            if (!readValue()) return false;
            ++n;
            skipBlanks();
            if (i_ == s_.size()) return false;
            if (s_[i_] == ')') break;
            if (s_[i_] != ',') return false;
            ++i_;
        }
        ++i_;
        if (out_.columns == 0) out_.columns = n;
        return n == out_.columns;
    }

    bool readValue() {
        if (i_ == s_.size()) return false;
        RawValue v;
        const char c = s_[i_];
        if (c == '\'') {
            v.kind = RawKind::Text;
            if (!readString(v.text)) return false;
        } else if (c == '_' && wordAt(i_, "_binary'")) {
            v.kind = RawKind::Binary;
            i_ += 7;
            if (!readString(v.text)) return false;
        } else if ((c == 'N' || c == 'n') && wordAt(i_, "NULL")) {
            i_ += 4;
            if (i_ < s_.size() && !isBlank(s_[i_]) && s_[i_] != ',' && s_[i_] != ')') return false;
        } else if (!readNumber(v)) {
            return false;
        }
        out_.bytes += MYSQLSTMTRAWVALUEBYTES(v);
        out_.values.push_back(v);
        return true;
    }

    // A quoted string from its opening quote; its text a view of the line when nothing in it
    // is escaped, else undone into out.decoded.
    bool readString(std::string_view& text) {
        const std::size_t start = ++i_;
        std::size_t end = start;
        while (end < s_.size() && s_[end] != '\'' && s_[end] != '\\') ++end;
        if (end == s_.size()) return false;
        if (s_[end] == '\'' && (end + 1 == s_.size() || s_[end + 1] != '\'')) {
            text = s_.substr(start, end - start);
            i_ = end + 1;
            return true;
        }
        // Escaped: undone into the decoded text, which was made as long as the line, so that
        // it never moves while views point into it.
        char* const begin = out_.decoded.data() + used_;
        char* to = begin;
        std::size_t j = start;
        for (;;) {
            if (j == s_.size()) return false;
            const char ch = s_[j];
            if (ch == '\'') {
                if (j + 1 < s_.size() && s_[j + 1] == '\'') {
                    *to++ = '\'';
                    j += 2;
                    continue;
                }
                break;
            }
            if (ch != '\\') {
                *to++ = ch;
                ++j;
                continue;
            }
            if (j + 1 == s_.size()) return false;
            const char e = s_[j + 1];
            j += 2;
            switch (e) {
                case '0': *to++ = '\0'; break;
                case 'b': *to++ = '\b'; break;
                case 'n': *to++ = '\n'; break;
                case 'r': *to++ = '\r'; break;
                case 't': *to++ = '\t'; break;
                case 'Z': *to++ = '\032'; break;
                case '%':
                case '_':  // kept with their backslash, as the server keeps them
                    *to++ = '\\';
                    *to++ = e;
                    break;
                default: *to++ = e; break;
            }
        }
        const auto length = static_cast<std::size_t>(to - begin);
        text = std::string_view(begin, length);
        used_ += length;
        i_ = j + 1;
        return true;
    }

    // A number as the server classes its literal: digits alone an integer (unsigned beyond
    // INT64_MAX, a decimal beyond UINT64_MAX), with a point a decimal, with an exponent a
    // double. Anything else (a sign before the digits other than one minus, no digits, a
    // double out of range) is not taken.
    bool readNumber(RawValue& v) {
        const std::size_t start = i_;
        std::size_t j = i_;
        if (j < s_.size() && s_[j] == '-') ++j;
        std::size_t digits = 0, scale = 0;
        while (j < s_.size() && isDigit(s_[j])) ++j, ++digits;
        bool point = false, exponent = false;
        if (j < s_.size() && s_[j] == '.') {
            point = true;
            ++j;
            while (j < s_.size() && isDigit(s_[j])) ++j, ++digits, ++scale;
        }
        if (digits == 0) return false;
        if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
            exponent = true;
            ++j;
            if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) ++j;
            const std::size_t first = j;
            while (j < s_.size() && isDigit(s_[j])) ++j;
            if (j == first) return false;
        }
        if (j < s_.size() && !isBlank(s_[j]) && s_[j] != ',' && s_[j] != ')') return false;
        i_ = j;
        const std::string_view t = s_.substr(start, j - start);
        const char* const first = t.data();
        const char* const last = t.data() + t.size();
        if (exponent) {
            double d = 0;
            const auto r = std::from_chars(first, last, d);
            if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
            v.kind = RawKind::Double;
            v.real = d;
            return true;
        }
        if (!point) {
            std::int64_t n = 0;
            if (const auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) {
                v.kind = RawKind::Integer;
                v.bits = static_cast<std::uint64_t>(n);
                v.text = t;
                return true;
            }
            std::uint64_t u = 0;
            if (const auto r = std::from_chars(first, last, u); t[0] != '-' && r.ec == std::errc() && r.ptr == last) {
                v.kind = RawKind::Unsigned;
                v.bits = u;
                v.text = t;
                return true;
            }
        }
        if (digits > kMaxDecimalDigits || scale > kMaxDecimalScale) return false;
        v.kind = RawKind::Decimal;
        v.text = t;
        return true;
    }

    std::string_view s_;
    InsertRows& out_;
    std::size_t i_ = 0;
    std::size_t used_ = 0;  // of out.decoded
};

bool isExactNumber(RawKind k) noexcept {
    return k == RawKind::Integer || k == RawKind::Unsigned || k == RawKind::Decimal;
}

// One kind per column (a NULL aside), so that the rows go in one command and the line stays
// one statement that stores all of its rows or none: a column of integers and decimals (or of
// signed and unsigned integers) is bound as digits throughout (the server stores an integer
// the same either way); any other mix is not taken.
bool oneKindPerColumn(InsertRows& out) {
    const std::size_t n = out.columns;
    std::vector<RawKind> kinds(n, RawKind::Null);
    std::vector<bool> asDigits(n, false);
    for (std::size_t i = 0; i < out.values.size(); ++i) {
        const RawKind k = out.values[i].kind;
        const std::size_t c = i % n;
        if (k == RawKind::Null || k == kinds[c]) continue;
        if (kinds[c] == RawKind::Null) {
            kinds[c] = k;
        } else if (isExactNumber(k) && isExactNumber(kinds[c])) {
            asDigits[c] = true;
        } else {
            return false;
        }
    }
    for (std::size_t i = 0; i < out.values.size(); ++i) {
        RawValue& v = out.values[i];
        if (!asDigits[i % n] || v.kind == RawKind::Null || v.kind == RawKind::Decimal) continue;
        v.kind = RawKind::Decimal;
        out.bytes += v.text.size() + 1;  // its digits with a length of 9 bytes, not 8 bytes
    }
    return true;
}

}  // namespace

bool ReadInsertRows(std::string_view line, InsertRows& out) {
    out.head = {};
    out.columns = 0;
    out.values.clear();
    out.bytes = 0;
    if (out.decoded.size() < line.size()) out.decoded.resize(line.size());
    return Reader(line, out).read() && out.columns > 0 && oneKindPerColumn(out);
}

std::string InsertStatement(const InsertRows& rows) {
    std::string text(rows.head);
    text += "VALUES (";
    for (std::size_t c = 0; c < rows.columns; ++c) text += c == 0 ? "?" : ",?";
    text += ')';
    return text;
}

}  // namespace vardane::dump
