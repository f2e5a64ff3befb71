// The memory an LZMA or xz decoder may take. A stream's header names its dictionary size,
// and an LZMA header may claim up to 4 GiB; the largest preset uses a 64 MiB dictionary,
// so a decoder that would need more than this refuses the stream (LZMA_MEMLIMIT_ERROR)
// instead of allocating what outside input asks for.
#pragma once

#include <cstdint>

inline constexpr uint64_t kLzmaDecodeMemLimit = uint64_t{256} << 20;
