// The toolkit is started before the first test and stopped after the last; gtest_main owns main, so the
// environment is handed to GoogleTest while the executable loads.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Forms.h"

namespace {

class TVclEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // No display is needed unless the caller asked for one.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        jov::Application->Initialize();
    }
    void TearDown() override { jov::Application->Finalize(); }
};

[[maybe_unused]] ::testing::Environment* const GVclEnvironment =
    ::testing::AddGlobalTestEnvironment(new TVclEnvironment);

} // namespace
