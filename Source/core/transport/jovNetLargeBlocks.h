// Large buffers (a message of several MiB, the frame that carries it): kept for the next one while they
// come one after another, and given back to the system, pages and all, once they stop coming.
#pragma once

#include <cstddef>
#include <string>

#include "jovNetGlobal.h"

namespace jov {

// Buffers from this size on are kept and released here.
inline constexpr size_t NetLargeBlockMin = size_t(1) << 20;
// A kept buffer nobody took for this long is freed.
inline constexpr int NetLargeBlockQuietMs = 1000;
// At most this many kept buffers of each kind, and this many octets in all (what passes the limits is freed
// at once).
inline constexpr size_t NetLargeBlocksKeptMax = 8;
inline constexpr size_t NetLargeBlocksKeptOctetsMax = size_t(256) << 20;

// Gives the whole pages inside a block of ACapacity octets at AData back to the system (their contents are
// lost; touched again they come back zeroed). The allocator keeps a freed block at the top of a thread's
// heap, resident for as long as nothing takes it again, and freeing a mapped block of several MiB raises
// the size from which it maps blocks at all: a burst of large messages on many threads left hundreds of
// MiB resident. The block's edges, where the allocator keeps its records, are left alone. Blocks under
// NetLargeBlockMin are left as they are. For a block about to be freed, which nobody reads again.
void NetReleaseBlockPages(void* AData, size_t ACapacity);

// An empty string with room for ACapacity octets: a kept one when one is large enough (its pages are
// there already: no page faults filling it), else a new one. Under NetLargeBlockMin always a new one.
std::string NetTakeLargeText(size_t ACapacity);
// A string of ASize octets whose contents are not set, for a caller that writes them all before it reads
// any: a kept one when one is large enough, of which only what lies past its former length is written
// (zeros), else a new one, zeroed. Filling a kept text of 16 MiB wrote 16 MiB of zeros first.
std::string NetTakeLargeTextOfSize(size_t ASize);
// Hands a string back that its owner is done with: kept for NetLargeBlockQuietMs when large, else (and
// when the limits are reached) freed with its pages given back. AText is left empty.
void NetGiveLargeText(std::string& AText);
// The same for octet arrays (empty, with room for ACapacity).
TNetBytes NetTakeLargeBytes(size_t ACapacity);
void NetGiveLargeBytes(TNetBytes& ABytes);
// The buffers kept now, and their octets (capacities).
size_t NetLargeBlocksKept();
size_t NetLargeBlocksKeptOctets();
// Frees every kept buffer now.
void NetFreeLargeBlocks();

} // namespace jov
