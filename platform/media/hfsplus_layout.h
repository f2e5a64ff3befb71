// The HFS Plus on-disk layout shared by everything that reads or writes such volumes: the
// volume header's signatures and place, and the B-tree node kinds and catalog record types.
// Everything on disk is big-endian.
#pragma once

#include <stdint.h>

namespace orv::media::hfsplus_layout {

// The volume header (and the HFS wrapper's master directory block) lies 1024 bytes into
// the volume; the alternate header 1024 bytes before its end.
constexpr uint64_t kHeaderOffset = 1024;

// Volume header signatures.
constexpr uint16_t kSigPlus = 0x482B;        // "H+"
constexpr uint16_t kSigX = 0x4858;           // "HX"
constexpr uint16_t kSigHiddenPlus = 0xB7D4;  // "H+" inverted: a hidden volume
constexpr uint16_t kSigHiddenX = 0xB7A7;     // "HX" inverted
constexpr uint16_t kSigWrapper = 0x4244;     // "BD": an HFS wrapper around an embedded volume

// Volume header versions.
constexpr uint16_t kVersionPlus = 4, kVersionX = 5;

// Whether a signature is that of a plain HFS Plus or HFSX volume.
constexpr bool is_plus_or_x(uint16_t sig) { return sig == kSigPlus || sig == kSigX; }
// Whether a signature is that of a hidden (inverted) HFS Plus or HFSX volume.
constexpr bool is_hidden(uint16_t sig) { return sig == kSigHiddenPlus || sig == kSigHiddenX; }

// B-tree node kinds (the signed byte 8 of a node descriptor).
constexpr int8_t kNodeLeaf = -1, kNodeIndex = 0, kNodeHeader = 1, kNodeMap = 2;

// Catalog record types.
constexpr uint16_t kRecFolder = 1, kRecFile = 2, kRecFolderThread = 3, kRecFileThread = 4;

}  // namespace orv::media::hfsplus_layout
