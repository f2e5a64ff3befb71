// The restore context of blockcast and its process-wide flags.
//
// One BlockcastContext is allocated zero-filled by the tool entry before parsing and lives
// until exit; every verb reads and writes it by field. Text fields are NUL-terminated UTF-8
// filled with at most their size minus one bytes (CopyText). Handles are shared media and
// images. The flags shared with the signal handler are lock-free atomics that only go from
// clear to set (cancel_requested) or are set and cleared by the main thread alone.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/diskimage/disk_image.h"
#include "platform/media/medium.h"
#include "platform/plist/yk_ref.h"

namespace orv::blockcast {

constexpr double kVersion = 404;

enum BlockcastVerb : int {
  kVerbNone = 0,
  kVerbRestore = 1,
  kVerbRestoreExact = 2,
  kVerbVerify = 3,
  kVerbImageScan = 4,
  kVerbServer = 5,
  kVerbHelp = 6,
  kVerbVersion = 7,
  kVerbFreeze = 8,
  kVerbPartition = 9,
  kVerbThaw = 10,
  kVerbAdjust = 11,
  kVerbConnect = 12,
  kVerbSlurp = 13,
  kVerbInfo = 14,
};

enum FileSystemKind : int32_t {
  kFsUnknown = 0,
  kFsHFSPlus = 1,
  kFsHFSX = 2,
  kFsFAT = 3,
  kFsNTFS = 4,
  kFsExFAT = 5,
  kFsVelk = 10,
};

// The partition type a file-system code implies ("" for none).
const char* PartitionTypeForFs(int32_t fs);

template <size_t N>
void CopyText(char (&dst)[N], const std::string& src) {
  size_t n = src.size() < N - 1 ? src.size() : N - 1;
  memcpy(dst, src.data(), n);
  dst[n] = 0;
}

struct ClientState {  // command-line settings of the multicast client
  uint64_t stream_buffer_size = 0;
  bool file_target = false;
  int file_fd = -1;
  int timeout = 0;
  bool service_discovery = false;
};

struct BlockcastContext {
  char source_path[1024];
  char target_path[1024];
  char target_device[1024];
  char target_device_name[1024];
  uint8_t erase;
  uint8_t no_verify;
  uint8_t device_restore;
  uint8_t server_mode;
  uint8_t multicast_source;
  ClientState client;
  uint8_t chunk_checksum;
  int32_t expected_hash_length;
  uint8_t expected_hash[48];
  yk::Ref<YkDictionaryRef> attach_result;
  char source_mount_point[1024];
  char source_device[1024];
  char source_device_name[1024];
  char attached_image_device[1024];
  char attached_image_device_name[1024];
  char passphrase[1024];
  uint32_t source_partition_index;
  uint32_t source_partition_key;
  yk::Ref<YkDictionaryRef> scan_info;
  uint8_t source_is_volume;
  uint8_t hidden;
  uint8_t lanvex_convert;
  uint8_t block_copy;
  uint8_t file_target;
  uint32_t buffers;
  uint64_t buffer_size;
  uint32_t csum_buffers;
  uint64_t csum_buffer_size;
  int32_t source_fs_type;
  int32_t target_fs_type;
  char target_partition_type[32];
  char source_content_type[32];
  char target_parent_class[32];
  std::shared_ptr<diskimage::DiskImage> source_image;
  uint16_t source_scheme_id;
  int32_t timeout;
  uint8_t prompt;
  uint8_t verify_only;
  uint8_t target_unhidden;
  uint8_t in_partition;
  uint8_t allow_fragmented_catalog;
  uint64_t source_file_size;
  uint64_t source_file_size_rounded;
  uint32_t source_partition_id;
  media::MediumRef pass_source_media;
  uint8_t exact;
  media::MediumRef pending_pass_media;
  uint32_t pending_partition_index;
  uint32_t pending_pass_value;
  char pending_source_device[1024];
  uint64_t source_recovery_sectors;
  char recovery_target_device[1024];
  char recovery_target_device_name[1024];
  char recovery_pv[64];
  uint8_t repeat_pass;
  uint8_t user_canceled;
  std::vector<std::string> remount_list;
  bool has_remount_list;
  uint8_t new_volume_identifier[8];
  uint32_t hash_kind;
  uint8_t split_target;
  uint64_t split_offset;
  uint64_t split_pv_offset;
  uint8_t source_is_velk;
  uint8_t embed;
  int32_t embed_fd;
  uint8_t insecure_http;
  uint8_t info_only;
  uint8_t info_plist;
};

struct BlockcastVerbParameters {
  char connect_target[64];
  char partition_target[64];
  uint8_t freeze;
  uint64_t test_size, retest_size, recovery_size;
  char thaw_target[1024];
  int32_t thaw_mode;
  uint64_t modify_recovery_sectors;
  std::vector<std::string> extra_pvs;
  uint8_t no_lx_convert;
  char adjust_target[64];
  char settype[256];
  char imagescan_source[1024];
  std::string gen_checksum_ranges;
  uint64_t imagescan_split_offset;
  std::string part_number;
  char server_interface[10];
  uint16_t slurp_port;
  uint8_t slurp_raw;
  uint8_t slurp_requested;
};
extern BlockcastVerbParameters g_params;

// Process-wide flags.
extern bool g_verbose, g_debug, g_puppet_strings, g_no_prompt;

bool IsCleanupPending();
void SetCleanupPending(bool flag);
const char* GetPartialFilePath();
void SetPartialFilePath(const char* path);
bool IsCancelRequested();
void SetCancelRequested(bool flag);

// The source as messages name it: a web source's password is not shown.
const char* ShownSource(const BlockcastContext* c);

// The program name as the platform reports it (argv[0]'s last component).
const char* ProgramName();
void SetProgramName(const char* argv0);

}  // namespace orv::blockcast
