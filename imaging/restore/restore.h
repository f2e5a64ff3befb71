// The steps of a restore pass and the operations they share.
//
// Every step reports its failure once through PostMessage and returns its code unchanged:
// 0 success, 89 cancelled, a system error number, a disk-image or media code (negative),
// kChecksumMismatch (-206, a checksum mismatch) or kNoHFSPlusVolume (-123, no HFS Plus volume
// in the expected form).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "imaging/restore/context.h"
#include "platform/media/io_engine.h"

// The container volume library's resize (container_resize.cc): mounts the container on
// `device` read-write, resizes it to `size` bytes (whole blocks) and unmounts it, which
// writes the final checkpoint. 0 or the container library's error.
extern "C" int VelkContainerResize(const char* device, uint64_t size);

namespace orv::blockcast {

// The restore's own failure codes, beside the system's error numbers.
constexpr int kParamErr = -50;           // a value the operation cannot take
constexpr int kNoHFSPlusVolume = -123;   // no HFS Plus volume in the expected form
constexpr int kChecksumMismatch = -206;  // a checksum does not match

// Restore flow (one pass) and the file-copy refusal.
int PerformRestore(BlockcastContext* c);
[[noreturn]] void RefuseFileCopy(BlockcastContext* c);

// Validation and scan information.
// Opens an image with the restore's passphrase: --passphrase when given; else, only for an
// enciphered image (one that answers ORV_ENEEDAUTH without one), the device image passphrase
// when the device has one, else `fallback` (a passphrase the stream's server sent) when
// given. `open` tries one passphrase (none: nullptr). An enciphered image that stays locked
// is said so with its name: ORV_ENEEDAUTH without any passphrase, ORV_EAUTH for a wrong one.
int OpenImageWithPassphrase(BlockcastContext* c, const char* name,
                            const std::function<int(const char* passphrase)>& open,
                            const char* fallback = nullptr);
// DiskImage::Open of `path` through OpenImageWithPassphrase.
int OpenImageFile(BlockcastContext* c, const char* path,
                  std::shared_ptr<diskimage::DiskImage>* out);
int ValidateRestoreTarget(BlockcastContext* c);
int ValidateRestoreSource(BlockcastContext* c);
int ReadImagePartitions(BlockcastContext* c);
int CheckScanResources(BlockcastContext* c);
// The file-system kind and partition key of a stream's one "Filesystems" entry: 0 or 22.
int ReadStreamFileSystemKind(YkDictionaryRef filesystems, int32_t* kind, uint32_t* key);
int RetrieveScanInformation(BlockcastContext* c);

// Checks between validation and the copy.
int RevealTargetVolumeHeader(BlockcastContext* c);
// Hides again the target volume that RevealTargetVolumeHeader revealed (`target_unhidden`,
// cleared once the volume is hidden): 0 when nothing was revealed, else 0 or the error of
// opening the target or of the header edit.
int HideTargetVolumeHeader(BlockcastContext* c);
int CheckSourceBlockCopy(BlockcastContext* c, bool* can_block_copy);
// What CheckSourceFitsTarget compared, in 512-byte sectors, for its refusal's message:
// `exact` when the kind of volume must fill the target exactly (FAT, NTFS, exFAT, a
// partition image); `known` once both counts were read. `failed_node` names the device node
// that could not be opened when that is the refusal.
struct FitSizes {
  uint64_t source_sectors = 0, target_sectors = 0;
  bool exact = false, known = false;
  std::string failed_node;
};
int CheckSourceFitsTarget(BlockcastContext* c, FitSizes* sizes = nullptr);
// Whether the target device can be opened for writing: 0, or the open's error (30 for a
// read-only device). Nothing is written.
int CheckTargetWritable(BlockcastContext* c);

// Block restore and the copy engine.
int RestoreBlocks(BlockcastContext* c);
// Discards every byte of a disk node before a copy: a whole disk's node (BLKDISCARD on a
// block device, holes punched into a file), or a partition node "/dev/[r]diskNsM" without an
// entry of its own through its window in the whole disk, never a byte outside it. A device
// without the discard feature, or a node only a driver presents, is left as it is (0). 0 or
// the error of locating, opening or discarding.
int UnmapWholeDevice(const std::string& raw_node);
int RunBlockCopyEngine(const media::MediumRef& source, const uint8_t* block_table,
                       size_t block_table_len, const media::MediumRef& target,
                       const media::MediumRef& split, uint64_t split_offset,
                       std::vector<uint8_t>* checksum_out, int32_t checksum_type, uint16_t buffers,
                       uint64_t buffer_size, uint16_t csum_buffers, uint64_t csum_buffer_size,
                       BlockcastContext* c, bool verify_only);
// A multicast source as the copy engine sees it: the receiver's start, pause and stop,
// where the stream stands, and the missing-data recovery between passes. The opened stream
// of a restore onto a device is Multicast().active_copy_source() (multicast_ops.h).
constexpr int kMaxStreamCopyPasses = 10;
struct StreamCopySource {
  virtual ~StreamCopySource() = default;
  virtual int StartReceiver() = 0;
  virtual int PauseReceiver() = 0;
  virtual int StopReceiver() = 0;
  // The stream's position in the restored image, in bytes (0: none).
  virtual uint64_t HighVirtualTide() = 0;
  // 0 (fetch: *total_bytes set), -1 (wait for the stream) or an error.
  virtual int CollectMissing(const std::vector<media::CopyInstruction>& skipped, bool first_attempt,
                             uint64_t* total_bytes) = 0;
  // Fetches what CollectMissing listed and routes reads to it; 0 or an error.
  virtual int RetrieveMissing() = 0;
  virtual void FreeMissing() = 0;
  virtual bool may_retry() const = 0;  // the server answers out-of-band requests
  // The stream comes again pass after pass (a loop pass can wait for it).
  virtual bool repeats() const { return true; }
  // The skipped sectors a pass that allows skips is judged by (above a fifth of the total
  // is packet loss), from what the I/O engine skipped. A source whose reads give up whole
  // units for one lost packet counts the stream data that was really lost instead.
  virtual uint64_t JudgedSkipSectors(uint64_t engine_skipped) { return engine_skipped; }
};
// Copies from a stream in passes: a first pass that skips what the stream cannot supply in
// time (above a fifth of the total: 12, packet loss), then one loop pass that waits for the
// stream, or retry passes over data fetched from the server. 0 or an error (with its
// status line); the caller makes the target unusable on an error.
int RunStreamCopyPasses(std::vector<media::CopyInstruction> instructions, StreamCopySource* src,
                        const media::MediumRef& target, uint16_t buffers, uint64_t buffer_size,
                        BlockcastContext* c = nullptr);
// Where a later hook hears how the multicast client is doing ("restore", "verify",
// "finish", "fail", "fail: packet loss", ...). Nothing listens yet: it does nothing.
void ReportClientStatus(const ClientState* client, const char* text);
// The instructions rotated so that the copy starts at `sector` (instructions before it
// move to the end, one that straddles it is split).
void RotateInstructions(std::vector<media::CopyInstruction>* v, uint64_t sector);

// Instruction building, exposed for tests: the copy instructions of a block table.
int BuildTableInstructions(const uint8_t* table, size_t len, const media::MediumRef& source,
                           const media::MediumRef& target, const media::MediumRef& split,
                           uint64_t split_offset, uint64_t volume_offset, uint64_t volume_size,
                           uint64_t tidemark, bool verify_block_checksum, bool exact,
                           std::vector<media::CopyInstruction>* out);

// HFS Plus volume header edits.
int ReadVolumeHeader(media::Medium& m, uint8_t* header, uint32_t* embedded_offset,
                     uint64_t* embedded_size);
int SetVolumeIdentifier(media::Medium& m, const uint8_t* identifier);
// Stores the signature of the (embedded) volume header found by ReadVolumeHeader bitwise
// inverted: a visible volume becomes hidden. -123 when no visible volume header is found.
int InvertVolumeSignature(media::Medium& m);
int SyncAlternateVolumeHeaders(media::Medium& m);
int NewRandomVolumeIdentifier(uint8_t identifier[8]);
// Switches a plain volume carrying `expected` to `signature` (HX: version 5 and the
// catalog's binary key compare; H+: version 4 and case folding). -123 for a wrapped volume
// or another signature, -50 for a signature other than those two.
int ChangeVolumeSignature(media::Medium& m, uint16_t expected, uint16_t signature);
int IsCatalogFragmented(media::Medium& m, bool* fragmented);
int XwHFSResizeVolume(media::Medium& m, uint64_t sectors);
// The restored volume resized to the target's sector count; inside an HFS wrapper
// (signature 0x4244) the embedded volume to the extent the wrapper gives it, on a
// sub-range medium over that extent.
int ResizeRestoredVolume(const media::MediumRef& target);

// Devices, mounts and programs.
// A child process whose standard output the parent reads: OpenProcessPipe starts the
// program at a device path with the argument vector (false when the pipe or the fork fails;
// a program that cannot be executed exits with the error number); CloseProcessPipe closes
// the stream and answers the raw wait status, or -1 when waiting fails.
struct ProcessPipe {
  FILE* out = nullptr;
  pid_t pid = -1;
};
bool OpenProcessPipe(const std::string& program, const std::vector<std::string>& args,
                     ProcessPipe* pp);
int CloseProcessPipe(ProcessPipe* pp);
int GetMountPointOfDevice(std::string* mount_point, const std::string& device_node);
// Unmounts every mount of "/dev/<name>" in the mount table, and of the partitions and
// container volumes inside it ("/dev/<name>s1", "/dev/<name>s1s2"), the newest first; 0 when
// none is left, else the error of the unmount that failed (16 busy, ...), with the mount
// point that stays in *failed_at when given.
constexpr int kUnmountSettleSeconds = 60;
int UnmountDevice(const std::string& device_name, std::string* failed_at = nullptr);
// Probes the volume name and type and mounts "/dev/<name>" read-only at
// MountPointForLabel(name) (made with mode 0700), recorded in the device's mount table;
// a failing probe is returned before anything is mounted.
int MountDevice(const std::string& device_name);
// "/Volumes/<label>": slashes become ":", an empty, "." or ".." label "Untitled", at most
// 255 bytes, so a label never leaves the mount root.
std::string MountPointForLabel(const std::string& label);
// File-system probing: each row of the probe table ("plusprobe", "msdos.util", "ntfs.util",
// "exfat.util" under /System/Library/Filesystems) runs its utility when the device directory
// provides it ({utility, "-p", device name, "removable", "readonly"}: 255 is recognised, the
// last output line the volume name), else the media framework's detector answers for it
// (recognised or 253, no name). A node without "/dev/" gives 9.
int RunFileSystemProbe(const std::string& utility, std::string* name,
                       const std::string& device_node);
int ProbeVolumeName(std::string* name, const std::string& device_node);
int ReadHFSSignatureKind(const std::string& device_node, int32_t* code);
int ProbeFileSystemType(const std::string& device_node, int32_t* code);
int FormatDeviceMSDOS(const std::string& device_node, const char* volume_name);
int EraseVaultStorage(const std::string& device_name);
int GrowTargetContainer(const std::string& device, uint64_t size);
int MarkContainerUnique(const std::string& device_node);
// Updates the mount at `mount_point` in place with "/sbin/mount -t TYPE -u" and one option of
// each pair (device, exec, set-id, read-only, browse: as the mount has them; owners as asked),
// the mounted-from node and the point; the program's output is read, its last line shown on
// a failure. A device without the program updates its mount table itself. 0, the program's
// result (its exit status, 1 for a signal), or the error of finding the mount (warned).
int RemountVolume(const std::string& mount_point, bool owners);
// Opens "/dev/r<name>" and issues the disk eject control; warns and returns the error.
int EjectDevice(const std::string& device_name);
// The raw node of a device: "/dev/r" + name (unchanged when already raw).
std::string RawNode(const std::string& device);
// Writes 64 zero sectors at the start and the end of a medium.
int WipeMediumEnds(media::Medium& m);

}  // namespace orv::blockcast
