// The library's one ordered start-up and its shutdown. It lives in the top layer, the one that knows every
// unit, so no lower layer includes what sits above it. Programs and tests call NetLibraryStartUp from main
// before they make any component, and NetLibraryShutDown at the end; nothing starts itself from a static
// initialiser, since the order of those is not defined across units.
//
// Each unit that has a step owns one row of the table in jovNetStartUp.cpp, at its place in the link order.
// A row's start-up work runs only on the first call (its counter goes from 0 to -1) and its shutdown work
// only on the call that balances the last start-up (-1 back to 0), so several users may each start and
// shut down the library. Start-up loads no library and opens no socket: the socket library is loaded when
// the first stack user is made.
#pragma once

namespace jov {

// Runs every row's start-up step in link order. Raised by a step: the rows already started in this call
// are shut down again (last first) and the exception propagates.
void NetLibraryStartUp();
// Runs every row's shutdown step in reverse link order, all of them even when one raises (the first error
// propagates afterwards). A call without a matching start-up does nothing.
void NetLibraryShutDown();

} // namespace jov
