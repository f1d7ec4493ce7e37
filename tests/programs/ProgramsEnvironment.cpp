// The program tests make the windows in their own process, as the program's main does: the library is
// started before the first window and the window layer runs on the offscreen platform unless the caller
// chose another.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Vcl.h"
#include "jovNetStartUp.h"

namespace {

class TProgramsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        jov::NetLibraryStartUp();
        jov::Application->Initialize();
    }
    void TearDown() override {
        jov::Application->Finalize();
        jov::NetLibraryShutDown();
    }
};

[[maybe_unused]] ::testing::Environment* const GProgramsEnvironment =
    ::testing::AddGlobalTestEnvironment(new TProgramsEnvironment);

} // namespace
