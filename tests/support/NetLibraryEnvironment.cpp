// Compiled into every test executable on the network library: the library is started once before the
// first test and shut down after the last, as a program's main would do. gtest_main owns main, so the
// environment is handed to GoogleTest while the executable loads; GoogleTest keeps and frees it, and
// runs SetUp only when tests run (not when they are only listed).
#include <gtest/gtest.h>

#include "jovNetStartUp.h"

namespace {

class TNetLibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { jov::NetLibraryStartUp(); }
    void TearDown() override { jov::NetLibraryShutDown(); }
};

[[maybe_unused]] ::testing::Environment* const GNetLibraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new TNetLibraryEnvironment);

} // namespace
