// The panel of the window layer: a container with a bevel and an optional centred caption.
#pragma once

#include "Controls.h"

namespace jov {

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* AOwner);
    TBevelCut BevelOuter() const { return FBevelOuter; }
    void SetBevelOuter(TBevelCut value);

private:
    TBevelCut FBevelOuter = bvRaised;
};

} // namespace jov
