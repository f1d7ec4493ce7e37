// The JWT server program: the library's start-up, then the window and its message loop, then the
// library's shutdown.
#include <cstdio>
#include <exception>

#include "FJWT_Server.h"
#include "Vcl.h"
#include "jovNetStartUp.h"

using namespace jov;

int main(int argc, char** argv) {
    int rc = 0;
    try {
        NetLibraryStartUp();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jovJWTServer: start-up failed: %s\n", e.what());
        return 1;
    }
    try {
        Application->Initialize(argc, argv);
        Application->MainFormOnTaskbar = true;
        TFRMJWTServer* FRMJWTServer = nullptr;
        Application->CreateForm(FRMJWTServer);
        Application->Run();
        // Frees the window, which stops the server before its memo goes.
        Application->Finalize();
    } catch (const Exception& e) {
        std::fprintf(stderr, "jovJWTServer: %s: %s\n", e.ClassName().c_str(), e.Message().c_str());
        rc = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jovJWTServer: %s\n", e.what());
        rc = 1;
    }
    try {
        NetLibraryShutDown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jovJWTServer: shutdown failed: %s\n", e.what());
        rc = 1;
    }
    return rc;
}
