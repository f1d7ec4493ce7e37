// The roots of the socket layer's components. Every component is initialised through one virtual hook,
// InitializeComponent, which runs once the object is complete (create components with New<T>).
#pragma once

#include <string>

#include "Objects.h"

namespace jov {

class TNetInitializerComponent : public TComponent {
public:
    explicit TNetInitializerComponent(TComponent* AOwner);
    TNetInitializerComponent();

    // Announces the component to its owner, then runs InitializeComponent.
    void AfterConstruction() override;

protected:
    // Sets the component's defaults and creates its parts; overrides call the inherited hook first.
    virtual void InitializeComponent() {}
    // The component is being read from stored properties.
    bool InLoadingState() const { return ComponentState().Contains(csLoading); }
    // The component lives in a form designer.
    bool InDesignState() const { return ComponentState().Contains(csDesigning); }
};

class TNetBaseComponent : public TNetInitializerComponent {
public:
    explicit TNetBaseComponent(TComponent* AOwner = nullptr) : TNetInitializerComponent(AOwner) {}

    std::string Version() const;
};

} // namespace jov
