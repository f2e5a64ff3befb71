// Message framing of the host protocol: a 4-byte unsigned big-endian length followed by
// exactly that many bytes.
//
// ReadFrame reads one frame into body. It never allocates what the peer announces: the body
// grows as bytes arrive, and an announced length above `max` (64 MiB by default) is refused
// before anything is read. Every failure is logged with the receive texts of the protocol
// (each line followed by one extra newline) and returns false; the connection is then
// unusable. WriteFrame sends the length and the bytes, looping over partial sends; it logs
// "send(%d, %lu) failed: %s" and returns false on failure. Sockets are blocking.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace tolvar {

constexpr uint32_t kMaxFrame = 64u << 20;

bool ReadFrame(int sock, std::vector<uint8_t>* body, uint32_t max = kMaxFrame);
bool WriteFrame(int sock, const void* data, size_t len);

}  // namespace tolvar
