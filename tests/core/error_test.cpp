// Error records, the handler slot and its scoped replacement, the call chain and the default
// handler's report.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vardane/error.h"

using namespace vardane;

TEST(ErrorRecord, MessageNamesSubsystemCodeDescriptionAndOperation) {
    ErrorRecord none;
    none.Severity = 1;
    ErrorRecord withFile = ErrorRecord::Make("BASE", 2011, "Open error", "FOPEN");
    withFile.FileName = "x.txt";
    ErrorRecord os = ErrorRecord::Make("BASE", 1, "X");
    os.OsCode = 2;
    const std::pair<ErrorRecord, const char*> cases[] = {
        {ErrorRecord::Make("BASE", 1132, "Bound error", "array access"), "Error BASE/1132  Bound error: array access"},
        {ErrorRecord::Make("TVARDANE", 9025, "Internal Error "), "Error TVARDANE/9025  Internal Error "},
        {none, "Warning \?\?\?/\?\?\?"},
        {withFile, "Error BASE/2011  Open error: x.txt"},
        {os, "Error BASE/1  X"},
    };
    for (const auto& [rec, text] : cases) EXPECT_EQ(ErrorMessage(rec), text);
}

TEST(ErrorBlock, ScopedReplacementIsRestoredOnEveryPath) {
    int outer = 0;
    ScopedErrorBlock base([&outer](const ErrorRecord&) {
        ++outer;
        return Value();
    });
    // Abandoned, completed, and left by an exception: the outer handler is back each time.
    auto abandoned = AbandonOnError([] { RaiseError(ErrorRecord::Make("X", 1, "first")); FAIL(); });
    ASSERT_TRUE(abandoned.has_value());
    EXPECT_EQ(*abandoned->Description, "first");
    EXPECT_FALSE(AbandonOnError([] {}).has_value());
    EXPECT_THROW(AbandonOnError([] { throw std::runtime_error("x"); }), std::runtime_error);
    RaiseError(ErrorRecord::Make("X", 2, "after"));
    // Only "after" was counted: "first" went to the handler of its own step, and a count of 2
    // would mean that it had leaked to the outer one.
    EXPECT_EQ(outer, 1);
}

TEST(ErrorBlock, NestedStepsAbandonOnlyTheInnermost) {
    bool innerAbandoned = false, outerReached = false;
    auto outer = AbandonOnError([&] {
        // The raise ends the inner step alone, so control goes on to the next line. The code 2
        // checked at the end shows that the outer step returned its own record, not the inner one.
        innerAbandoned = AbandonOnError([] { RaiseError(ErrorRecord::Make("X", 1, "inner")); }).has_value();
        outerReached = true;
        RaiseError(ErrorRecord::Make("X", 2, "outer"));
    });
    EXPECT_TRUE(innerAbandoned);
    EXPECT_TRUE(outerReached);
    ASSERT_TRUE(outer);
    EXPECT_EQ(*outer->SubCode, 2);
}

TEST(CallChain, ListsRunningOperationsInnermostFirst) {
    VARDANE_TRACE("OUTER");
    std::vector<TraceFrame> chain;
    {
        // This entry lasts until the closing brace, so the chain is copied inside the block;
        // afterwards OUTER is innermost again.
        VARDANE_TRACE("INNER");
        chain = CallChain();
    }
    ASSERT_GE(chain.size(), 2u);
    EXPECT_STREQ(chain[0].name, "INNER");
    EXPECT_STREQ(chain[1].name, "OUTER");
    EXPECT_STREQ(CallChain()[0].name, "OUTER");
}

TEST(DefaultErrorHandler, DivisionByZeroWithSubstitutionYieldsZero) {
    ErrorRecord r = ErrorRecord::Make("BASE", 1340, "Zero divisor", "/", GenCode::ZeroDiv);
    r.CanSubstitute = true;
    // The handler is called directly, so whichever one is installed plays no part.
    EXPECT_EQ(DefaultErrorHandler(r), Value(0));
}

// EXPECT_EXIT runs the block in a child process, so the quit does not end the test program. The
// pattern is matched against the child's standard error; it accepts any line number, so moving the
// code does not break it.
TEST(DefaultErrorHandlerDeathTest, QuitWritesTheReportAndEndsWithCode1) {
    // Standard input is no terminal here, so no box is drawn and "Quit" is taken at once.
    EXPECT_EXIT(
        {
            VARDANE_TRACE("MAIN");
            VARDANE_TRACE("CONNECTTO");
            RaiseError(ErrorRecord::Make("BASE", 1132, "Bound error", "array access"));
        },
        testing::ExitedWithCode(1),
        "^\nError BASE/1132  Bound error: array access\nCalled from CONNECTTO\\([0-9]+\\)  \nCalled from MAIN\\([0-9]+\\)  ");
}

TEST(RunMain, TurnsTheDefaultHandlersQuitIntoAnExitCode) {
    testing::internal::CaptureStderr();
    const int code = RunMain([] { RaiseError(ErrorRecord::Make("BASE", 1, "x")); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    // The 16 characters are the leading newline and "Error BASE/1  x"; what the report writes
    // after them is not compared.
    EXPECT_EQ(err.substr(0, 16), "\nError BASE/1  x");
    EXPECT_EQ(RunMain([] {}), 0);
}

// A scoped handler and the chain of running operations belong to their thread: a step in one
// thread is not abandoned by an error raised in another, and each report shows its own chain.
TEST(ErrorBlock, ScopedHandlersAndCallChainsArePerThread) {
    std::vector<std::string> processWide;
    // The process-wide slot returns the handler it replaces, which is kept to be put back. The new
    // one refers to a local vector, so it must not outlive this test.
    const ErrorHandler before = ErrorBlock([&](const ErrorRecord& r) {
        processWide.push_back(*r.Description + " " + CallChain()[0].name);
        return Value();
    });
    // Stage 1 means that the step's scoped handler is in place, stage 2 that the other thread has
    // finished raising. This forces the foreign error to fall inside the step.
    std::atomic<int> stage{0};
    std::optional<ErrorRecord> abandoned;
    std::thread stepThread([&] {
        VARDANE_TRACE("STEP");
        abandoned = AbandonOnError([&] {
            stage = 1;
            while (stage != 2) std::this_thread::yield();  // the other thread raises meanwhile
            RaiseError(ErrorRecord::Make("BASE", 2, "own"));
        });
    });
    while (stage != 1) std::this_thread::yield();
    std::thread other([&] {
        VARDANE_TRACE("OTHER");
        RaiseError(ErrorRecord::Make("BASE", 1, "other"));
    });
    // Joined before the stage moves on; otherwise the step could end before the other thread has
    // raised, and the test would prove nothing.
    other.join();
    stage = 2;
    // After this join no thread is left that could raise into the handler being replaced, and the
    // plain optional written by the step can be read.
    stepThread.join();
    ErrorBlock(before);
    // One entry, made of the description and the raising thread's innermost operation: "own"
    // stayed with its step, and STEP did not show in the other thread's chain.
    EXPECT_EQ(processWide, (std::vector<std::string>{"other OTHER"}));
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(*abandoned->Description, "own");
}
