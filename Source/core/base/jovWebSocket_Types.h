// Types shared by the WebSocket, HTTP/2 and component units; enumerations only, no code.
#pragma once

namespace jov {

// How a component hands its events (and a timer its ticks) to the owner: on the thread that raised them,
// queued to the main thread, or run on the main thread while the raising thread waits.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

} // namespace jov
