// Partition type names and their codes.
//
// GPT: the boot helper type and the basic-data type have fixed GUIDs; the system's own
// volume types have GUIDs assigned here (they end in the system's node "4F52564E4150",
// and the first group spells the type in ASCII). The basic-data GUID answers to every
// name of a file system that uses it ("MS-DOS", "DOS_FAT_32", "Windows_NTFS", ...) and is
// shown as "Microsoft Basic Data". MBR uses one-byte codes written "0x0C".
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "platform/media/partition_map.h"

namespace orv::media {
namespace {

struct TypeRow {
  const char* name;
  const char* code;
};

constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

const TypeRow kGptTypes[] = {
    {"Tavix_Boot", "426F6F74-0000-11AA-AA11-00306543ECAC"},
    {"Microsoft Basic Data", kBasicData},
    {"Tavix_HFS", "48465320-0000-4F52-8000-4F52564E4150"},
    {"Tavix_UFS", "55465320-0000-4F52-8000-4F52564E4150"},
    {"Tavix_Velk", "56454C4B-0000-4F52-8000-4F52564E4150"},
    {"Tavix_KFS", "4B465320-0000-4F52-8000-4F52564E4150"},
    {"Tavix_Kipa", "4B495041-0000-4F52-8000-4F52564E4150"},
    {"Tavix_Recovery", "52454356-0000-4F52-8000-4F52564E4150"},
    {"Plan 9", "C91818F9-8025-47AF-89D2-F030D7000C2C"},
    {"EFI", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {"Linux", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
};
// Names that mean the basic-data type on GPT.
const char* const kBasicDataNames[] = {"MS-DOS",       "DOS_FAT_32",     "DOS_FAT_16", "DOS_FAT_12",
                                       "Windows_NTFS", "Windows_FAT_32", "exFAT"};
// On GPT the case-sensitive variant shares the type of the plain one.
const TypeRow kGptAliases[] = {{"Tavix_HFSX", "48465320-0000-4F52-8000-4F52564E4150"}};

const TypeRow kMbrTypes[] = {
    {"DOS_FAT_32", "0x0C"}, {"DOS_FAT_16", "0x06"}, {"Windows_NTFS", "0x07"},
    {"Tavix_HFS", "0xAF"},  {"Tavix_Boot", "0xAB"}, {"Plan 9", "0x39"},
    {"Linux", "0x83"},      {"EFI", "0xEF"},        {"Tavix_Velk", "0xAC"},
};
const TypeRow kMbrAliases[] = {{"MS-DOS", "0x0C"},
                               {"Windows_FAT_32", "0x0C"},
                               {"DOS_FAT_32", "0x0B"},
                               {"Tavix_HFSX", "0xAF"},
                               {"exFAT", "0x07"}};

}  // namespace

std::string XwHumanToType(int scheme, const std::string& name) {
  if (scheme == kSchemeGPT) {
    for (const auto& r : kGptTypes)
      if (name == r.name) return r.code;
    for (const auto& r : kGptAliases)
      if (name == r.name) return r.code;
    for (const char* n : kBasicDataNames)
      if (name == n) return kBasicData;
    uint8_t g[16];
    if (GuidFromText(name, g)) return GuidToText(g);
    return "";
  }
  if (scheme == kSchemeMBR) {
    for (const auto& r : kMbrTypes)
      if (name == r.name) return r.code;
    for (const auto& r : kMbrAliases)
      if (name == r.name) return r.code;
    return "";
  }
  return "";
}

std::string XwTypeToHuman(int scheme, const std::string& code) {
  if (scheme == kSchemeGPT) {
    for (const auto& r : kGptTypes)
      if (strcasecmp(code.c_str(), r.code) == 0) return r.name;
  } else if (scheme == kSchemeMBR) {
    for (const auto& r : kMbrTypes)
      if (strcasecmp(code.c_str(), r.code) == 0) return r.name;
    if (strcasecmp(code.c_str(), "0x0B") == 0) return "DOS_FAT_32";
  }
  return code;
}

int XwSchemeSearchByDescriptor(const std::string& scheme_name) {
  if (scheme_name == "GPT") return kSchemeGPT;
  if (scheme_name == "MBR") return kSchemeMBR;
  if (scheme_name == "TXM") return kSchemeTXM;
  return kSchemeOther;
}

}  // namespace orv::media
