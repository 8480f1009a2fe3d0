// Value, Date and Hash: construction, checked access, equality and emptiness.
#include "vardane/value.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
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

int digitsOf(long long i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    return static_cast<int>(r.ptr - buf);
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
    // The calendar types keep only a short or a byte: a value beyond them would wrap into
    // another valid date.
    if (y < -32767 || y > 32767 || m > 12 || d > 31) return;
    *this = Date(year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}});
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

Value::Value(long long i) noexcept : type_(Type::Number), kind_(NumKind::Int), width_(defaultWidth(digitsOf(i), 0)) {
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

Value Value::numberFromText(std::string_view text) {
    std::size_t p = 0;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
    const std::size_t start = p;
    bool neg = false;
    if (p < text.size() && (text[p] == '-' || text[p] == '+')) neg = text[p++] == '-';
    // First pass: the digit counts (leading zeros of the integer part dropped) and, while it
    // fits, the digits as one integer.
    const std::size_t digitsAt = p;
    std::size_t intCount = 0, decCount = 0;
    long long mantissa = 0;
    bool dot = false, any = false, nonZero = false;
    for (; p < text.size(); ++p) {
        const char c = text[p];
        if (c >= '0' && c <= '9') {
            any = true;
            if (dot) {
                ++decCount;
            } else {
                if (c == '0' && intCount == 0) continue;
                ++intCount;
            }
            nonZero = nonZero || c != '0';
            if (intCount + decCount <= 18) mantissa = mantissa * 10 + (c - '0');
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (!any) return Value::integer(0, 1);
    // The width of the text read, or of the plain form when that is longer: a "0" comes before
    // a "." that starts the digits.
    const std::size_t plainLength =
        (neg && nonZero ? 1 : 0) + std::max<std::size_t>(intCount, 1) + (decCount > 0 ? 1 + decCount : 0);
    const int width = textWidth(std::max(p - start, plainLength));
    if (decCount == 0 && intCount <= 18) {
        Value v(neg ? -mantissa : mantissa);
        v.width_ = width;
        return v;
    }
    if (intCount + decCount <= 15) {
        // Up to 15 digits a double holds the decimal exactly enough to give every digit back:
        // the quotient of two exact doubles is the double nearest to the decimal.
        static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const double d = static_cast<double>(mantissa) / kPow10[decCount];
        Value v(Value::number(neg && nonZero ? -d : d, 0, static_cast<int>(decCount)));
        v.width_ = width;
        return v;
    }
    // Wider numbers keep their exact digits.
    std::string digits;
    digits.reserve(intCount + decCount);
    for (std::size_t i = digitsAt; i < p; ++i)
        if (text[i] != '.') digits.push_back(text[i]);
    digits.erase(0, digits.size() - intCount - decCount);  // the leading zeros
    const bool zero = !nonZero;
    std::string exact;
    exact.reserve(digits.size() + 3);
    if (neg && !zero) exact.push_back('-');
    if (intCount == 0) exact.push_back('0');
    exact.append(digits, 0, intCount);
    if (decCount > 0) {
        exact.push_back('.');
        exact.append(digits, intCount, decCount);
    }
    Value v;
    v.type_ = Type::Number;
    v.kind_ = NumKind::Exact;
    v.width_ = width;
    v.dec_ = static_cast<std::uint16_t>(std::min<std::size_t>(decCount, kDecFromDigits));
    v.u_.d = std::strtod(exact.c_str(), nullptr);
    v.p_ = std::make_shared<std::string>(std::move(exact));
    return v;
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

void Value::expect(Type t) const {
    if (type_ != t)
        throw BadValueAccess(std::string("Value holds ") + typeName(type_) + ", not " + typeName(t));
}

const std::string& Value::asText() const {
    if (!isText()) expect(Type::Text);
    return *static_cast<const std::string*>(p_.get());
}

bool Value::asBool() const {
    expect(Type::Logical);
    return u_.b;
}

Date Value::asDate() const {
    expect(Type::Date);
    return u_.date;
}

std::optional<long long> Value::tryInt() const noexcept {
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

long long Value::asInt() const {
    expect(Type::Number);
    if (const std::optional<long long> i = tryInt()) return *i;
    throw std::out_of_range("number " + (kind_ == NumKind::Exact ? exactDigits() : std::to_string(u_.d)) +
                            " is outside the 64-bit integer range");
}

long long Value::asIntClamped() const {
    expect(Type::Number);
    if (const std::optional<long long> i = tryInt()) return *i;
    const double d = asDouble();
    if (d != d) return 0;
    return d < 0 ? INT64_MIN : INT64_MAX;
}

double Value::asDouble() const {
    expect(Type::Number);
    return kind_ == NumKind::Int ? static_cast<double>(u_.i) : u_.d;
}

ArrayData& Value::asArray() const {
    expect(Type::Array);
    return *static_cast<ArrayData*>(p_.get());
}

Hash& Value::asHash() const {
    expect(Type::Hash);
    return *static_cast<Hash*>(p_.get());
}

const Block& Value::asBlock() const {
    expect(Type::Block);
    return *static_cast<const Block*>(p_.get());
}

const std::shared_ptr<Object>& Value::asObject() const {
    expect(Type::Object);
    return *static_cast<const std::shared_ptr<Object>*>(p_.get());
}

Value::NumKind Value::numKind() const {
    expect(Type::Number);
    return kind_;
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

const std::string& Value::exactDigits() const {
    expect(Type::Number);
    if (kind_ != NumKind::Exact) throw BadValueAccess("number holds no exact digits");
    return *static_cast<const std::string*>(p_.get());
}

Value& Value::operator[](std::size_t n) const {
    ArrayData& a = asArray();
    if (n < 1 || n > a.size()) throw std::out_of_range("array element " + std::to_string(n) + " of " + std::to_string(a.size()));
    return a[n - 1];
}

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

}  // namespace vardane
