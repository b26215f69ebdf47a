/*
 * Runs the server with no arguments and checks its exit status and error prefix.
 */
#include <gtest/gtest.h>

#include "support/process.hpp"

using testing_support::run_server;

TEST(Usage, NoArgumentsFailsWithStatusOne) {
    auto outcome = run_server({});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.err.starts_with("valdrome-server: ")) << outcome.err;
}
