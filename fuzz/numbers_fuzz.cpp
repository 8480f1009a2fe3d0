// Fuzz target: the number and date text conversions. The input is read as a number
// (numberFromText) and as a date (CTOD, SQLDATE2CLIP). Its first three space-separated
// fields also give a double, a width and a decimal count for the numbers built in C++
// (Value::number, Value::integer, Value(double)), and its first 8 bytes the bits of one more
// double (NaN, infinities, subnormals); «1.0 10 400» is 1.0 in a width of 10 with 400
// decimals. The dates written back (DTOC) are read again.
//
// Properties: no crash, hang or leak; the plain form is digits with exactly the number's
// decimals; NumberText is as wide as the width (or the plain form when there is none), holds
// the plain form or only "*"; a number read from text always fits
// its width; asInt throws exactly when tryInt gives nothing; a date written with a four-digit
// year, and a server date text, read back as the same date.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "vardane/server.h"
#include "vardane/text.h"
#include "vardane/value.h"

using namespace vardane;

namespace {

void CheckInt(const Value& n) {
    const std::optional<long long> i = n.tryInt();
    bool threw = false;
    try {
        (void)n.asInt();
    } catch (const std::out_of_range&) {
        threw = true;
    }
    fuzz::Require(threw == !i.has_value(), "asInt throws exactly when tryInt gives nothing");
}

// The plain form is "-" (optional), digits, and "." with exactly as many digits as the number
// carries decimals; or one of the texts of NaN and the infinities.
bool WellFormed(const std::string& plain, int decimals) {
    if (plain == "NaN" || plain == "Inf" || plain == "-Inf") return true;
    std::size_t p = plain.starts_with("-") ? 1 : 0;
    const std::size_t digits = p;
    while (p < plain.size() && plain[p] >= '0' && plain[p] <= '9') ++p;
    if (p == digits) return false;
    if (decimals == 0) return p == plain.size();
    if (p >= plain.size() || plain[p] != '.') return false;
    const std::size_t dot = p++;
    while (p < plain.size() && plain[p] >= '0' && plain[p] <= '9') ++p;
    return p == plain.size() && plain.size() - dot - 1 == static_cast<std::size_t>(decimals);
}

void CheckTextForm(const Value& n) {
    const std::string plain = NumberPlainText(n);
    const std::string shown = NumberText(n);
    fuzz::Require(WellFormed(plain, n.decimals()), "the plain form is digits with the number's decimals");
    const int width = n.width();
    fuzz::Require(width >= 0 && n.decimals() >= 0, "width and decimals are not negative");
    if (width == 0) {
        fuzz::Require(shown == plain, "without a width the text form is the plain form");
    } else {
        fuzz::Require(shown.size() == static_cast<std::size_t>(width), "the text form is as wide as the width");
        if (plain.size() <= shown.size())
            fuzz::Require(shown.ends_with(plain), "the text form ends in the plain form");
        else
            fuzz::Require(shown.find_first_not_of('*') == std::string::npos, "a number too wide is a run of *");
    }
    CheckInt(n);
}

// A field read as a number, saturated to the int range (widths and decimal counts).
int IntField(std::string_view field) {
    const Value n = Value::numberFromText(field);
    const std::optional<long long> i = n.tryInt();
    if (!i) return n.asDouble() < 0 ? INT_MIN : INT_MAX;
    return static_cast<int>(std::clamp<long long>(*i, INT_MIN, INT_MAX));
}

void CheckDate(Date d) {
    const std::string shown = DTOC(d);
    fuzz::Require(shown.size() == 8, "DTOC gives eight characters");
    if (d.empty() || d.year() < 0 || d.year() > 9999) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", d.month(), d.day(), d.year());
    fuzz::Require(CTOD(buf) == d, "a date with a four-digit year reads back the same");
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year(), d.month(), d.day());
    fuzz::Require(SQLDATE2CLIP(buf) == d, "a server date text reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietErrors();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::AsText(data, size);

    // Read from text: the width covers the plain form.
    const Value read = Value::numberFromText(text);
    fuzz::Require(NumberText(read).find('*') == std::string::npos, "a number read from text fits its width");
    CheckTextForm(read);
    (void)read.asDouble();

    // Built in C++ from the fields.
    std::vector<std::string_view> fields;
    for (std::size_t from = 0; fields.size() < 3 && from <= text.size();) {
        const std::size_t space = text.find(' ', from);
        fields.push_back(text.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from));
        if (space == std::string_view::npos) break;
        from = space + 1;
    }
    fields.resize(3);
    const Value first = Value::numberFromText(fields[0]);
    const double d = first.asDouble();
    const int width = IntField(fields[1]);
    const int decimals = IntField(fields[2]);
    CheckTextForm(Value::number(d, width, decimals));
    CheckTextForm(Value(d));
    CheckTextForm(Value::integer(first.tryInt().value_or(0), width));
    if (size >= sizeof(double)) {
        double bits;
        std::memcpy(&bits, data, sizeof bits);
        CheckTextForm(Value::number(bits, width, decimals));
        CheckTextForm(Value(bits));
    }

    // Dates.
    CheckDate(CTOD(text));
    CheckDate(SQLDATE2CLIP(text));
    CheckDate(Date(IntField(fields[2]), static_cast<unsigned>(IntField(fields[0])),
                   static_cast<unsigned>(IntField(fields[1]))));
    if (const std::optional<long long> days = first.tryInt(); days && *days > INT32_MIN && *days <= INT32_MAX)
        CheckDate(Date::fromDays(std::chrono::sys_days{std::chrono::days{*days}}));
    return 0;
}
