// Value: the dynamically typed value that every argument, result and member of the library
// carries. Its tag is the one-letter type code; scalars live inline, heavy contents behind
// a shared pointer (arrays and hashes are shared by reference, texts are immutable).
#pragma once

// The library's headers need C++20 or later; the build flags of a program choose which.
#if __cplusplus < 202002L
#error "vardane needs C++20 or later: build with -std=c++20 (or -std=c++23)"
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vardane {

// The type codes; the enumerator value is the letter itself.
enum class Type : char {
    Text = 'C',
    Number = 'N',
    Date = 'D',
    Logical = 'L',
    Memo = 'M',
    Array = 'A',
    Hash = 'H',
    Block = 'B',
    Object = 'O',
    Nil = 'U',
};

// Thrown by the checked accessors (`asText()` and friends) when the Value holds another type.
// This is a programming error of the caller, not a database failure.
class BadValueAccess : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A calendar date, or the empty date. Built from std::chrono calendar types.
class Date {
public:
    constexpr Date() noexcept = default;  // the empty date
    Date(std::chrono::year_month_day ymd) noexcept;  // an invalid date gives the empty date
    Date(int year, unsigned month, unsigned day) noexcept;  // no such day: the empty date
    // A day outside the years -32767 to 32767 gives the empty date.
    static Date fromDays(std::chrono::sys_days days) noexcept;

    [[nodiscard]] bool empty() const noexcept { return days_ == kEmpty; }
    // Only for a non-empty date.
    [[nodiscard]] std::chrono::year_month_day ymd() const noexcept;
    [[nodiscard]] std::chrono::sys_days days() const noexcept;
    [[nodiscard]] int year() const noexcept;
    [[nodiscard]] unsigned month() const noexcept;
    [[nodiscard]] unsigned day() const noexcept;

    friend bool operator==(Date a, Date b) noexcept { return a.days_ == b.days_; }
    friend auto operator<=>(Date a, Date b) noexcept { return a.days_ <=> b.days_; }

private:
    static constexpr std::int32_t kEmpty = INT32_MIN;
    std::int32_t days_ = kEmpty;
};

class Value;
class Hash;
using Args = std::span<const Value>;
using Block = std::function<Value(Args)>;
using ArrayData = std::vector<Value>;

// Base of the objects that an `O` Value can hold.
class Object {
public:
    virtual ~Object() = default;
    [[nodiscard]] virtual std::string className() const = 0;
};

class Value {
public:
    // How a number is held: a 64-bit integer, a double, or the exact decimal digits of the text
    // it was read from (wide integers and decimals keep every digit that way).
    enum class NumKind : std::uint8_t { Int, Real, Exact };

    Value() noexcept = default;  // nil
    Value(std::nullptr_t) noexcept {}  // nil
    Value(bool b) noexcept : type_(Type::Logical) { u_.b = b; }
    // A character or a pointer never becomes a number or a logical by accident: these do not
    // compile (a text is a string or a string literal; a null pointer constant is nil).
    Value(char) = delete;
    Value(wchar_t) = delete;
    Value(char8_t) = delete;
    Value(char16_t) = delete;
    Value(char32_t) = delete;
    template <class T>
        requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_function_v<T>)
    Value(T*) = delete;
    Value(int i) noexcept : Value(static_cast<long long>(i)) {}
    Value(long i) noexcept : Value(static_cast<long long>(i)) {}
    Value(long long i) noexcept;
    Value(unsigned i) noexcept : Value(static_cast<long long>(i)) {}
    Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}
    Value(unsigned long long i);
    Value(double d);
    Value(const char* s);
    Value(std::string_view s);
    Value(const std::string& s) : Value(std::string_view(s)) {}
    Value(std::string&& s);
    Value(Date d) noexcept : type_(Type::Date) { u_.date = d; }
    Value(std::chrono::year_month_day d) noexcept : Value(Date(d)) {}
    Value(std::initializer_list<Value> items);  // an array
    Value(ArrayData items);                     // an array
    Value(std::shared_ptr<Object> obj);         // an object (nil for a null pointer)
    Value(Block b);                             // a callback (nil for an empty function)
    template <class F>
        requires(!std::is_convertible_v<F, std::string_view> && !std::is_same_v<std::decay_t<F>, Value> &&
                 !std::is_same_v<std::decay_t<F>, Block> && std::is_invocable_v<F&, Args>)
    Value(F f) : Value(wrapBlock(std::move(f))) {}

    // Limits of a number's text form. A width of 0 means none: the number is written in its
    // plain form. A number built in C++ carries 0 to kMaxDecimals decimals and a width of 0 to
    // kMaxWidth: a count below is taken as 0, one above as the limit.
    static constexpr int kMaxDecimals = 65535;
    static constexpr int kMaxWidth = 65535;

    // Factories for what has no natural C++ source type.
    static Value memo(std::string text);
    // A floating-point number with that width and decimals (clamped to the limits above).
    static Value number(double d, int width, int decimals);
    // An integer with that width (clamped to 0 to kMaxWidth).
    static Value integer(long long i, int width);
    // Reads "the number a text begins with": leading spaces, tabs, CR and LF skipped, an optional
    // sign, digits with at most one ".", up to the first other character. No digits give 0.
    // The result keeps the decimals of the text read (every one, beyond kMaxDecimals too) and
    // its exact digits; its width is that of the text read, widened to its plain form where
    // that is longer (".5" is read as 0.5 of width 3). The limits of C++-built numbers do not
    // apply; a width beyond INT32_MAX (a text of more than 2 GiB) is outside the range.
    static Value numberFromText(std::string_view text);
    static Value emptyDate() noexcept { return Value(Date()); }
    static Value array(std::size_t n = 0);  // n nils
    static Value hash(bool caseInsensitive = false);

    [[nodiscard]] Type type() const noexcept { return type_; }
    [[nodiscard]] char letter() const noexcept { return static_cast<char>(type_); }
    [[nodiscard]] bool isNil() const noexcept { return type_ == Type::Nil; }
    [[nodiscard]] bool isText() const noexcept { return type_ == Type::Text || type_ == Type::Memo; }
    [[nodiscard]] bool isMemo() const noexcept { return type_ == Type::Memo; }
    [[nodiscard]] bool isNumber() const noexcept { return type_ == Type::Number; }
    [[nodiscard]] bool isDate() const noexcept { return type_ == Type::Date; }
    [[nodiscard]] bool isLogical() const noexcept { return type_ == Type::Logical; }
    [[nodiscard]] bool isArray() const noexcept { return type_ == Type::Array; }
    [[nodiscard]] bool isHash() const noexcept { return type_ == Type::Hash; }
    [[nodiscard]] bool isBlock() const noexcept { return type_ == Type::Block; }
    [[nodiscard]] bool isObject() const noexcept { return type_ == Type::Object; }

    // Checked accessors: each throws BadValueAccess when the Value holds another type. (The
    // common cases are inline; row walks call them for every field.) An accessor that hands out
    // a reference into the Value does so only for a Value that outlives the reference: on a
    // temporary (`q->FieldGet("email").asText()`) it returns a copy, so that a reference kept
    // from it (`const std::string& r = ...`, a range-for over it) never dangles nor changes
    // when the temporary's storage is reused for the next row.
    [[nodiscard]] const std::string& asText() const& {  // C or M
        if (!isText()) expect(Type::Text);
        return *static_cast<const std::string*>(p_.get());
    }
    [[nodiscard]] std::string asText() const&& {
        if (!isText()) expect(Type::Text);
        return *static_cast<const std::string*>(p_.get());
    }
    [[nodiscard]] bool asBool() const {
        expect(Type::Logical);
        return u_.b;
    }
    [[nodiscard]] Date asDate() const {
        expect(Type::Date);
        return u_.date;
    }
    // A number, its fraction dropped. Throws std::out_of_range (with the number in the text)
    // when that is not a 64-bit integer: NaN, an infinity, or beyond -2^63 to 2^63-1.
    [[nodiscard]] long long asInt() const {
        if (type_ == Type::Number && kind_ == NumKind::Int) return u_.i;
        return asIntOther();
    }
    // The same without throwing: nothing for a non-number or a number out of range.
    [[nodiscard]] std::optional<long long> tryInt() const noexcept {
        if (type_ == Type::Number && kind_ == NumKind::Int) return u_.i;
        return tryIntOther();
    }
    // A number, its fraction dropped, held within -2^63 to 2^63-1 (beyond them: the nearer
    // end; NaN: 0). For counts and positions where a huge number means "as far as it goes".
    // Throws BadValueAccess for a non-number.
    [[nodiscard]] long long asIntClamped() const {
        if (type_ == Type::Number && kind_ == NumKind::Int) return u_.i;
        return asIntClampedOther();
    }
    [[nodiscard]] double asDouble() const {  // a number, as near as a double gets
        expect(Type::Number);
        return kind_ == NumKind::Int ? static_cast<double>(u_.i) : u_.d;
    }
    // The shared list and hash: changes show in every copy. On a temporary, a copy of the
    // elements (changes to it show nowhere else).
    [[nodiscard]] ArrayData& asArray() const&;
    [[nodiscard]] ArrayData asArray() const&&;
    [[nodiscard]] Hash& asHash() const&;
    [[nodiscard]] Hash asHash() const&&;
    [[nodiscard]] const Block& asBlock() const&;
    [[nodiscard]] Block asBlock() const&&;
    [[nodiscard]] const std::shared_ptr<Object>& asObject() const&;
    [[nodiscard]] std::shared_ptr<Object> asObject() const&&;

    // Number details (only for numbers).
    [[nodiscard]] NumKind numKind() const {
        expect(Type::Number);
        return kind_;
    }
    [[nodiscard]] int width() const;     // 0: none
    [[nodiscard]] int decimals() const;  // 0 for an integer
    // The exact digits of an Exact number: optional "-", digits, optional "." and decimals.
    [[nodiscard]] const std::string& exactDigits() const&;
    [[nodiscard]] std::string exactDigits() const&&;

    // 1-based element access of an array; checked (throws std::out_of_range / BadValueAccess).
    // On a temporary, a copy of the element.
    [[nodiscard]] Value& operator[](std::size_t n) const&;
    [[nodiscard]] Value operator[](std::size_t n) const&&;
    [[nodiscard]] std::size_t size() const;  // elements of an array or hash, bytes of a text

    // Calls a callback with positional arguments; throws BadValueAccess for a non-callback.
    Value operator()(std::initializer_list<Value> args = {}) const;
    Value call(Args args) const;

    // Exact equality: same type and same content; numbers by value; arrays, hashes,
    // callbacks and objects by identity.
    friend bool operator==(const Value& a, const Value& b);

    [[nodiscard]] static const char* typeName(Type t) noexcept;

private:
    friend class ValueReuse;
    template <class F>
    static Block wrapBlock(F f) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Args>>) {
            return [f = std::move(f)](Args a) mutable -> Value {
                f(a);
                return Value();
            };
        } else {
            return [f = std::move(f)](Args a) mutable -> Value { return Value(f(a)); };
        }
    }
    void expect(Type t) const {
        if (type_ != t) badAccess(t);
    }
    [[noreturn]] void badAccess(Type t) const;
    // The integer accessors for what is not an Int number.
    [[nodiscard]] long long asIntOther() const;
    [[nodiscard]] std::optional<long long> tryIntOther() const noexcept;
    [[nodiscard]] long long asIntClampedOther() const;
    static constexpr std::uint16_t kDecFromDigits = 0xFFFF;

    Type type_ = Type::Nil;
    NumKind kind_ = NumKind::Int;
    std::uint16_t dec_ = 0;  // an Exact number with kDecFromDigits or more: count its digits
    std::int32_t width_ = 0;
    union U {
        bool b;
        long long i;
        double d;
        Date date;
        constexpr U() noexcept : i(0) {}
    } u_;
    std::shared_ptr<void> p_;  // text, exact digits, array, hash, callback or object
};

static_assert(sizeof(Value) == 32,
              "a Value is 32 bytes: its type and number details (8), 8 bytes inline and one shared pointer (16)");

// The type of an argument that takes a list (columns, values, names, statements). A brace
// list is a list of its elements whatever their number, on every compiler: {v} is a list of
// one, even when v is a Value (a Value parameter would read those braces as a copy of v under
// some compilers' rules and as a list of one under others'), {} is nil, and {Value{1, 2}} is a
// list whose one element is an array. Anything else that makes a Value (an array Value, a
// text) is taken as that Value. It is a Value, and is read as one by the call.
class ValueList : public Value {
public:
    ValueList() = default;
    ValueList(std::initializer_list<Value> items) : Value(items) {}
    ValueList(const Value& v) : Value(v) {}
    ValueList(Value&& v) : Value(std::move(v)) {}
    // Never a Value nor a ValueList (the constraint): copies and moves stay with the
    // constructors above.
    template <class T>
        requires(!std::is_base_of_v<Value, std::remove_cvref_t<T>> && std::is_constructible_v<Value, T &&>)
    ValueList(T&& v) : Value(std::forward<T>(v)) {}  // NOLINT(bugprone-forwarding-reference-overload)
};

// Makes values one after another (one column's values row after row) and reuses the text
// storage of the last one it made for the next, once no copy of that one is held any more:
// the steady state of such a loop allocates nothing. A Value it handed out never changes:
// while a copy is held anywhere, the next value gets storage of its own. One thread at a time.
class ValueReuse {
public:
    // The text `s` followed by `pad` spaces (a `C` Value).
    [[nodiscard]] Value text(std::string_view s, std::size_t pad = 0);
    // Value::numberFromText(text); when `stop` is given it receives the position after the
    // last character read, or std::string_view::npos when the text begins with no number.
    [[nodiscard]] Value numberFromText(std::string_view text, std::size_t* stop = nullptr);
    // Lets go of the storage kept for the next value.
    void clear() noexcept { last_ = Value(); }

private:
    // The text storage of last_ when it may be written: no copy shares it (and it is not far
    // larger than `need`, after one huge value).
    [[nodiscard]] std::string* reusable(std::size_t need) noexcept {
        if (!last_.p_ || last_.p_.use_count() != 1) return nullptr;
        // The last copy may have gone in another thread: what it read comes before the writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(last_.isText() || (last_.type_ == Type::Number && last_.kind_ == Value::NumKind::Exact))) return nullptr;
        auto* s = static_cast<std::string*>(last_.p_.get());
        if (s->capacity() > 4096 && s->capacity() / 4 > need) return nullptr;
        return s;
    }
    Value last_;  // the last value made with text storage; its copies share that storage
};

// A hash from text keys to Values in insertion order; key matching can ignore letter case
// (ASCII letters only).
class Hash {
public:
    explicit Hash(bool caseInsensitive = false) : ci_(caseInsensitive) {}
    [[nodiscard]] bool caseInsensitive() const noexcept { return ci_; }
    // Changes the key matching; keys that then collide keep the later value.
    void setCaseInsensitive(bool ci);
    // Stores a value under a key, replacing the value of a matching key.
    Value& set(std::string_view key, Value v);
    // The value under a matching key, or nullptr. The pointer is valid until the next change.
    [[nodiscard]] Value* find(std::string_view key);
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
    bool erase(std::string_view key);
    void clear();
    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
    [[nodiscard]] const std::vector<std::pair<std::string, Value>>& items() const noexcept { return items_; }

private:
    [[nodiscard]] std::ptrdiff_t indexOf(std::string_view key) const;
    [[nodiscard]] std::string normal(std::string_view key) const;
    void reindex();
    bool ci_;
    std::vector<std::pair<std::string, Value>> items_;
    std::unordered_map<std::string, std::size_t> index_;  // matching form of a key -> position
};

// Empty: nil, the number 0, false, the empty date, an array or hash without elements, or a
// text of nothing but spaces, tabs, line feeds and carriage returns. A callback is never empty.
[[nodiscard]] bool IsEmpty(const Value& v);

// SQL NULL as a value to write: an `O` Value holding the one NULL object of the process, which
// FieldPut and Save, Insert, Update and a prepared statement write as NULL (nil keeps its own
// meaning there: the empty text literal). Every SqlNull() is equal to every other.
[[nodiscard]] Value SqlNull();
// True for SqlNull().
[[nodiscard]] bool IsSqlNull(const Value& v) noexcept;

}  // namespace vardane
