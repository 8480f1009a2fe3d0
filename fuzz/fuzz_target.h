// What every fuzz target of vardane shares: the libFuzzer entry points it defines, a handler
// that keeps error records from ending the process, and a check that aborts on a broken
// property (libFuzzer and the replay driver both report an abort as a failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vardane/error.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vardane::fuzz {

// Aborts with the property's text when it does not hold.
inline void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property broken: %s\n", what);
        std::abort();
    }
}

// Replaces the default error handler (a message box, then the end of the process) by one
// that drops the record and lets the raiser go on with its failure value.
inline void QuietErrors() {
    ErrorBlock([](const ErrorRecord&) { return Value(); });
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vardane::fuzz
