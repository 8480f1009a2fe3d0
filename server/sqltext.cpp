// SQL text from Values: literals by type letter, the server's date text, name lists, and the
// process-wide identifier case mode with its folding of names.
#include <cmath>
#include <cstdio>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

bool caseSensitive = false;  // the identifier case mode; false: names are folded to lower case

std::string argumentError(const char* operation) {
    RaiseError(ErrorRecord::Make("BASE", kArgumentError, "Argument error", operation, GenCode::Argument));
    return {};
}

// A NaN or an infinity: a number that SQL has no literal for.
bool nonFinite(const Value& value) {
    return value.isNumber() && value.numKind() == Value::NumKind::Real && !std::isfinite(value.asDouble());
}

}  // namespace

bool V_SETCASESENSITIVE() { return caseSensitive; }

bool V_SETCASESENSITIVE(const Value& mode) {
    const bool before = caseSensitive;
    if (mode.isLogical()) caseSensitive = mode.asBool();
    return before;
}

std::string V_LOWERCASE(const Value& identifier) {
    if (!identifier.isText()) {
        RaiseError(ErrorRecord::Make("BASE", kLowerArgument, "Argument error", "LOWER", GenCode::Argument));
        return {};
    }
    const std::string_view t = Trim(identifier.asText());
    return caseSensitive ? std::string(t) : AsciiLower(t);
}

std::string CLIPVALUE2SQL(const Value& value, const Value& letter, const Value& quote) {
    if (IsSqlNull(value)) return "NULL";
    const bool quoting = !(quote.isLogical() && !quote.asBool());
    const std::string q = quoting ? "'" : "";
    const char l = letter.isText() && !letter.asText().empty() ? letter.asText()[0] : value.letter();
    switch (l) {
        case 'N':
        case 'I':
            if (!value.isNumber()) return argumentError("CLIPVALUE2SQL");
            // No literal: the one rendering with quoting on that gives no text. Callers refuse it.
            if (quoting && nonFinite(value)) return {};
            return NumberPlainText(value);
        case 'T':
            // A TIMESTAMP as the query object holds it is text: a quoted literal, or NULL when
            // it is blank; a number below 0 is NULL.
            if (value.isText()) return IsBlank(value.asText()) ? "NULL" : q + std::string(Trim(value.asText())) + q;
            if (!value.isNumber()) return argumentError("CLIPVALUE2SQL");
            if (quoting && nonFinite(value)) return {};
            return value.asDouble() < 0 ? "NULL" : NumberPlainText(value);
        case 'D': {
            if (IsEmpty(value)) return "NULL";
            if (!value.isDate()) return argumentError("CLIPVALUE2SQL");
            const Date d = value.asDate();
            char buf[16];
            std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year(), d.month(), d.day());
            return q + buf + q;
        }
        case 'C':
        case 'M':
            if (!value.isText()) return argumentError("CLIPVALUE2SQL");
            return q + std::string(Trim(value.asText())) + q;
        case 'B':
            // Raw bytes, escaped here; blank text and non-texts give the empty literal.
            return IsEmpty(value) || !value.isText() ? q + q : q + VAL2ESCAPE(value) + q;
        case 'L':
            if (!value.isLogical()) return argumentError("CLIPVALUE2SQL");
            return value.asBool() ? "1" : "0";
        default:
            return q + q;
    }
}

std::string ESCAPEDVALUE2SQL(const Value& value, ConnectionHandle hMysql, const Value& letter) {
    if (!value.isText()) return CLIPVALUE2SQL(value, letter);
    // Raw bytes: every byte of the text, blanks included, escaped here and quoted.
    if (letter.isText() && letter.asText() == "B") return MYSQLQUOTE(value, hMysql);
    std::string escaped = MYSQLESCAPE(value, hMysql);
    return CLIPVALUE2SQL(value.isMemo() ? Value::memo(std::move(escaped)) : Value(std::move(escaped)), letter);
}

bool IsPlainIdentifier(std::string_view name) noexcept {
    auto part = [](std::string_view p) {
        if (p.empty()) return false;
        for (const char c : p) {
            const auto u = static_cast<unsigned char>(c);
            const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                            u == '$' || u >= 0x80;
            if (!ok) return false;
        }
        return true;
    };
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return part(name);
    return part(name.substr(0, dot)) && part(name.substr(dot + 1));
}

Date SQLDATE2CLIP(std::string_view text) {
    // Year from characters 1 to 4, month from 6 and 7, day from the last two.
    if (text.size() < 7) return Date();
    std::string composed(text.substr(0, 4));
    composed += text.substr(5, 2);
    composed += text.substr(text.size() - 2);
    if (composed.size() < 8) return Date();
    auto num = [&](std::size_t from, std::size_t n) {
        int v = 0;
        for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (composed[i] - '0');
        return v;
    };
    for (char c : composed)
        if (c < '0' || c > '9') return Date();
    const int y = num(0, 4);
    const int m = num(4, 2);
    const int d = num(6, 2);
    // Date() validates the day against the month, leap years included.
    if (m < 1 || m > 12 || d < 1) return Date();
    return Date(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::string SQLSTRINGFROMARRAY(const ValueList& names) {
    std::string out;
    if (!names.isArray()) return out;
    for (const Value& n : names.asArray()) {
        out += V_LOWERCASE(n);
        out += ", ";
    }
    if (!out.empty()) out.resize(out.size() - 2);
    return out;
}

}  // namespace vardane
