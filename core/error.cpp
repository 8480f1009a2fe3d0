// The error record, the process-wide handler slot, the chain of running operations and the
// default error handler with its report on standard error.
#include "vardane/error.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "vardane/codes.h"

namespace vardane {

// Builds error records and hands a raised one to the handler in force. RaiseError calls the
// thread's innermost scoped handler, or the process-wide one when there is none, and returns its
// result to the code that raised the error; ThrowOnError's handler throws an Error instead. The
// default handler prints the message with the call chain and leaves through EndProcess, whose
// ProcessExit RunMain turns into an exit code.
ErrorRecord ErrorRecord::Make(std::string subSystem, long subCode, std::string description,
                              std::string operation, GenCode gen) {
    ErrorRecord r;
    r.SubSystem = std::move(subSystem);
    r.SubCode = subCode;
    r.Severity = 2;
    r.Description = std::move(description);
    r.Operation = std::move(operation);
    r.Gen = gen;
    return r;
}

ErrorRecord ErrorRecord::LibraryError(long number, bool internal, std::string serverText, std::string extra,
                                      std::string statement) {
    ErrorRecord r;
    r.SubSystem = internal ? "TVARDANE" : "MYSQL";
    r.SubCode = number;
    r.Severity = 2;
    // Reads both texts, so it must come before the moves below that empty them. Server error 5
    // with "gone" and the extra text "t" gives "gone t", which ErrorMessage shows as "Error
    // MYSQL/5  gone t".
    r.Description = (internal ? std::string("Internal Error") : serverText) + " " + extra;
    r.Internal = internal;
    r.Text = internal ? std::string(InternalErrorText(number)) : std::move(serverText);
    r.Extra = std::move(extra);
    r.Statement = std::move(statement);
    return r;
}

namespace {

// The text an exception of a record carries: a library error's own text, else the
// description (with the file or operation), else the whole message.
std::string ownText(const ErrorRecord& rec) {
    if (!rec.Text.empty()) return rec.Text;
    std::string t = rec.Description.value_or("");
    const std::string& where = rec.FileName.empty() ? rec.Operation : rec.FileName;
    if (!where.empty()) t += (t.empty() ? "" : ": ") + where;
    return t;
}

}  // namespace

// The base is initialized first, so the message is made before rec is moved away. text_ then reads
// record_, which the class must therefore declare before text_.
Error::Error(ErrorRecord rec) : std::runtime_error(ErrorMessage(rec)), record_(std::move(rec)), text_(ownText(record_)) {}

ThrowOnError::ThrowOnError() : guard_([](const ErrorRecord& rec) -> Value { throw Error(rec); }) {}

namespace {

ErrorHandler& processSlot() {
    static ErrorHandler handler = DefaultErrorHandler;
    return handler;
}

thread_local ErrorHandler* scopedSlot = nullptr;  // the innermost scoped handler of this thread

ErrorHandler& slot() { return scopedSlot ? *scopedSlot : processSlot(); }

bool mainRunning = false;

}  // namespace

ErrorHandler ErrorBlock() { return slot(); }

ErrorHandler ErrorBlock(ErrorHandler next) {
    ErrorHandler prev = std::move(slot());
    // Inside a ScopedErrorBlock this replaces that block's own handler, and the replacement ends
    // with the block. An empty handler puts the default back, so that RaiseError has something to
    // call.
    slot() = next ? std::move(next) : ErrorHandler(DefaultErrorHandler);
    return prev;
}

Value RaiseError(const ErrorRecord& rec) {
    // A copy, so that a handler that replaces the slot does not destroy itself while it runs.
    ErrorHandler h = slot();
    return h(rec);
}

ScopedErrorBlock::ScopedErrorBlock(ErrorHandler h)
    : handler_(h ? std::move(h) : ErrorHandler(DefaultErrorHandler)), outer_(scopedSlot) {
    // From here the thread points into this object, so blocks must end in the reverse order of
    // their making, on the thread that made them.
    scopedSlot = &handler_;
}

ScopedErrorBlock::~ScopedErrorBlock() { scopedSlot = outer_; }

std::string ErrorMessage(const ErrorRecord& rec) {
    std::string m = rec.Severity > 1 ? "Error" : "Warning";
    m += " ";
    m += rec.SubSystem ? *rec.SubSystem : "???";
    m += '/';
    m += rec.SubCode ? std::to_string(*rec.SubCode) : "???";
    if (rec.Description) m += "  " + *rec.Description;
    if (!rec.FileName.empty())
        m += ": " + rec.FileName;
    else if (!rec.Operation.empty())
        m += ": " + rec.Operation;
    return m;
}

std::vector<TraceFrame> CallChain() {
    using namespace detail;
    std::vector<TraceFrame> chain;
    // Innermost first. The depth may exceed the frames kept: with room for 4 and a depth of 6, i
    // runs from 3 to 0 and the two innermost operations are left out.
    for (int i = (traceDepth < kMaxTraceFrames ? traceDepth : kMaxTraceFrames) - 1; i >= 0; --i)
        chain.push_back(traceFrames[i]);
    return chain;
}

std::string ErrorReport(const ErrorRecord& rec) {
    std::string report(1, '\n');
    report += ErrorMessage(rec);
    if (rec.OsCode != 0) report += " (DOS Error " + std::to_string(rec.OsCode) + ")";
    for (const TraceFrame& f : CallChain())
        report += "\nCalled from " + std::string(f.name) + "(" + std::to_string(f.line) + ")  ";
    return report;
}

void EndProcess(int code) {
    // Throwing unwinds the stack up to RunMain, so the destructors of locals run, which std::exit
    // would skip.
    if (mainRunning) throw ProcessExit{code};
    std::exit(code);
}

Value DefaultErrorHandler(const ErrorRecord& rec) {
    // The one case that returns: the raising code gets 0 as the result of its division and goes
    // on.
    if (rec.Gen == GenCode::ZeroDiv && rec.CanSubstitute) return Value(0);
    const std::string report = ErrorReport(rec);
    std::cout.flush();
    std::fflush(stdout);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    EndProcess(1);
}

int RunMain(const std::function<void()>& mainRoutine) {
    struct Flag {
        // Read before the constructor body sets the flag, so a nested RunMain leaves it true for
        // the outer one.
        bool prev = mainRunning;
        Flag() { mainRunning = true; }
        ~Flag() { mainRunning = prev; }
    } flag;
    try {
        mainRoutine();
    } catch (const ProcessExit& e) {
        return e.code;
    }
    return 0;
}

}  // namespace vardane
