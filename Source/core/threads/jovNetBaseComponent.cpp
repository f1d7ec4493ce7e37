/*
 * Runs the InitializeComponent hook from AfterConstruction, since a virtual call made inside a
 * base constructor would not reach the override of a derived class.
 */
#include "jovNetBaseComponent.h"

namespace jov {

namespace {
const char* const kLibraryVersion = "10.6.2.0";
}

TNetInitializerComponent::TNetInitializerComponent(TComponent* AOwner) : TComponent(AOwner) {}

TNetInitializerComponent::TNetInitializerComponent() : TComponent(nullptr) {}

void TNetInitializerComponent::AfterConstruction() {
    TComponent::AfterConstruction();
    InitializeComponent();
}

std::string TNetBaseComponent::Version() const {
    return kLibraryVersion;
}

} // namespace jov
