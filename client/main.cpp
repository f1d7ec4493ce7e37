// The JWT client program: the library's start-up, then the window and its message loop, then the
// library's shutdown.
#include <cstdio>
#include <exception>

#include "FJWT_Client.h"
#include "Vcl.h"
#include "jovNetStartUp.h"

using namespace jov;

int main(int argc, char** argv) {
    int rc = 0;
    try {
        NetLibraryStartUp();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jovJWT_Client: start-up failed: %s\n", e.what());
        return 1;
    }
    try {
        Application->Initialize(argc, argv);
        Application->MainFormOnTaskbar = true;
        TFRMJWT_Client* FRMJWT_Client = nullptr;
        Application->CreateForm(FRMJWT_Client);
        Application->Run();
        // Frees the window, which closes its connection before its memo goes.
        Application->Finalize();
    } catch (const Exception& e) {
        std::fprintf(stderr, "jovJWT_Client: %s: %s\n", e.ClassName().c_str(), e.Message().c_str());
        rc = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jovJWT_Client: %s\n", e.what());
        rc = 1;
    }
    try {
        NetLibraryShutDown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jovJWT_Client: shutdown failed: %s\n", e.what());
        rc = 1;
    }
    return rc;
}
