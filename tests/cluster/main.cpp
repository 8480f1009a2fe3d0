// Entry of the cluster tests: they run on the private Galera cluster that scripts/test.sh
// starts; without one the program says why and exits with the skip code 77.
#include <gtest/gtest.h>

#include <cstdio>

#include "cluster/cluster.h"
#include "vardane/error.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const std::string why = vardane::test::cluster::SkipReason();
    if (!why.empty()) {
        std::printf("cluster tests skipped: %s\n", why.c_str());
        return 77;
    }
    // An error raised where a test expects none is a test failure, not the end of the process.
    vardane::ErrorBlock([](const vardane::ErrorRecord& r) -> vardane::Value {
        ADD_FAILURE() << "unexpected error raised: " << vardane::ErrorMessage(r);
        return {};
    });
    return RUN_ALL_TESTS();
}
