// The address of the server a benchmark runs against, from the VARDANE_* environment
// variables that scripts/server.sh writes (scripts/bench.sh exports them).
#pragma once

#include <cstdlib>
#include <string>

namespace vardane::bench {

inline std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

struct Address {
    std::string host = env("VARDANE_HOST", "127.0.0.1");
    std::string user = env("VARDANE_USER", "vardane");
    std::string password = env("VARDANE_PASSWORD", "");
    long port = std::atol(env("VARDANE_PORT", "3306").c_str());
};

}  // namespace vardane::bench
