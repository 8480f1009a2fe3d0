// The error record, the process-wide error handler slot `ErrorBlock`, scoped replacement of
// the handler, the chain of running operations, and the default error handler.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardane/value.h"

namespace vardane {

// General kind of an error, for handlers that treat some kinds alike.
enum class GenCode { None, Argument, Bound, ZeroDiv, NoMethod, Open };

// The error record. A new record has empty texts, no file name and operating-system code 0,
// and allows neither retry, nor default, nor substitution.
struct ErrorRecord {
    std::optional<std::string> SubSystem;    // "???" in messages when absent
    std::optional<long> SubCode;             // "???" in messages when absent
    int Severity = 2;                        // above 1: an error, else a warning
    std::optional<std::string> Description;  // left out of messages when absent
    std::string Operation;
    std::string FileName;
    int OsCode = 0;
    GenCode Gen = GenCode::None;
    bool CanRetry = false;
    bool CanDefault = false;
    bool CanSubstitute = false;
    // What a library error (LibraryError) carries beside its message: an internal error code
    // (9000 and up) or not, the error's own text (the server's error text, or the internal
    // code's text), the extra text of the report, and the statement it belongs to ("" when
    // none: the statement that the server refused, the one at which a MultiQuery run stopped).
    bool Internal = false;
    std::string Text;
    std::string Extra;
    std::string Statement;

    // A record with the common fields set.
    static ErrorRecord Make(std::string subSystem, long subCode, std::string description,
                            std::string operation = {}, GenCode gen = GenCode::None);
    // The record of a library error: SubSystem "TVARDANE" for an internal error, else "MYSQL";
    // Description "Internal Error" or the server's error text, then " " and the extra text;
    // Text the server's text, or for an internal error the text of its code.
    static ErrorRecord LibraryError(long number, bool internal, std::string serverText, std::string extra,
                                    std::string statement = {});
};

// The handler takes the record; what it returns goes back to the raiser.
using ErrorHandler = std::function<Value(const ErrorRecord&)>;

// The handler in force: the innermost scoped handler of this thread (ScopedErrorBlock,
// AbandonOnError), else the process-wide one.
[[nodiscard]] ErrorHandler ErrorBlock();
// Installs a new handler and returns the one it replaces: inside a scope of this thread the
// scope's handler, else the process-wide one (set it before threads start). An empty function
// stands for the default handler.
ErrorHandler ErrorBlock(ErrorHandler next);
// Raises an error: calls the handler in force with the record and returns its result.
Value RaiseError(const ErrorRecord& rec);

// Puts a handler in place for the life of the guard, for this thread only, and restores the
// previous one on every path, the unwinding of an exception included. Scopes nest; a step in
// one thread is never abandoned by an error of another.
class ScopedErrorBlock {
public:
    explicit ScopedErrorBlock(ErrorHandler h);
    ~ScopedErrorBlock();
    ScopedErrorBlock(const ScopedErrorBlock&) = delete;
    ScopedErrorBlock& operator=(const ScopedErrorBlock&) = delete;

private:
    ErrorHandler handler_;
    ErrorHandler* outer_;
};

// Thrown by the handler that AbandonOnError installs; caught by AbandonOnError only.
struct StepAbandoned {
    ErrorRecord record;
    const void* owner;
};

// Runs one step with a handler in force that abandons the step on the first error raised
// through ErrorBlock. Returns the record that abandoned it, or nothing when the step ran to
// its end. The previous handler is back in place afterwards on every path.
template <class F>
std::optional<ErrorRecord> AbandonOnError(F&& step) {
    int tag = 0;
    {
        ScopedErrorBlock guard([&tag](const ErrorRecord& rec) -> Value { throw StepAbandoned{rec, &tag}; });
        try {
            std::forward<F>(step)();
            return std::nullopt;
        } catch (StepAbandoned& a) {
            if (a.owner != &tag) throw;
            return std::move(a.record);
        }
    }
}

// The exception that ThrowOnError turns every error record into. One flat type with the
// properties of the record, as a program that prefers try/catch reads them: the number
// (SubCode), whether it is an internal code, the error's own text (the server's error text,
// the internal code's text, or for other records their description), the statement it belongs
// to ("" when none) and the extra text; what() is the record's message. The record itself is
// kept whole. It is a std::runtime_error, so that a catch of std::exception sees it too.
class Error : public std::runtime_error {
public:
    explicit Error(ErrorRecord rec);
    [[nodiscard]] long number() const noexcept { return record_.SubCode.value_or(0); }
    [[nodiscard]] bool internal() const noexcept { return record_.Internal; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] const std::string& statement() const noexcept { return record_.Statement; }
    [[nodiscard]] const std::string& extra() const noexcept { return record_.Extra; }
    [[nodiscard]] const ErrorRecord& record() const noexcept { return record_; }

private:
    ErrorRecord record_;
    std::string text_;
};

// For the life of the guard, in this thread, every error record raised through ErrorBlock
// (server errors, internal codes, argument and bound errors) is thrown as vardane::Error in
// place of its report; the previous handler is back afterwards on every path. A server object
// with an error callback (bOnError) still reports to its callback: set none to have its errors
// thrown. The library's state stays sound as the exception passes (a MultiQuery run is rolled
// back and reported as 9025, which is thrown then; a query keeps its rows; handles are
// released by their owners), as it does for a step that AbandonOnError abandons.
class ThrowOnError {
public:
    ThrowOnError();
    ThrowOnError(const ThrowOnError&) = delete;
    ThrowOnError& operator=(const ThrowOnError&) = delete;

private:
    ScopedErrorBlock guard_;
};

// Message of a record: "Error" or "Warning", subsystem/subcode, description, file or operation,
// and "(DOS Error n)" when the record carries an operating-system code. Example:
// «Error BASE/1132  Bound error: array access».
[[nodiscard]] std::string ErrorMessage(const ErrorRecord& rec);

// The chain of running operations, for reports. Operations mark themselves with VARDANE_TRACE.
// A method that a row walk calls for every row or field may mark itself only on its ways to an
// error report or a callback, where the chain can be seen (it raises nothing on the others):
// the reports show the same chain, and the walk pays nothing for it.
struct TraceFrame {
    const char* name;
    int line;
};
namespace detail {
// The running operations of each thread (a thread's reports show its own chain); fixed, so
// that marking never allocates.
inline constexpr int kMaxTraceFrames = 256;
inline thread_local TraceFrame traceFrames[kMaxTraceFrames];
inline thread_local int traceDepth = 0;
}  // namespace detail

class TraceScope {
public:
    TraceScope(const char* name, int line) noexcept {
        if (detail::traceDepth < detail::kMaxTraceFrames) detail::traceFrames[detail::traceDepth] = TraceFrame{name, line};
        ++detail::traceDepth;
    }
    ~TraceScope() { --detail::traceDepth; }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};
// The running operations, innermost first.
[[nodiscard]] std::vector<TraceFrame> CallChain();

#define VARDANE_TRACE_CAT2(a, b) a##b
#define VARDANE_TRACE_CAT(a, b) VARDANE_TRACE_CAT2(a, b)
#define VARDANE_TRACE(name) ::vardane::TraceScope VARDANE_TRACE_CAT(vardaneTrace_, __LINE__)(name, __LINE__)

// The report of an error that ends the program, as it goes to standard error: a line break,
// the message (with the operating-system text when the record carries a code), and for each
// running operation, innermost first, a line break and "Called from NAME(LINE)  ": NAME is
// the name the operation marks itself with (VARDANE_TRACE, e.g. TVARDANESRV:SQLQUERY), LINE
// the line of that mark in the library's source.
[[nodiscard]] std::string ErrorReport(const ErrorRecord& rec);

// Ends the process with the exit code: inside RunMain by unwinding to it (so that every object
// on the way out is released), elsewhere with std::exit.
[[noreturn]] void EndProcess(int code);

// The library's default process-wide handler: division by zero with substitution allowed
// yields 0; any other record is written to standard error (ErrorReport) and ends the process
// with exit code 1. A program can put another in place with ErrorBlock (the sample loader
// puts its console message box in front of the same report).
Value DefaultErrorHandler(const ErrorRecord& rec);

// The process ends with this exception when the default handler quits inside RunMain, so that
// every object on the way out is released. It is not a std::exception on purpose: library
// code that catches runtime errors lets it pass.
struct ProcessExit {
    int code;
};
// Runs a program's main routine: returns 0 when it returns, the exit code of ProcessExit when
// the default handler ended the program.
int RunMain(const std::function<void()>& mainRoutine);

}  // namespace vardane
