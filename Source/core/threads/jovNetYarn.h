// The carrier of a task's execution. The schedulers derive their own yarns (a thread, a completion port).
#pragma once

#include "Objects.h"

namespace jov {

class TNetYarn : public TObject {};

} // namespace jov
