// The main of every test program: GoogleTest's run, whose exit status tells
// a skip apart from a pass. A run with a failure ends with 1; a run in which
// nothing failed but a case skipped ends with kSkippedStatus, which CTest
// counts as skipped (cmake/tamsel_test_groups.cmake); otherwise 0.

#include <gtest/gtest.h>

namespace {

// Autoconf's and Automake's status for a skipped test.
constexpr int kSkippedStatus = 77;

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (RUN_ALL_TESTS() != 0) return 1;
    return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkippedStatus : 0;
}
