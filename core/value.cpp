// Value, Date and Hash: construction, checked access, equality and emptiness.
#include "vardane/value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "vardane/text.h"

namespace vardane {

namespace {

using namespace std::chrono;

// Width that a number built in C++ gets: at least 10 integer places, as many as it needs.
int defaultWidth(int intChars, int decimals) {
    int w = intChars < 10 ? 10 : intChars;
    return decimals > 0 ? w + 1 + decimals : w;
}

// Characters of an integer's plain form, its "-" included.
int digitsOf(long long i) {
    unsigned long long u = i < 0 ? 0ULL - static_cast<unsigned long long>(i) : static_cast<unsigned long long>(i);
    int n = i < 0 ? 2 : 1;
    for (; u >= 10; u /= 10) ++n;
    return n;
}

// The width of an integer built in C++: 10 up to nine characters (the common case, without
// counting them), else its length.
int integerWidth(long long i) {
    if (i > -100000000 && i < 1000000000) return 10;
    return defaultWidth(digitsOf(i), 0);
}

int clampWidth(int width) { return std::clamp(width, 0, Value::kMaxWidth); }

// A width counted in bytes of a text, as the int that a number holds.
int textWidth(std::size_t n) { return n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n); }

}  // namespace

// --- Date ---

Date::Date(year_month_day ymd) noexcept {
    if (ymd.ok()) days_ = static_cast<std::int32_t>(sys_days(ymd).time_since_epoch().count());
}

Date::Date(int y, unsigned m, unsigned d) noexcept {
    // The years of the calendar types (-32767 to 32767), a month, a day of that month. Read as
    // year_month_day would read it, without its conversions (every date of a row walk comes
    // here): the days since 1970-01-01 of the proleptic Gregorian calendar.
    if (y < -32767 || y > 32767 || m < 1 || m > 12 || d < 1) return;
    static constexpr unsigned char kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    if (d > kMonthDays[m - 1] + (m == 2 && leap ? 1u : 0u)) return;
    const int yy = m <= 2 ? y - 1 : y;  // years that start in March
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(yy - era * 400);
    const unsigned dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    days_ = era * 146097 + static_cast<std::int32_t>(dayOfEra) - 719468;
}

Date Date::fromDays(sys_days days) noexcept {
    // The calendar holds the years -32767 to 32767; a day outside them would read as another.
    constexpr sys_days kFirst{std::chrono::year{-32767} / 1 / 1};
    constexpr sys_days kLast{std::chrono::year{32767} / 12 / 31};
    Date r;
    if (days >= kFirst && days <= kLast) r.days_ = static_cast<std::int32_t>(days.time_since_epoch().count());
    return r;
}

sys_days Date::days() const noexcept { return sys_days{std::chrono::days{days_}}; }
year_month_day Date::ymd() const noexcept { return year_month_day{days()}; }
int Date::year() const noexcept { return static_cast<int>(ymd().year()); }
unsigned Date::month() const noexcept { return static_cast<unsigned>(ymd().month()); }
unsigned Date::day() const noexcept { return static_cast<unsigned>(ymd().day()); }

// --- Value construction ---

Value::Value(long long i) noexcept : type_(Type::Number), kind_(NumKind::Int), width_(integerWidth(i)) {
    u_.i = i;
}

Value::Value(unsigned long long i) {
    if (i <= static_cast<unsigned long long>(INT64_MAX)) {
        *this = Value(static_cast<long long>(i));
        return;
    }
    *this = numberFromText(std::to_string(i));
}

Value::Value(double d) : type_(Type::Number), kind_(NumKind::Real) {
    u_.d = d;
    // Decimals: the fewest that give the double back exactly. The shortest fixed form of a
    // double has at most 309 integer digits or 324 decimals, with its sign.
    char buf[400];
    int dec = 0;
    int intChars = 1;
    if (std::isfinite(d)) {
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        if (r.ec != std::errc()) r.ptr = buf;
        std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
        auto dot = s.find('.');
        intChars = static_cast<int>(dot == std::string_view::npos ? s.size() : dot);
        dec = dot == std::string_view::npos ? 0 : static_cast<int>(s.size() - dot - 1);
        if (dec > 30) dec = 30;
    }
    dec_ = static_cast<std::uint16_t>(dec);
    width_ = defaultWidth(intChars, dec);
}

Value::Value(const char* s) : Value(std::string_view(s ? s : "")) {}

Value::Value(std::string_view s) : type_(Type::Text), p_(std::make_shared<std::string>(s)) {}

Value::Value(std::string&& s) : type_(Type::Text), p_(std::make_shared<std::string>(std::move(s))) {}

Value::Value(std::initializer_list<Value> items)
    : type_(Type::Array), p_(std::make_shared<ArrayData>(items)) {}

Value::Value(ArrayData items) : type_(Type::Array), p_(std::make_shared<ArrayData>(std::move(items))) {}

Value::Value(std::shared_ptr<Object> obj) {
    if (obj) {
        type_ = Type::Object;
        p_ = std::make_shared<std::shared_ptr<Object>>(std::move(obj));
    }
}

Value::Value(Block b) {
    if (b) {
        type_ = Type::Block;
        p_ = std::make_shared<Block>(std::move(b));
    }
}

Value Value::memo(std::string text) {
    Value v(std::move(text));
    v.type_ = Type::Memo;
    return v;
}

Value Value::number(double d, int width, int decimals) {
    Value v;
    v.type_ = Type::Number;
    v.kind_ = NumKind::Real;
    v.u_.d = d;
    v.dec_ = static_cast<std::uint16_t>(std::clamp(decimals, 0, kMaxDecimals));
    v.width_ = clampWidth(width);
    return v;
}

Value Value::integer(long long i, int width) {
    Value v(i);
    v.width_ = clampWidth(width);
    return v;
}

namespace {

// --- reading "the number a text begins with" in one pass (see Value::numberFromText) ---

// Eight bytes of text as one little-endian word, for reading digits eight at a time.
constexpr bool kWordDigits = std::endian::native == std::endian::little;

inline std::uint64_t word8(const char* s) noexcept {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
}

// How many of the eight bytes of a word, from its first, are ASCII digits. A byte is a digit
// when, xor "0", it is below 10: adding 0x76 then sets its top bit exactly when it is not (a
// carry only leaves a byte that is already marked, into the bytes after it).
inline unsigned leadingDigits8(std::uint64_t w) noexcept {
    const std::uint64_t x = w ^ 0x3030303030303030ULL;
    const std::uint64_t marked = ((x + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
    return marked ? static_cast<unsigned>(std::countr_zero(marked)) >> 3 : 8;
}

// The value of eight ASCII digits (the first the most significant).
inline std::uint64_t eightDigits(std::uint64_t w) noexcept {
    w = ((w & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
    w = ((w & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    return ((w & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

inline bool isDigit(char c) noexcept { return static_cast<unsigned char>(c - '0') <= 9; }

// The eight bytes of a text (of eight bytes or more) that hold the byte at p, as a word whose
// first byte is the one at p (the bytes shifted in at the end are zero).
inline std::uint64_t wordAt(const char* s, std::size_t p, std::size_t size) noexcept {
    const std::size_t base = p + 8 <= size ? p : size - 8;
    return word8(s + base) >> (8 * (p - base));
}

// Where the run of digits that starts at p ends (eight bytes at a time in a text of eight
// bytes or more).
inline std::size_t digitsEnd(const char* s, std::size_t p, std::size_t size) noexcept {
    if (kWordDigits && size >= 8) {
        while (p < size) {
            const unsigned k = leadingDigits8(wordAt(s, p, size));
            p += k;
            if (k < 8) break;
        }
        return p;
    }
    while (p < size && isDigit(s[p])) ++p;
    return p;
}

// The value of the n digits (1 to 8) at p, in a text of eight bytes or more: the word that holds
// them, moved so that they end it, the bytes before them cleared (they count as leading zeros).
inline std::uint64_t digitsValue8(const char* s, std::size_t p, std::size_t n, std::size_t size) noexcept {
    return eightDigits(wordAt(s, p, size) << (8 * (8 - n)));
}

// The value of the n digits (0 to 18) at p (eight at a time in a text of eight bytes or more).
inline long long digitsValue(const char* s, std::size_t p, std::size_t n, std::size_t size) noexcept {
    if (!(kWordDigits && size >= 8)) {
        long long m = 0;
        for (std::size_t i = p; i < p + n; ++i) m = m * 10 + (s[i] - '0');
        return m;
    }
    if (n == 0) return 0;
    if (n <= 8) return static_cast<long long>(digitsValue8(s, p, n, size));
    // Eighteen digits at most: the value fits in 63 bits.
    const std::uint64_t low = digitsValue8(s, p + n - 8, 8, size);
    if (n <= 16) {
        const std::uint64_t v = digitsValue8(s, p, n - 8, size) * 100000000 + low;
        return static_cast<long long>(v);
    }
    const std::uint64_t v =
        (digitsValue8(s, p, n - 16, size) * 100000000 + digitsValue8(s, p + n - 16, 8, size)) * 100000000 + low;
    return static_cast<long long>(v);
}

// 10 to the powers 0 to 18.
constexpr long long kPow10Int[] = {1LL,
                                   10LL,
                                   100LL,
                                   1000LL,
                                   10000LL,
                                   100000LL,
                                   1000000LL,
                                   10000000LL,
                                   100000000LL,
                                   1000000000LL,
                                   10000000000LL,
                                   100000000000LL,
                                   1000000000000LL,
                                   10000000000000LL,
                                   100000000000000LL,
                                   1000000000000000LL,
                                   10000000000000000LL,
                                   100000000000000000LL,
                                   1000000000000000000LL};

// What one pass over the text finds.
struct NumberScan {
    std::size_t start = 0;     // after the leading blanks
    std::size_t intEnd = 0;    // after the integer digits
    std::size_t end = 0;       // after the last character read
    std::size_t intCount = 0;  // integer digits, leading zeros not counted
    std::size_t decCount = 0;
    long long mantissa = 0;    // the first 18 digits (leading integer zeros not counted) as one integer
    bool neg = false, any = false, nonZero = false;
};

[[gnu::always_inline]] inline NumberScan scanNumber(std::string_view text) noexcept {
    NumberScan n;
    const char* const s = text.data();
    const std::size_t size = text.size();
    std::size_t p = 0;
    while (p < size && static_cast<unsigned char>(s[p]) <= ' ' &&
           (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n'))
        ++p;
    n.start = p;
    if (p < size && (s[p] == '-' || s[p] == '+')) n.neg = s[p++] == '-';
    // The integer part: leading zeros are read but not counted.
    const std::size_t digitsAt = p;
    while (p < size && s[p] == '0') ++p;
    const std::size_t intAt = p;
    std::size_t decAt = p;
    if (size - p > 18 || (kWordDigits && size >= 8)) {
        // The runs of digits found first, then at most 18 of their digits read (eight bytes
        // at a time where they can be).
        p = digitsEnd(s, p, size);
        n.intCount = p - intAt;
        n.intEnd = p;
        if (p < size && s[p] == '.') {
            decAt = p + 1;
            p = digitsEnd(s, decAt, size);
            n.decCount = p - decAt;
        }
        const std::size_t fromInt = std::min<std::size_t>(n.intCount, 18);
        const std::size_t fromDec = std::min<std::size_t>(n.decCount, 18 - fromInt);
        n.mantissa = digitsValue(s, intAt, fromInt, size) * kPow10Int[fromDec] + digitsValue(s, decAt, fromDec, size);
        n.nonZero = n.mantissa != 0;
        if (!n.nonZero && n.decCount > fromDec)
            for (std::size_t i = decAt + fromDec; i < p; ++i)
                if (s[i] != '0') {
                    n.nonZero = true;
                    break;
                }
    } else {
        // At most 18 characters left, so at most 18 digits: each goes into the mantissa as it
        // is read.
        long long m = 0;
        unsigned d = 0;
        for (; p < size && (d = static_cast<unsigned char>(s[p]) - '0') <= 9; ++p) m = m * 10 + d;
        n.intCount = p - intAt;
        n.intEnd = p;
        if (p < size && s[p] == '.') {
            decAt = ++p;
            for (; p < size && (d = static_cast<unsigned char>(s[p]) - '0') <= 9; ++p) m = m * 10 + d;
            n.decCount = p - decAt;
        }
        n.mantissa = m;
        n.nonZero = m != 0;
    }
    n.any = intAt > digitsAt || n.intCount > 0 || n.decCount > 0;
    n.end = p;
    return n;
}

// The common case, the text of a number column as the server sends it: perhaps "-", a first
// digit 1 to 9, digits, perhaps "." and digits, and nothing else, at most 18 characters (so that
// the mantissa holds every digit). Fills the scan as scanNumber would and says whether the text
// is of that form.
[[gnu::always_inline]] inline bool scanPlainNumber(std::string_view text, NumberScan& n) noexcept {
    const char* const s = text.data();
    const std::size_t size = text.size();
    if (size - 1 >= 18) return false;  // empty, or too long
    const std::size_t at = s[0] == '-' ? 1 : 0;
    if (at >= size || static_cast<unsigned char>(s[at] - '1') > 8) return false;
    std::size_t p = at;
    std::size_t decAt = size;
    long long m = 0;
    if (kWordDigits && size >= 8) {
        // Each word gives the digits it begins with and, from the same word, their value.
        auto run = [&](std::size_t from) {
            std::size_t q = from;
            for (;;) {
                const std::uint64_t w = wordAt(s, q, size);
                const unsigned k = leadingDigits8(w);
                if (k == 0) break;
                m = m * kPow10Int[k] + static_cast<long long>(eightDigits(w << (8 * (8 - k))));
                q += k;
                if (k < 8 || q == size) break;
            }
            return q;
        };
        p = run(at);
        n.intCount = p - at;
        if (p < size) {
            if (s[p] != '.' || p + 1 == size) return false;
            decAt = p + 1;
            if (run(decAt) != size) return false;
            n.decCount = size - decAt;
        }
    } else {
        unsigned d = 0;
        for (; p < size && (d = static_cast<unsigned char>(s[p]) - '0') <= 9; ++p) m = m * 10 + d;
        n.intCount = p - at;
        if (p < size) {
            if (s[p] != '.' || p + 1 == size) return false;
            decAt = p + 1;
            for (p = decAt; p < size && (d = static_cast<unsigned char>(s[p]) - '0') <= 9; ++p) m = m * 10 + d;
            if (p != size) return false;
            n.decCount = size - decAt;
        }
    }
    n.start = 0;
    n.intEnd = at + n.intCount;
    n.end = size;
    n.mantissa = m;
    n.neg = at == 1;
    n.any = n.nonZero = true;
    return true;
}

// The double nearest to an exact digit text ("-", digits, "." and digits).
double nearestDouble(const std::string& exact) {
    double d = 0;
    const auto [ptr, ec] = std::from_chars(exact.data(), exact.data() + exact.size(), d);
    if (ec == std::errc()) return d;
    // Beyond a double's range either way: the infinity or the zero that strtod gives.
    return std::strtod(exact.c_str(), nullptr);
}

}  // namespace

Value Value::numberFromText(std::string_view text) {
    // Made as a run of values makes them, without storage kept for a next one.
    ValueReuse once;
    return once.numberFromText(text);
}

// --- ValueReuse ---

Value ValueReuse::text(std::string_view s, std::size_t pad) {
    if (std::string* t = reusable(s.size() + pad)) {
        // Sized first (nothing to do when the last value was as long), then written over.
        t->resize(s.size() + pad);
        char* const d = t->data();
        if (!s.empty()) std::memmove(d, s.data(), s.size());
        if (pad > 0) std::memset(d + s.size(), ' ', pad);
        last_.type_ = Type::Text;
        last_.kind_ = Value::NumKind::Int;
        last_.dec_ = 0;
        last_.width_ = 0;
        last_.u_.i = 0;
        return last_;
    }
    std::string t;
    t.reserve(s.size() + pad);
    t.append(s);
    t.append(pad, ' ');
    last_ = Value(std::move(t));
    return last_;
}

Value ValueReuse::numberFromText(std::string_view text, std::size_t* stop) {
    Value v;
    v.type_ = Type::Number;
    NumberScan n;
    const bool plain = scanPlainNumber(text, n);
    if (!plain) n = scanNumber(text);
    if (stop) *stop = n.any ? n.end : std::string_view::npos;
    if (!n.any) {
        v.width_ = 1;  // the integer 0
        return v;
    }
    // The width of the text read, or of the plain form when that is longer: a "0" comes before
    // a "." that starts the digits. A plain text is its own plain form.
    int width = static_cast<int>(text.size());
    if (!plain) {
        const std::size_t plainLength = (n.neg && n.nonZero ? 1 : 0) + std::max<std::size_t>(n.intCount, 1) +
                                        (n.decCount > 0 ? 1 + n.decCount : 0);
        width = textWidth(std::max(n.end - n.start, plainLength));
    }
    if (n.decCount == 0 && n.intCount <= 18) {
        v.kind_ = Value::NumKind::Int;
        v.u_.i = n.neg ? -n.mantissa : n.mantissa;
        v.width_ = width;
        return v;
    }
    if (n.intCount + n.decCount <= 15) {
        // Up to 15 digits a double holds the decimal exactly enough to give every digit back:
        // the quotient of two exact doubles is the double nearest to the decimal.
        static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const double d = static_cast<double>(n.mantissa) / kPow10[n.decCount];
        v.kind_ = Value::NumKind::Real;
        v.u_.d = n.neg && n.nonZero ? -d : d;
        v.dec_ = static_cast<std::uint16_t>(n.decCount);
        v.width_ = width;
        return v;
    }
    // Wider numbers keep their exact digits: the sign of a number that is not zero, the integer
    // digits without leading zeros ("0" for none), and the decimals (a plain text is just that).
    // They are made in last_, in its storage when nobody else holds it.
    std::string* exact = reusable(n.intCount + n.decCount + 3);
    if (!exact) {
        auto made = std::make_shared<std::string>();
        exact = made.get();
        last_ = Value();
        last_.p_ = std::move(made);
    }
    if (plain) {
        exact->assign(text);
    } else {
        exact->clear();
        exact->reserve(n.intCount + n.decCount + 3);
        if (n.neg && n.nonZero) exact->push_back('-');
        if (n.intCount == 0)
            exact->push_back('0');
        else
            exact->append(text.substr(n.intEnd - n.intCount, n.intCount));
        if (n.decCount > 0) exact->append(text.substr(n.intEnd, 1 + n.decCount));
    }
    last_.type_ = Type::Number;
    last_.kind_ = Value::NumKind::Exact;
    last_.width_ = width;
    last_.dec_ = static_cast<std::uint16_t>(std::min<std::size_t>(n.decCount, Value::kDecFromDigits));
    last_.u_.d = nearestDouble(*exact);
    return last_;
}

Value Value::array(std::size_t n) { return Value(ArrayData(n)); }

Value Value::hash(bool caseInsensitive) {
    Value v;
    v.type_ = Type::Hash;
    v.p_ = std::make_shared<Hash>(caseInsensitive);
    return v;
}

// --- access ---

const char* Value::typeName(Type t) noexcept {
    switch (t) {
        case Type::Text: return "text";
        case Type::Number: return "number";
        case Type::Date: return "date";
        case Type::Logical: return "logical";
        case Type::Memo: return "memo";
        case Type::Array: return "array";
        case Type::Hash: return "hash";
        case Type::Block: return "callback";
        case Type::Object: return "object";
        case Type::Nil: return "nil";
    }
    return "unknown";
}

void Value::badAccess(Type t) const {
    throw BadValueAccess(std::string("Value holds ") + typeName(type_) + ", not " + typeName(t));
}

std::optional<long long> Value::tryIntOther() const noexcept {
    if (type_ != Type::Number) return std::nullopt;
    if (kind_ == NumKind::Int) return u_.i;
    if (kind_ == NumKind::Exact) {
        // The integer digits of the text, read exactly ("-0.5" gives 0).
        long long i = 0;
        const std::string& s = *static_cast<const std::string*>(p_.get());
        auto r = std::from_chars(s.data(), s.data() + s.size(), i);
        if (r.ec == std::errc()) return i;
        return std::nullopt;
    }
    // Dropping the fraction keeps a double within the range exactly when it lies in
    // [-2^63, 2^63); NaN lies nowhere.
    const double d = u_.d;
    if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;
    return static_cast<long long>(d);
}

long long Value::asIntOther() const {
    expect(Type::Number);
    if (const std::optional<long long> i = tryInt()) return *i;
    throw std::out_of_range("number " + (kind_ == NumKind::Exact ? exactDigits() : std::to_string(u_.d)) +
                            " is outside the 64-bit integer range");
}

long long Value::asIntClampedOther() const {
    expect(Type::Number);
    if (const std::optional<long long> i = tryInt()) return *i;
    const double d = asDouble();
    if (d != d) return 0;
    return d < 0 ? INT64_MIN : INT64_MAX;
}

ArrayData& Value::asArray() const& {
    expect(Type::Array);
    return *static_cast<ArrayData*>(p_.get());
}

Hash& Value::asHash() const& {
    expect(Type::Hash);
    return *static_cast<Hash*>(p_.get());
}

const Block& Value::asBlock() const& {
    expect(Type::Block);
    return *static_cast<const Block*>(p_.get());
}

const std::shared_ptr<Object>& Value::asObject() const& {
    expect(Type::Object);
    return *static_cast<const std::shared_ptr<Object>*>(p_.get());
}

int Value::width() const {
    expect(Type::Number);
    return width_;
}

int Value::decimals() const {
    expect(Type::Number);
    if (kind_ == NumKind::Exact && dec_ == kDecFromDigits) {
        const std::string& s = exactDigits();
        return textWidth(s.size() - s.find('.') - 1);
    }
    return dec_;
}

const std::string& Value::exactDigits() const& {
    expect(Type::Number);
    if (kind_ != NumKind::Exact) throw BadValueAccess("number holds no exact digits");
    return *static_cast<const std::string*>(p_.get());
}

Value& Value::operator[](std::size_t n) const& {
    ArrayData& a = asArray();
    if (n < 1 || n > a.size()) throw std::out_of_range("array element " + std::to_string(n) + " of " + std::to_string(a.size()));
    return a[n - 1];
}

// The same on a temporary: copies, which outlive it.
ArrayData Value::asArray() const&& { return static_cast<const Value&>(*this).asArray(); }
Hash Value::asHash() const&& { return static_cast<const Value&>(*this).asHash(); }
Block Value::asBlock() const&& { return static_cast<const Value&>(*this).asBlock(); }
std::shared_ptr<Object> Value::asObject() const&& { return static_cast<const Value&>(*this).asObject(); }
std::string Value::exactDigits() const&& { return static_cast<const Value&>(*this).exactDigits(); }
Value Value::operator[](std::size_t n) const&& { return static_cast<const Value&>(*this)[n]; }

std::size_t Value::size() const {
    switch (type_) {
        case Type::Array: return asArray().size();
        case Type::Hash: return asHash().size();
        case Type::Text:
        case Type::Memo: return asText().size();
        default: throw BadValueAccess(std::string("size of a ") + typeName(type_));
    }
}

Value Value::operator()(std::initializer_list<Value> args) const {
    return call(Args(args.begin(), args.size()));
}

Value Value::call(Args args) const { return asBlock()(args); }

namespace {

// Compares two numbers by value; exact digits are compared as digits.
bool numbersEqual(const Value& a, const Value& b) {
    using K = Value::NumKind;
    if (a.numKind() == K::Int && b.numKind() == K::Int) return a.asInt() == b.asInt();
    if (a.numKind() != K::Real && b.numKind() != K::Real) {
        // Int or Exact on both sides: compare plain digit texts without trailing zero decimals.
        auto norm = [](const Value& v) {
            std::string s = v.numKind() == K::Exact ? v.exactDigits() : std::to_string(v.asInt());
            if (s.find('.') != std::string::npos) {
                while (s.back() == '0') s.pop_back();
                if (s.back() == '.') s.pop_back();
            }
            return s == "-0" ? std::string("0") : s;
        };
        return norm(a) == norm(b);
    }
    return a.asDouble() == b.asDouble();
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
    if (a.type_ != b.type_) return false;
    switch (a.type_) {
        case Type::Nil: return true;
        case Type::Logical: return a.u_.b == b.u_.b;
        case Type::Date: return a.u_.date == b.u_.date;
        case Type::Number: return numbersEqual(a, b);
        case Type::Text:
        case Type::Memo: return a.asText() == b.asText();
        default: return a.p_ == b.p_;
    }
}

// --- Hash ---

std::string Hash::normal(std::string_view key) const { return ci_ ? AsciiLower(key) : std::string(key); }

std::ptrdiff_t Hash::indexOf(std::string_view key) const {
    auto it = index_.find(normal(key));
    return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

void Hash::reindex() {
    index_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) index_[normal(items_[i].first)] = i;
}

void Hash::setCaseInsensitive(bool ci) {
    if (ci == ci_) return;
    ci_ = ci;
    std::vector<std::pair<std::string, Value>> old;
    old.swap(items_);
    index_.clear();
    for (auto& [k, v] : old) set(k, std::move(v));
}

Value& Hash::set(std::string_view key, Value v) {
    auto [it, added] = index_.try_emplace(normal(key), items_.size());
    if (!added) {
        items_[it->second].second = std::move(v);
        return items_[it->second].second;
    }
    items_.emplace_back(std::string(key), std::move(v));
    return items_.back().second;
}

Value* Hash::find(std::string_view key) {
    auto i = indexOf(key);
    return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)].second;
}

const Value* Hash::find(std::string_view key) const {
    auto i = indexOf(key);
    return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)].second;
}

bool Hash::erase(std::string_view key) {
    auto i = indexOf(key);
    if (i < 0) return false;
    items_.erase(items_.begin() + i);
    reindex();
    return true;
}

void Hash::clear() {
    items_.clear();
    index_.clear();
}

// --- emptiness ---

bool IsEmpty(const Value& v) {
    switch (v.type()) {
        case Type::Nil: return true;
        case Type::Number: return v.asDouble() == 0.0;
        case Type::Logical: return !v.asBool();
        case Type::Date: return v.asDate().empty();
        case Type::Array:
        case Type::Hash: return v.size() == 0;
        case Type::Text:
        case Type::Memo: return IsBlank(v.asText());
        case Type::Block:
        case Type::Object: return false;
    }
    return false;
}

// --- the NULL marker ---

namespace {
class SqlNullObject final : public Object {
public:
    [[nodiscard]] std::string className() const override { return "NULL"; }
};
const std::shared_ptr<Object>& sqlNullObject() {
    static const std::shared_ptr<Object> one = std::make_shared<SqlNullObject>();
    return one;
}
}  // namespace

Value SqlNull() { return Value(sqlNullObject()); }

bool IsSqlNull(const Value& v) noexcept { return v.isObject() && v.asObject() == sqlNullObject(); }

}  // namespace vardane
