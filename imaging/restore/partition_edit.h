// Partition editing of the restore flow.
//
// RetypePartition changes partition `id` of the whole disk `disk` ("disk2") in place: the
// type (none keeps it; on GPT "Tavix_HFSX" is written as "Tavix_HFS") and the size in
// sectors (0 keeps it). The map is written again with its contents kept; *id receives the
// partition's identifier after the write, found by its GUID. Results: 0, 22 (no usable
// map), -5343 (no such partition), -206 (a basic-data GPT partition whose size is not a
// multiple of 2,048 sectors), 9 (the size cannot be granted), or the medium's error.
#pragma once

#include <stdint.h>

#include <string>

namespace orv::blockcast {

// A basic-data GPT partition whose size is not a multiple of 2,048 sectors.
constexpr int kUnalignedBasicData = -206;

// A "Tavix_Kipa" partition given a size gets kLoaderReserveSectors more for its loader;
// a "Tavix_HFS" partition written exactly that much short of the size asked for is written
// again with the full size (once); any other difference answers 9. `shared` opens the disk
// as a shared writer.
inline constexpr const char kLoaderPartitionType[] = "Tavix_Kipa";
inline constexpr uint64_t kLoaderReserveSectors = 262144;
int RetypePartition(const std::string& disk, uint32_t* id, const char* type, uint64_t size,
                    bool shared = false);

}  // namespace orv::blockcast
