// One pass of the restore, restoreexact, verify and info verbs.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "imaging/restore/lanvex_target.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/multicast_ops.h"
#include "imaging/restore/partition_edit.h"
#include "imaging/restore/recovery.h"
#include "imaging/restore/restore.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/boot_device.h"
#include "platform/media/device_node.h"
#include "platform/media/partition_map.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast {
namespace {

namespace pl = media::pl;

// Positive codes take the system's error text and the listed negative ones a fixed phrase. Any
// other code, 0 included, is formatted as "error N" in a buffer that belongs to the thread, so
// that text holds only until the same thread formats the next unlisted code; use or copy it at
// once.
const char* ErrText(int code) {
  static thread_local char buf[64];
  if (code > 0) return orv_strerror(code);
  switch (code) {
    case kChecksumMismatch:
      return "checksum mismatch";
    case kNoHFSPlusVolume:
      return "no HFS Plus volume found";
    case media::kNoSuchPartition:
      return "no such partition";
    case media::kNoRoom:
      return "not enough room";
    case media::kNoMap:
      return "no partition map";
    case media::kMapCorrupt:
      return "partition map is damaged";
    default:
      snprintf(buf, sizeof buf, "error %d", code);
      return buf;
  }
}

// Lives for a single PerformRestore call, so each pass starts with these values at their defaults.
// Whatever a second pass needs from the first has to be kept in the BlockcastContext instead.
struct Pass {
  // Set once the erase question has been put, so the several steps that call AskErase ask at most
  // once per pass.
  bool erase_confirmed = false;
  // The source volume had a mount point and this is no verify; step_copy_blocks mounts it again
  // after a successful copy.
  bool remount_source = false;
  // type_change and size_change make step_set_partition_type_and_size rewrite the partition entry.
  // boot_type marks a copied boot or recovery partition, which step_end_pass must not put on the
  // remount list.
  bool type_change = false, size_change = false, boot_type = false;
  // Remembers the mount after c->target_path has been cleared; the later remount decisions depend
  // on it.
  bool target_was_mounted = false;
  bool unmounted_for_copy = false;
  // Keeps Epilogue from mounting a target whose copy broke off, since its contents may be half old
  // and half new.
  bool restore_blocks_failed = false;
  // The source may be block copied (the copy decision said so).
  bool admitted = false;
  // The last server error shown, so that PostSourceReadError does not print the same text again
  // when a later step fails.
  std::string source_error_posted;
};

// What stands in the erase question's parentheses for a target with no mount point: that
// it is not mounted, and the host node the device entry leads to when it is a link.
std::string DescribeUnmountedTarget(const BlockcastContext* c) {
  std::string text = "not mounted";
  char link[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  // For a node that is no link it gives -1, and the text stays plain "not mounted".
  ssize_t n = readlink(orv::path(c->target_device).c_str(), link, sizeof link - 1);
  if (n > 0) {
    link[n] = 0;
    text += ", ";
    text += link;
  }
  return text;
}

// Takes the target's mounts off (its own and those of the volumes inside it) before the pass
// writes anything to it: a failure is reported naming the volume that stays mounted.
int UnmountTarget(BlockcastContext* c, Pass* p) {
  // Noted before the unmount, because callers clear target_path afterwards and the fact would then
  // be lost.
  if (c->target_path[0]) p->target_was_mounted = true;
  std::string busy;
  const int rc = UnmountDevice(c->target_device_name, &busy);
  if (rc != 0) {
    // UnmountDevice may name a volume inside the target rather than the target itself; the
    // target's own mount point is shown only when it gave no name.
    PostError("Could not unmount volume \"%s\" (%s)", busy.empty() ? c->target_path : busy.c_str(),
              ErrText(rc));
    return rc;
  }
  p->unmounted_for_copy = true;
  return 0;
}

// Returns 0 both for consent and for a refusal, so a caller must test *declined as well as the
// result. Only a cancel request gives an error. No question is asked in verify mode, without the
// prompt option, or once this pass has been confirmed.
int AskErase(BlockcastContext* c, Pass* p, bool* declined, const char* canceled_text) {
  *declined = false;
  if (p->erase_confirmed || !c->prompt || c->verify_only) return 0;
  PostMessage(kMsgText, kFlagsQuestion, "Erase contents of %s (%s)? [ny]: ", c->target_device,
              c->target_path[0] ? c->target_path : DescribeUnmountedTarget(c).c_str());
  int answer = PostMessage(kMsgPrompt, 0, nullptr);
  p->erase_confirmed = true;
  if (answer != 0) {
    // A cancel also arrives as a nonzero answer. It is told apart first, so that it ends the pass
    // as an error and is not recorded as the user's refusal.
    if (IsCancelRequested()) return ORV_ECANCELED;
    PostMessage(kMsgText, 0, "%s", canceled_text);
    c->user_canceled = 1;
    *declined = true;
  }
  return 0;
}

// Common way out for failures, refusals and success: it undoes what the pass left changed and
// hands back `outcome` as it came. The results of the undo actions are ignored, so they cannot
// hide the code that ended the pass.
int Epilogue(BlockcastContext* c, Pass* p, int outcome) {
  // A verify that revealed a hidden target and then failed leaves it hidden as it found it.
  if (c->verify_only && c->target_unhidden) HideTargetVolumeHeader(c);
  // Puts the target's mount back only after a failure, and only if this pass took it off and the
  // copy itself did not fail. After a success the mount is left to the remount list filled by
  // step_end_pass.
  if (outcome != 0 && p->unmounted_for_copy && p->target_was_mounted && !c->in_partition &&
      !p->restore_blocks_failed)
    MountDevice(c->target_device_name);
  // step_end_pass clears this name after its own eject, so the image is not ejected a second time
  // here.
  if (c->attached_image_device[0]) {
    EjectDevice(c->attached_image_device_name);
    SetCleanupPending(false);
  }
  // Scan information belongs to one pass; the next one reads its own in step_prepare_copy.
  c->scan_info.reset();
  // The source image stays open only for a second pass that is still to come.
  const bool pending =
      c->pending_pass_media || (c->source_is_volume && c->pending_source_device[0]);
  // The image survives only a successful first pass, not from multicast, with a second partition
  // still pending. A failure, a repeat pass or an empty pending state closes it.
  if (c->multicast_source || outcome != 0 || !pending || c->repeat_pass)
    Multicast().close_streamed_image(c);
  return outcome;
}

// Takes the same way out as success; the nonzero code is what makes Epilogue consider remounting
// the target.
int Fail(BlockcastContext* c, Pass* p, int code) { return Epilogue(c, p, code); }

// A web source that failed under a read says what the server did, once, before the step's
// own line.
void PostSourceReadError(BlockcastContext* c, Pass* p) {
  // A volume source has no image behind it and therefore no server text to show.
  if (!c->source_image) return;
  const std::string text = c->source_image->backing_error();
  if (text.empty() || text == p->source_error_posted) return;
  PostError("%s", text.c_str());
  p->source_error_posted = text;
}

}  // namespace

// Ends the process with status 1, so no caller regains control and Epilogue does not run; the
// clean-up it would do is repeated here as far as it applies. A null context skips it.
void RefuseFileCopy(BlockcastContext* c) {
  // Clean up as a failed pass would: remount what was unmounted, eject what was attached.
  if (c) {
    for (const auto& d : c->remount_list) MountDevice(d);
    if (c->attached_image_device[0]) EjectDevice(c->attached_image_device_name);
    // exit does not unwind the stack, so this reference is dropped by hand.
    c->source_image.reset();
  }
  printf("File copy is not supported anymore.  Use the --erase flag.\n");
  fflush(stdout);
  exit(1);
}

namespace {

// A step of the pass: no value lets the next one run; a value ends the pass with it.
using StepResult = std::optional<int>;
// One entry of kRestoreSteps. A step that returns 0 ends the pass successfully, as a refused erase
// question does, while std::nullopt continues it; the two must not be swapped.
struct RestoreStep {
  const char* name;
  StepResult (*run)(BlockcastContext* c, Pass* p);
};

// 1. Pass set-up.
StepResult step_set_up_pass(BlockcastContext* c, Pass* p) {
  // A second pass is recognised by what the first left pending: an image partition, or a source
  // device when the source is a volume.
  bool repeat = c->pending_pass_media || (c->source_is_volume && c->pending_source_device[0]);
  if (repeat) {
    c->repeat_pass = 1;
    // The partition made ready by the first pass becomes the target through target_path, which
    // step_validate_target then works from, and the first target moves into the recovery fields.
    char prev_target[1024];
    CopyText(prev_target, c->target_device);
    CopyText(c->target_path, c->recovery_target_device);
    CopyText(c->recovery_target_device, prev_target);
    CopyText(c->recovery_target_device_name, media::BSDNameOfNode(prev_target));
    // The pending media is moved into pass_source_media and then cleared. Left set, it would make
    // step_prepare_recovery_partition prepare the partition again.
    if (c->pending_pass_media) {
      c->source_partition_index = c->pending_partition_index;
      c->source_partition_id = c->pending_pass_value;
      c->pass_source_media = c->pending_pass_media;
      c->pending_pass_media.reset();
    } else {
      CopyText(c->source_device, c->pending_source_device);
      c->pending_source_device[0] = 0;
    }
    // The second partition is copied exactly and onto one target, so a split chosen for the first
    // pass must not carry over. The erase question counts as settled by the first pass.
    c->exact = 1;
    c->split_target = 0;
    c->split_offset = 0;
    p->erase_confirmed = true;
  }
  return std::nullopt;
}

// 2. Client start.
StepResult step_start_client(BlockcastContext* c, Pass*) {
  int rc = 0;
  if (!c->multicast_source) {
    PrintStatusLine("XSTA\tstart\t%g\tclient", kVersion);
  } else {
    PrintStatusLine("XSTA\tstart\t%g\tmulticast-client", kVersion);
    bool done = false;
    // The later steps run only when the receiver reports neither an error nor `done`; otherwise
    // its result is the result of the pass.
    rc = Multicast().receive_image(c, &done);
    if (rc != 0 || done) return rc;
  }
  return std::nullopt;
}

// 3. Set-up.
StepResult step_set_up(BlockcastContext* c, Pass*) {
  PrintStatusLine("XSTA\tsetup");
  // Zero means not given. The defaults make 8 buffers of 1,048,576 bytes, 8 MiB in all; values
  // already set are kept.
  if (c->buffers == 0) c->buffers = 8;
  if (c->buffer_size == 0) c->buffer_size = 1 << 20;
  PostMessage(kMsgStage, reinterpret_cast<intptr_t>("Setup"), nullptr);
  // Block copying needs one of these three modes. Anything else would be a copy file by file, and
  // the process ends here before the target is examined.
  if (!c->erase && !c->hidden && !c->in_partition) RefuseFileCopy(c);
  return std::nullopt;
}

// 4. Target.
StepResult step_validate_target(BlockcastContext* c, Pass* p) {
  int rc = 0;
  // A repeat pass leaves out the titles and their "done" lines, but its errors are still posted.
  if (!c->repeat_pass) PostTitle("Validating target...");
  if ((rc = ValidateRestoreTarget(c)) != 0) {
    PostError("Could not validate target - %s", ErrText(rc));
    return Fail(c, p, rc);
  }
  if (!c->repeat_pass && (rc = PostDone()) != 0) return rc;
  return std::nullopt;
}

// 5. Source.
StepResult step_validate_source(BlockcastContext* c, Pass* p) {
  int rc = 0;
  PrintStatusLine("XSTA\tmetadata");
  if (!c->repeat_pass) PostTitle("Validating source...");
  if ((rc = ValidateRestoreSource(c)) != 0) {
    // The server's own explanation has to come before the general line, which holds only the error
    // code's text.
    PostSourceReadError(c, p);
    PostError("Could not validate source - %s", ErrText(rc));
    return Fail(c, p, rc);
  }
  if (!c->repeat_pass && (rc = PostDone()) != 0) return rc;
  return std::nullopt;
}

// 6. Verify source.
StepResult step_check_verify_source(BlockcastContext* c, Pass* p) {
  if (c->verify_only && c->source_is_volume) {
    PostError("The source must be an image in order to verify");
    return Fail(c, p, 22);
  }
  // Decided here because step_decide_block_copy may unmount the source, and the mount is wanted
  // back after the copy.
  p->remount_source = c->source_is_volume && !c->verify_only && c->source_mount_point[0];
  return std::nullopt;
}

// 8. Format.
StepResult step_choose_format(BlockcastContext* c, Pass*) {
  // Without a format argument the target takes the source's file system.
  if ((c->hidden || c->erase) && !c->embed) {
    if (c->target_fs_type == 0) c->target_fs_type = c->source_fs_type;
    // Types 1 and 2 may replace each other without losing the checksum: source 1 with target 2
    // changes nothing here, while source 1 with target 3 sets no_verify and posts the note.
    bool both_hfs = (c->target_fs_type == 1 || c->target_fs_type == 2) &&
                    (c->source_fs_type == 1 || c->source_fs_type == 2);
    if (c->target_fs_type != c->source_fs_type && !both_hfs) {
      c->no_verify = 1;
      PostNote("Note: checksumming turned off due to format argument");
    }
  }
  return std::nullopt;
}

// 9. Same device.
StepResult step_check_devices(BlockcastContext* c, Pass* p) {
  int rc = 0;
  // The device paths are compared as text. A source without a device node, or one taken from
  // pass_source_media, has no path to compare and skips the check.
  if (!c->in_partition && !c->embed && !c->pass_source_media && c->source_device[0] &&
      strcmp(c->source_device, c->target_device) == 0) {
    PostError("The source and target cannot be the same");
    return Fail(c, p, 22);
  }
  // A target that cannot be written is refused before anything is asked or written.
  if (!c->verify_only && (c->erase || c->hidden) && !c->embed && c->target_device_name[0]) {
    // Only the three errors that mean "not writable" stop the pass here. Another one, such as
    // busy, is let through, since the target may still be mounted at this point.
    rc = CheckTargetWritable(c);
    if (rc == ORV_EROFS || rc == ORV_EACCES || rc == ORV_EPERM) {
      PostError("Target device %s is read-only (%s): nothing was written", c->target_device,
                ErrText(rc));
      return Fail(c, p, rc);
    }
  }
  return std::nullopt;
}

// 11. Scan information.
StepResult step_check_scan_information(BlockcastContext* c, Pass* p) {
  int rc = 0;
  // Scan information exists only for images that are restored as volumes; a volume source has
  // none, and an in-partition restore writes the file as it is.
  if (!c->source_is_volume && !c->in_partition) {
    rc = CheckScanResources(c);
    // Code 2 gets its own text because the user can cure it by scanning the image.
    if (rc == 2) {
      PostError(
          "Could not find any scan information. The source image needs to be imagescanned "
          "before it can be restored.");
      return Fail(c, p, 2);
    }
    if (rc != 0) {
      PostError("Could not retrieve scan information - %s", ErrText(rc));
      return Fail(c, p, rc);
    }
  }
  return std::nullopt;
}

// 12. Logical-volume conversion: the layer is absent and answers "not supported".
StepResult step_convert_logical_volume(BlockcastContext* c, Pass* p) {
  int rc = 0;
  // Only the first pass is refused. A failed random identifier also ends the pass, and the
  // identifier made there stays in the context for a second pass, which makes no new one.
  if (c->lanvex_convert && !c->repeat_pass && !c->embed) return Fail(c, p, 45);
  if (!c->lanvex_convert && !c->repeat_pass &&
      (rc = NewRandomVolumeIdentifier(c->new_volume_identifier)) != 0)
    return Fail(c, p, rc);
  return std::nullopt;
}

// 13. Recovery partition.
StepResult step_prepare_recovery_partition(BlockcastContext* c, Pass* p) {
  int rc = 0;
  // step_set_up_pass has already cleared the pending source on a repeat pass, so this holds only
  // in the first of two passes.
  bool pending = c->pending_pass_media || (c->source_is_volume && c->pending_source_device[0]);
  if (!c->embed && pending) {
    // The question comes before PrepareRecoveryPartition because that call changes the partition
    // table and may shrink the target. Verify mode writes nothing and so needs no consent.
    if (!c->verify_only && c->erase) {
      bool declined = false;
      if ((rc = AskErase(c, p, &declined, "Restore canceled")) != 0) return Fail(c, p, rc);
      // A refusal is not an error: the pass ends with 0, and user_canceled in the context tells
      // the difference.
      if (declined) return Epilogue(c, p, 0);
    }
    rc = PrepareRecoveryPartition(c);
    // With these two results the second pass is dropped and the restore goes on as a single pass;
    // both pending fields have to be cleared for that.
    if (rc == -2 || rc == -4) {
      c->pending_pass_media.reset();
      c->pending_source_device[0] = 0;
    } else if (rc == -3) {
      PostError("Recovery partition restores can only be done on GPT partition maps.");
      return Fail(c, p, 22);
    } else if (rc == -5) {
      PostError("Verify failed: the recovery partition is not set up correctly.");
      return Fail(c, p, 22);
    } else if (rc == -6) {
      PostError(
          "Couldn't get target recovery partition information.\nSomeone has the disk open; "
          "see the list of open files of the disk");
      return Fail(c, p, 16);
    } else if (rc == -7) {
      PostError("Couldn't open target disk for repartitioning.");
      return Fail(c, p, -7);
    } else if (rc != 0) {
      return Fail(c, p, rc);
    }
  }
  return std::nullopt;
}

// 14. Hidden and verify preparation (a hidden conversion already ended at step 12).
StepResult step_prepare_hidden_and_verify(BlockcastContext* c, Pass* p) {
  int rc = 0;
  if ((c->verify_only || (c->hidden && c->lanvex_convert)) && !c->repeat_pass && !c->embed) {
    rc = PrepareLanvexTarget(c);
    if (rc == -7) {
      PostError("Verify failed: the recovery partition is not set up correctly.");
      return Fail(c, p, 22);
    } else if (rc == -6) {
      PostError("Verify failed: partitions are not set up correctly for Lanvex conversion.");
      return Fail(c, p, 22);
    } else if (rc != 0) {
      PostError("Could not repartition the target for Lanvex");
      return Fail(c, p, rc);
    }
    // split_offset counts 512-byte sectors: 2,097,152 sectors are 1,073,741,824 bytes and are
    // shown as 1.0 GiB.
    if (c->split_target && c->split_offset)
      PostNote("Writing to two targets.  Split point is %.1f GiB (%lld bytes).",
               double(c->split_offset) * 512 / 1073741824.0, (long long)(c->split_offset * 512));
  }
  return std::nullopt;
}

// 15. Partition type and size.
StepResult step_set_partition_type_and_size(BlockcastContext* c, Pass* p) {
  int rc = 0;
  if (c->erase && !c->repeat_pass && !c->embed) {
    std::string ttype = c->target_partition_type;
    // A whole-disk target has no partition entry to edit, so both type_change and size_change stay
    // false for it further down.
    bool whole = ttype == "Whole";
    bool compare_sizes = false;
    bool kipa_change = false;
    if (c->in_partition) {
      // The image file goes into a partition of its own type, rounded up to whole pages.
      struct stat st {};
      if (stat(orv::path(c->source_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        PostError("Could not get information about source file \"%s\"", ShownSource(c));
        return Fail(c, p, 22);
      }
      c->source_file_size = uint64_t(st.st_size);
      // Rounds up to a multiple of 4096: 10,000 bytes give 14,095 / 4096 = 3 pages, 12,288 bytes,
      // while 8,192 stays 8,192.
      c->source_file_size_rounded = (c->source_file_size + 4095) / 4096 * 4096;
      kipa_change = ttype != kLoaderPartitionType;
    }
    switch (c->target_fs_type) {
      case kFsHFSPlus:
        // Either HFS type will do for an HFS Plus volume, so a partition of the sister type is not
        // rewritten; the HFSX case below mirrors this.
        p->type_change = !(ttype == "Tavix_HFS" || whole || ttype == "Tavix_HFSX");
        // An exact copy of a partition keeps its type: a boot or recovery partition stays one.
        if (c->exact && c->source_is_volume && c->source_scheme_id && !whole) {
          yk::Ref<YkDictionaryRef> props;
          YkStringRef content = nullptr;
          if (media::CopyMediaProperties(media::BSDNameOfNode(c->source_device), &props) == ORV_OK)
            content = yk::get_string(props.get(), "Content");
          if (!content) {
            PostError("Could not get content information for device \"%s\"", c->source_device);
            return Fail(c, p, 22);
          }
          const std::string name = media::XwTypeToHuman(c->source_scheme_id, yk::utf8(content));
          if (name == "Tavix_HFS" || name == "Tavix_Boot" || name == "Tavix_Recovery") {
            // The remembered name later wins over the file system's default type when the
            // partition entry is rewritten.
            CopyText(c->source_content_type, name);
            p->boot_type = name != "Tavix_HFS";
            p->type_change = ttype != name;
          }
        }
        break;
      case kFsHFSX:
        p->type_change = !(ttype == "Tavix_HFSX" || whole || ttype == "Tavix_HFS");
        break;
      case kFsFAT:
      case kFsNTFS:
      case kFsExFAT:
        // Both names are translated to their GPT type first, so two names for the same type do not
        // count as a change.
        p->type_change = !whole && media::XwHumanToType(media::kSchemeGPT, ttype) !=
                                       media::XwHumanToType(media::kSchemeGPT, "MS-DOS");
        // FAT and NTFS volumes are fitted to the source's size even without the exact option. For
        // exFAT the sizes are compared here only in an exact or in-partition restore.
        compare_sizes = c->target_fs_type != kFsExFAT;
        break;
      case kFsVelk:
        p->type_change = ttype != "Tavix_KFS";
        break;
      default:
        break;
    }
    p->type_change = p->type_change || kipa_change;
    if (whole) p->type_change = false;
    uint64_t src_bytes = 0;
    if (compare_sizes || c->exact || c->in_partition) {
      // The source size comes from the rounded file, else from the pending partition's sectors
      // times 512. When neither gives a size, the Size property of the source device is used.
      src_bytes = c->in_partition        ? c->source_file_size_rounded
                  : c->pass_source_media ? c->pass_source_media->sector_count() * 512
                                         : 0;
      if (!src_bytes && c->source_device[0]) {
        yk::Ref<YkDictionaryRef> props;
        int64_t v = 0;
        if (media::CopyMediaProperties(media::BSDNameOfNode(c->source_device), &props) != ORV_OK ||
            !pl::get_i64(props.get(), "Size", &v)) {
          PostError("Could not get source partition size");
          return Fail(c, p, 22);
        }
        src_bytes = uint64_t(v);
      }
      yk::Ref<YkDictionaryRef> tprops;
      int64_t tsize = 0;
      if (media::CopyMediaProperties(c->target_device_name, &tprops) != ORV_OK ||
          !pl::get_i64(tprops.get(), "Size", &tsize)) {
        PostError("Could not get target partition size");
        return Fail(c, p, 22);
      }
      // A loader partition already holding the image's size has its loader's room behind it.
      const bool kipa_sized = c->in_partition && ttype == kLoaderPartitionType &&
                              uint64_t(tsize) == src_bytes + kLoaderReserveSectors * 512;
      if (uint64_t(tsize) != src_bytes && !kipa_sized) {
        // Verify mode may not repair a size, so a difference is already the verdict. Otherwise the
        // partition is resized below.
        if (c->verify_only) {
          PostError(
              "Verification failed: partition types for source and target have different sizes.");
          return Fail(c, p, 22);
        }
        p->size_change = !whole;
      }
    }
    if (!c->verify_only && (p->type_change || p->size_change)) {
      bool declined = false;
      if ((rc = AskErase(c, p, &declined, "Restore canceled")) != 0) return Fail(c, p, rc);
      if (declined) return Epilogue(c, p, 0);
      int disk = 0, slice = 0;
      // Fewer than two numbers in the device name means it has no slice, and without a slice there
      // is no partition entry to change.
      if (media::XwBSDSlice(c->target_device_name, &disk, &slice) < 2) {
        PostError("Could not repartition target device");
        return Fail(c, p, 6);
      }
      // Cancelling is checked before the unmount and again after it, which is the last chance to
      // stop with the partition table untouched.
      if ((rc = PollCancel()) != 0) return Fail(c, p, rc);
      // The table changes under the target's volume: nothing may hold it from here on, and
      // a volume that cannot be unmounted stops the pass before the first write.
      if ((rc = UnmountTarget(c, p)) != 0) return Fail(c, p, rc);
      PostTitle("Repartitioning target device...");
      if (c->target_path[0]) p->target_was_mounted = true;
      // The mount point is gone after the unmount; a path left here would make later steps treat
      // the target as still mounted.
      c->target_path[0] = 0;
      if ((rc = PollCancel()) != 0) return Fail(c, p, rc);
      // The type is chosen in order: the loader type for an in-partition restore, the source's own
      // type noted above, then the default of the target's file system.
      std::string tname = c->in_partition ? std::string(kLoaderPartitionType)
                          : c->source_content_type[0]
                              ? std::string(c->source_content_type)
                              : std::string(PartitionTypeForFs(c->target_fs_type));
      // A container target carries "Tavix_KFS" during the copy and gets "Tavix_Velk" from
      // step_copy_blocks only once its data are in place.
      if (tname == "Tavix_Velk") tname = "Tavix_KFS";
      // In 512-byte sectors: a source of 1,073,741,824 bytes gives 2,097,152. Zero is passed when
      // only the type changes.
      const uint64_t new_size = p->size_change ? src_bytes / 512 : 0;
      uint32_t id = uint32_t(slice);
      // The slice number goes in by pointer and may come back different, which is why the target's
      // device names are rebuilt from `id` afterwards.
      rc = RetypePartition("disk" + std::to_string(disk), &id,
                           tname.empty() ? nullptr : tname.c_str(), new_size);
      if (rc == 9) {
        PostError("Could not change the partition size for %s", c->target_device);
        return Fail(c, p, 9);
      }
      // From this call the code means a size that is no multiple of 1 MiB. It must be caught
      // before the general case, where ErrText would call it a checksum mismatch.
      if (rc == -206) {
        PostError("Source image volume size is not an exact multiple of 1 MiB");
        return Fail(c, p, -206);
      }
      if (rc != 0) {
        PostError("Could not change the partition type for %s - %s", c->target_device, ErrText(rc));
        return Fail(c, p, rc);
      }
      char dev[64];
      snprintf(dev, sizeof dev, "/dev/disk%ds%u", disk, id);
      CopyText(c->target_device, dev);
      CopyText(c->target_device_name, media::BSDNameOfNode(dev));
      if ((rc = PostDone()) != 0) return Fail(c, p, rc);
    }
    // c. Boot step: a partition whose type changed is prepared as a boot device; another one
    // only when the check says there is something to do.
    const bool boot_step =
        !c->verify_only && (c->target_fs_type == kFsHFSPlus || c->target_fs_type == kFsHFSX ||
                            c->target_fs_type == kFsVelk);
    if (boot_step) {
      // A changed type forces the preparation. Otherwise it runs only if the check succeeds and
      // does not report that there is nothing to do.
      bool prepare = p->type_change;
      if (!prepare) {
        uint32_t flags = 0;
        prepare = media::XwYkCheckBootDevice(c->target_device, &flags) == ORV_OK &&
                  !(flags & media::kBootNothingToDo);
      }
      if (prepare) {
        bool declined = false;
        if ((rc = AskErase(c, p, &declined, "Restore canceled\n")) != 0) return Fail(c, p, rc);
        if (declined) return Epilogue(c, p, 0);
        int disk = 0, slice = 0;
        // The disk and slice are read before the preparation, so that the target can be named by
        // its own partition again afterwards.
        const int parts = media::XwBSDSlice(c->target_device_name, &disk, &slice);
        if (c->target_path[0]) p->target_was_mounted = true;
        c->target_path[0] = 0;
        rc = media::XwYkPrepareBootDevice(c->target_device, nullptr, nullptr,
                                          media::kBootPrepareOptions);
        if (rc == ORV_OK && parts == 2) {
          char dev[64];
          snprintf(dev, sizeof dev, "/dev/disk%ds%d", disk, slice);
          CopyText(c->target_device, dev);
          CopyText(c->target_device_name, media::BSDNameOfNode(dev));
        }
      }
    }
  }
  return std::nullopt;
}

// 16. Block copy decision.
StepResult step_decide_block_copy(BlockcastContext* c, Pass* p) {
  int rc = 0;
  bool can_block = false;
  // An embedded restore is admitted without the source check, and the steps that unmount or
  // repartition the target pass it by.
  if (c->embed) {
    can_block = p->admitted = true;
  } else if (c->hidden ||
             (c->erase && (c->in_partition || (c->source_fs_type >= 1 && c->source_fs_type <= 5) ||
                           c->source_fs_type == kFsVelk))) {
    rc = CheckSourceBlockCopy(c, &can_block);
    if (rc != 0) {
      PostSourceReadError(c, p);
      PostError("Could not get volume geometry information - %s", ErrText(rc));
      // Epilogue mounts only the target again, so a source that the check may have unmounted is
      // put back here.
      if (c->source_is_volume && c->source_mount_point[0]) MountDevice(c->source_device_name);
      return Fail(c, p, rc);
    }
    if (!can_block) {
      if (p->target_was_mounted) MountDevice(c->target_device_name);
      // A source unmounted for the check is mounted again.
      if (c->source_is_volume && c->source_mount_point[0]) MountDevice(c->source_device_name);
      PostError(
          "Source volume is read-write and cannot be unmounted, so it can't be block copied.");
      return Fail(c, p, 19);
    }
    p->admitted = true;
  } else if (c->verify_only) {
    // Reached when neither a hidden nor an erasing restore of a supported source type applies;
    // there is then no block copy to verify against.
    PostError("Verification is supported only for block operations");
    return Fail(c, p, 22);
  }
  return std::nullopt;
}

// 17. Erase.
StepResult step_erase_target(BlockcastContext* c, Pass* p) {
  int rc = 0;
  if (c->erase && !p->admitted && !c->hidden && !c->in_partition) RefuseFileCopy(c);
  c->block_copy = 1;
  if (!c->verify_only && c->erase) {
    // Asks only if no earlier step had to. A restore that needs no repartitioning meets the
    // question here for the first time, just before the unmount.
    bool declined = false;
    if ((rc = AskErase(c, p, &declined, "Restore canceled\n")) != 0) return Fail(c, p, rc);
    if (declined) return Epilogue(c, p, 0);
    if (c->target_path[0]) p->target_was_mounted = true;
    if ((rc = PollCancel()) != 0) return Fail(c, p, rc);
    if (!c->embed && (rc = UnmountTarget(c, p)) != 0) return Fail(c, p, rc);
    p->unmounted_for_copy = true;
    c->target_path[0] = 0;
  }
  return std::nullopt;
}

// 18. Hidden and verify targets.
StepResult step_prepare_hidden_and_verify_targets(BlockcastContext* c, Pass* p) {
  int rc = 0;
  // A hidden restore without erase did not go through the unmount in step_erase_target, so a
  // mounted target is taken off here.
  if (c->hidden && !c->verify_only && c->target_path[0] && !p->unmounted_for_copy) {
    if ((rc = UnmountTarget(c, p)) != 0) return Fail(c, p, rc);
    c->target_path[0] = 0;
  }
  if (c->verify_only && (c->target_fs_type == kFsHFSPlus || c->target_fs_type == kFsHFSX)) {
    // A hidden volume has its header signature inverted, which would not match the source.
    // Revealing it writes to the target even in verify mode, hence the separate message for error
    // 30; Epilogue hides it again.
    rc = RevealTargetVolumeHeader(c);
    if (rc == 30) {
      PostError("Can't verify a read-only hidden volume");
      return Fail(c, p, 30);
    }
    if (rc != 0) {
      PostError("Could not get information about target's volume header - %s", ErrText(rc));
      return Fail(c, p, rc);
    }
  }
  if ((rc = PollCancel()) != 0) return Fail(c, p, rc);
  return std::nullopt;
}

// 19. Copy preparation.
StepResult step_prepare_copy(BlockcastContext* c, Pass* p) {
  int rc = 0;
  if (!c->source_is_volume && !c->in_partition) {
    if (!c->repeat_pass) PostTitle("Retrieving scan information...");
    if ((rc = RetrieveScanInformation(c)) != 0) {
      PostError("Could not retrieve scan information - %s", ErrText(rc));
      return Fail(c, p, rc);
    }
    if (!c->repeat_pass && (rc = PostDone()) != 0) return Fail(c, p, rc);
  }
  YkDictionaryRef si = c->scan_info.get();
  // A count that was given is kept. Otherwise an image with one of the SHA digests gets 2 checksum
  // buffers and the rest get 1.
  if (c->csum_buffers == 0)
    c->csum_buffers = (pl::get(si, "SHA-1-digest") || pl::get(si, "SHA-224-digest") ||
                       pl::get(si, "SHA-256-digest") || pl::get(si, "SHA-512-digest"))
                          ? 2
                          : 1;
  if (c->csum_buffer_size == 0) c->csum_buffer_size = 1 << 20;
  return std::nullopt;
}

// 20. Block copy.
StepResult step_copy_blocks(BlockcastContext* c, Pass* p) {
  int rc = 0;
  if (!c->repeat_pass) PostTitle("Validating sizes...");
  FitSizes sizes;
  // The last test before data are overwritten, made after repartitioning so that it sees the
  // target's final size.
  rc = CheckSourceFitsTarget(c, &sizes);
  if (rc == 28) {
    PostError("Not enough space on %s to restore", c->target_device);
    // The counts are printed only when both were read; otherwise the message would show zero
    // bytes. `exact` selects between "must be equal" and "must be at least as large".
    if (sizes.known && sizes.exact)
      PostError(
          "The source volume is %llu bytes and %s is %llu bytes: a volume of this kind "
          "is restored only onto a target of exactly its size",
          (unsigned long long)sizes.source_sectors * 512, c->target_device,
          (unsigned long long)sizes.target_sectors * 512);
    else if (sizes.known)
      PostError(
          "The source needs %llu bytes and %s has %llu bytes for it: the target must "
          "be at least as large as the source",
          (unsigned long long)sizes.source_sectors * 512, c->target_device,
          (unsigned long long)sizes.target_sectors * 512);
    return Fail(c, p, 28);
  }
  if (rc != 0) {
    PostSourceReadError(c, p);
    if (!sizes.failed_node.empty())
      PostError("Could not open device \"%s\": %s", sizes.failed_node.c_str(), ErrText(rc));
    PostError("Could not validate sizes - %s", ErrText(rc));
    return Fail(c, p, rc);
  }
  if (!c->repeat_pass && (rc = PostDone()) != 0) return Fail(c, p, rc);
  if ((rc = PollCancel()) != 0) return Fail(c, p, rc);
  // Done after the size and cancel checks, so that a restore refused by them leaves this storage
  // as it was. Its result is not used.
  if (!c->verify_only) EraseVaultStorage(c->target_device_name);
  rc = RestoreBlocks(c);
  // A cancelled copy ends without an error line and without restore_blocks_failed, unlike the
  // failures below.
  if (rc == 89) return Epilogue(c, p, 89);
  if (rc != 0) {
    p->restore_blocks_failed = true;
    PostSourceReadError(c, p);
    // A streamed copy ends with 12 for packet loss, not for memory.
    PostError("Could not restore - %s",
              c->multicast_source && rc == 12 ? "packet loss" : ErrText(rc));
    return Fail(c, p, rc);
  }
  if (p->remount_source) MountDevice(c->source_device_name);
  c->pass_source_media.reset();
  if (!(c->pending_pass_media || (c->source_is_volume && c->pending_source_device[0])) ||
      c->repeat_pass)
    Multicast().close_streamed_image(c);
  // The order matters: the partition gets its final type first, which may change its number. Then
  // its size is read under the new name, the container is grown to that size, and last it is
  // marked unique.
  if (c->target_fs_type == kFsVelk && !c->verify_only && !c->embed) {
    int disk = 0, slice = 0;
    if (media::XwBSDSlice(c->target_device_name, &disk, &slice) < 2) {
      PostError("Could not repartition target device");
      return Fail(c, p, 6);
    }
    uint32_t id = uint32_t(slice);
    rc = RetypePartition("disk" + std::to_string(disk), &id, "Tavix_Velk", 0);
    if (rc != 0) {
      PostError("Could not change the partition type for %s - %s", c->target_device, ErrText(rc));
      return Fail(c, p, rc);
    }
    char dev[64];
    snprintf(dev, sizeof dev, "/dev/disk%ds%u", disk, id);
    CopyText(c->target_device, dev);
    CopyText(c->target_device_name, media::BSDNameOfNode(dev));
    yk::Ref<YkDictionaryRef> props;
    int64_t size = 0;
    media::CopyMediaProperties(c->target_device_name, &props);
    pl::get_i64(props.get(), "Size", &size);
    if ((rc = GrowTargetContainer(c->target_device, uint64_t(size))) != 0) {
      PostError("Could not resize Velk container - %s", ErrText(rc));
      return Fail(c, p, rc);
    }
    if ((rc = MarkContainerUnique(c->target_device)) != 0) {
      PostError("Could not mark Velk container as new/unique");
      return Fail(c, p, rc);
    }
  }
  return std::nullopt;
}

// 21. End of the pass.
StepResult step_end_pass(BlockcastContext* c, Pass* p) {
  int rc = 0;
  if (c->attached_image_device[0]) {
    PostTitle("Ejecting the source image...");
    EjectDevice(c->attached_image_device_name);
    SetCleanupPending(false);
    // Cleared so that Epilogue, which runs right after, finds nothing left to eject.
    c->attached_image_device[0] = 0;
    if ((rc = PostDone()) != 0) return Epilogue(c, p, rc);
  }
  SetCleanupPending(false);
  // The target is only queued here, not mounted; the list is kept in the context and so outlives
  // the pass. Boot and recovery partitions and loader targets are left out.
  if (c->erase && p->target_was_mounted && !p->boot_type && !c->in_partition) {
    c->has_remount_list = true;
    c->remount_list.push_back(c->target_device_name);
  }
  if (c->repeat_pass && !c->hidden) {
    // The first pass's target would become a logical volume: that layer is absent.
    if (!c->lanvex_convert) return Epilogue(c, p, 45);
  }
  return Epilogue(c, p, 0);
}

// The steps of a pass in their order; a step that ends the pass gives its status.
const RestoreStep kRestoreSteps[] = {
    {"set_up_pass", step_set_up_pass},
    {"start_client", step_start_client},
    {"set_up", step_set_up},
    {"validate_target", step_validate_target},
    {"validate_source", step_validate_source},
    {"check_verify_source", step_check_verify_source},
    {"choose_format", step_choose_format},
    {"check_devices", step_check_devices},
    {"check_scan_information", step_check_scan_information},
    {"convert_logical_volume", step_convert_logical_volume},
    {"prepare_recovery_partition", step_prepare_recovery_partition},
    {"prepare_hidden_and_verify", step_prepare_hidden_and_verify},
    {"set_partition_type_and_size", step_set_partition_type_and_size},
    {"decide_block_copy", step_decide_block_copy},
    {"erase_target", step_erase_target},
    {"prepare_hidden_and_verify_targets", step_prepare_hidden_and_verify_targets},
    {"prepare_copy", step_prepare_copy},
    {"copy_blocks", step_copy_blocks},
    {"end_pass", step_end_pass},
};

}  // namespace

// Runs the steps in table order until one returns a value. A restore with a recovery partition
// takes two calls on the same context, and step_set_up_pass recognises the second by its pending
// fields.
int PerformRestore(BlockcastContext* c) {
  Pass p;
  for (const RestoreStep& step : kRestoreSteps)
    if (const StepResult r = step.run(c, &p)) return *r;
  return 0;  // the last step always ends the pass
}

}  // namespace orv::blockcast
