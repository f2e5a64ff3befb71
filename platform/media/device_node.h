// Disk device nodes of the simulated device.
//
// "/dev/diskN" and "/dev/rdiskN" are entries of the device directory's dev/ (image files or
// symbolic links to host loop devices). A partition node "/dev/diskNsM" (or "rdiskNsM") that
// has no entry of its own is the sub-range of partition M in the current partition map of
// "/dev/diskN", read at each open, so a repartition shows at once. The media properties of
// a BSD name come from the same maps:
//   whole disk: {"BSD Name", "Whole": true, "Leaf": false, "Size" (bytes), "Content" (the
//                scheme's content name: "GUID_partition_scheme", "FDisk_partition_scheme",
//                or "" without a map), "Scheme Class" (the registry class of its scheme:
//                "RgGUIDPartitionScheme", "RgFDiskPartitionScheme")}
//   partition:  {"BSD Name", "Whole": false, "Leaf": true, "Size", "Content" (the type
//                name, e.g. "Tavix_HFS"), "Content Hint" (the scheme's type code: the type
//                GUID in upper case, or "0x0C" on MBR), "Partition Name" (the GPT name, or
//                "Untitled N" for partition N of an MBR or an unnamed GPT entry),
//                "Partition ID", "UUID" (the partition GUID), "Parent Class" (the
//                scheme's registry class)}
// A simulated driver may present nodes of its own on a whole disk without a partition map
// (the Vomo view "diskNs1" and its partitions "diskNs1sK", devices/vomodrv): a registered
// node provider is asked for every node or BSD name that has no entry of its own and is not
// a partition of a map, by OpenDeviceNode and CopyMediaProperties alike.
// Results are ORV_E* codes; ORV_ENOENT for a name that names no disk or partition.
#pragma once

#include <string>

#include "platform/media/medium.h"
#include "platform/media/partition_map.h"
#include "platform/plist/yk_ref.h"

namespace orv::media {

// Splits "disk2s3" (or "/dev/rdisk2s3") into 2 and 3: the number of parts found (0 when the
// name is not a disk name, 1 for a whole disk, 2 for a partition).
int XwBSDSlice(const std::string& name, int* disk, int* slice);

// The BSD name of a node: "/dev/rdisk2s1" -> "disk2s1"; other texts unchanged.
std::string BSDNameOfNode(const std::string& node);

// A driver's nodes: each call answers ORV_ENOENT for a name that is not its own. `bsd_name`
// is the node's BSD name ("disk0s1s2").
struct NodeProvider {
  int (*open)(const std::string& bsd_name, const OpenOptions& options, MediumRef* out);
  int (*properties)(const std::string& bsd_name, yk::Ref<YkDictionaryRef>* out);
};
// Installs the provider (one per process; NULL removes it).
void RegisterNodeProvider(const NodeProvider* provider);

int OpenDeviceNode(const std::string& node, const OpenOptions& options, MediumRef* out);

// Where a partition node without an entry of its own lies, for layers that open the disk
// themselves: *disk_node is its whole disk "/dev/diskN" (the block node, also for an
// "rdisk" name) and [*byte_offset, *byte_offset + *byte_length) the partition's bytes in it,
// from the disk's current map and checked to lie inside the disk. ORV_ENOENT when the node
// has an entry of its own, is not a "/dev/[r]diskNsM" name, or names no partition of a map
// (a whole disk without a map has none: its "diskNsM" names are not partitions); else the
// error of opening or reading the disk.
int LocatePartitionNode(const std::string& node, std::string* disk_node, uint64_t* byte_offset,
                        uint64_t* byte_length);

// Whether the open descriptor `fd` of `node` is a raw (character) disk node: a host character
// device, or, in a device directory, a "/dev/rdisk..." node whose entry is a host block
// device or a file (the simulated device has no character devices: its raw nodes are the
// "r" names, whatever their entries are).
bool XwNodeIsCharacterDevice(const std::string& node, int fd);

// The block size and block count of the open disk node `fd` of `node`: a host block device
// answers with its logical sector size and size; a file with the "Preferred Block Size" of
// the node's media properties (a driver's view, such as the Vomo view's 4096) when it has
// one, else 512, and its length in such blocks. ORV_EINVAL for anything else.
int XwNodeGeometry(const std::string& node, int fd, uint32_t* block_size, uint64_t* block_count);

// Media properties of a BSD name, as above.
int CopyMediaProperties(const std::string& bsd_name, yk::Ref<YkDictionaryRef>* out);

// Finds the partition of disk `disk` whose `key` ("Partition ID", "UUID" or "BSD Name")
// equals `value` and gives its BSD name.
int FindPartitionBSDName(int disk, const std::string& key, const std::string& value,
                         std::string* bsd_name);

}  // namespace orv::media
