// The device image passphrase: the passphrase a multicast client opens a streamed image with
// when none is given, built at run time from the device it runs on.
//
// CopyDeviceImagePassphrase answers the cached text when there is one; otherwise the boot
// device is the mounted-from node of "/" (the device's mount table), made raw ("/dev/r..."),
// the platform name is the device tree root's "platform-name" (data, used as NUL-terminated
// text), and DeriveDeviceImagePassphrase builds the text, which is cached for the life of the
// process (a failure is not cached). Thread-safe: the first caller builds, the others wait.
//
// DeriveDeviceImagePassphrase reads the device (at most 4 GiB) once: kSampleRanges ranges of
// kSampleBytes are placed from the SHA-1 digest of the platform name (each position a
// big-endian 32-bit word of the digest modulo the device size; a range is cut at the
// device's end) and sorted with CompareSampleOffsets; a SHA-256 digest is fed a 32-byte block
// (the SHA-256 of the built-in material followed by each range's offset and length, 64-bit
// big-endian), then every chunk of kChunkBytes in order, each followed by the bytes of every
// range that overlaps it. The text is the digest as 64 upper-case hexadecimal characters.
// The built-in material is the setting "DeviceImagePassphraseMaterial" (data of 32 bytes) of
// the domain "com.tavix.blockcast" in "/preferences.plist", with a fixed default; a setting of
// another size or type is ignored. Messages go to standard error: "Couldn't open device %s:
// %s", "Couldn't get block size", "Couldn't get block count", "Device %s is larger than 4 GB"
// (then none); a read error writes "Error reading from device %s at offset %X" and the digest
// of what was fed so far is the answer.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

#include "platform/plist/yk_ref.h"

namespace orv::blockcast {

constexpr int kSampleRanges = 5;
constexpr uint64_t kSampleBytes = 4096;
constexpr uint64_t kChunkBytes = 1u << 20;
constexpr uint64_t kMaxPassphraseDevice = 4ull << 30;

struct SampleRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// qsort-style order of sample ranges by position: negative, 0 or positive.
int CompareSampleOffsets(const SampleRange& a, const SampleRange& b);
std::optional<std::string> DeriveDeviceImagePassphrase(const std::string& raw_node,
                                                       const std::string& platform_name);
std::optional<std::string> CopyDeviceImagePassphrase();
// The property `key` of the device tree's root entry ("RgDeviceTree:/"), or none.
yk::Ref<YkTypeRef> CopyDeviceTreeRootProperty(const char* key);

}  // namespace orv::blockcast
