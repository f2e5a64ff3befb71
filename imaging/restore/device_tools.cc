// Device, volume and program utilities of the restore and the layout verbs (see
// device_tools.h).
#include "imaging/restore/device_tools.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "imaging/restore/messages.h"
#include "imaging/restore/restore.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/mount_table.h"

namespace orv::blockcast {
namespace {

constexpr size_t kLineMax = 1023;
constexpr size_t kMessageMax = 1024;

// The program result rule: 0 for a clean exit, 1 for a signal or a failed wait, else the
// exit status.
int ProgramResult(int st) {
  if (st == -1) return 1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 1;
}

bool ReadLine(FILE* f, std::string* line) {
  line->clear();
  int ch;
  bool any = false;
  while ((ch = fgetc(f)) != EOF) {
    any = true;
    if (line->size() < kLineMax) *line += char(ch);
    if (ch == '\n') break;
  }
  return any;
}

std::string BlockNode(const std::string& node) {
  if (node.size() > 5 && node.compare(0, 6, "/dev/r") == 0) return "/dev/" + node.substr(6);
  return node;
}

struct MountEntry {
  std::string device, mount_point, type;
};

// The device's mount table (platform/system): recorded mounts and real ones inside the
// device directory.
std::vector<MountEntry> MountTable() {
  std::vector<MountEntry> table;
  std::vector<orv::system::MountEntry> mounts;
  if (orv::system::ListMounts(&mounts) != 0) return table;
  for (const auto& m : mounts) table.push_back({m.device, m.path, m.type});
  return table;
}

}  // namespace

int CopyPropertyForBSDName(const std::string& name, const char* key, std::string* value) {
  value->clear();
  yk::Ref<YkDictionaryRef> props;
  if (media::CopyMediaProperties(name, &props) != ORV_OK) return ORV_ENOENT;
  YkTypeRef v = YkDictionaryGetValue(props.get(), yk::str(key).get());
  if (!v) return 0;
  if (YkNumberRef n = yk::as_number(v)) {
    int64_t x = 0;
    YkNumberGetValue(n, kYkNumberSInt64Type, &x);
    *value = std::to_string(x);
  } else if (YkBooleanRef b = yk::as_bool(v)) {
    *value = YkBooleanGetValue(b) ? "true" : "false";
  } else {
    *value = yk::utf8(v);
  }
  return 0;
}

int IsVolumeRootPath(const std::string& path, bool* is_root) {
  *is_root = false;
  for (const auto& e : MountTable())
    if (e.mount_point == path) *is_root = true;
  return 0;
}

int GetDeviceOfPath(const std::string& path, std::string* device) {
  size_t best = 0;
  device->clear();
  for (const auto& e : MountTable()) {
    const std::string& mp = e.mount_point;
    bool under = path == mp || (path.compare(0, mp.size(), mp) == 0 &&
                                (mp == "/" || (path.size() > mp.size() && path[mp.size()] == '/')));
    if (under && mp.size() >= best) {
      best = mp.size();
      *device = e.device;
    }
  }
  return device->empty() ? ORV_ENOENT : 0;
}

int FormatDevice(const std::string& node, const char* volume_name, bool case_sensitive) {
  if (node.compare(0, 5, "/dev/") != 0) {
    PostMessage(kMsgText, kFlagFreshLine, "FormatDevice: not a legal dev entry: \"%s\"",
                node.c_str());
    return ORV_EBADF;
  }
  std::string block = BlockNode(node), mount_point, name = volume_name ? volume_name : "";
  int rc = GetMountPointOfDevice(&mount_point, block);
  if (rc != 0) return rc;
  if (!mount_point.empty()) {
    if (name.empty()) name = mount_point.substr(mount_point.rfind('/') + 1);
    if ((rc = UnmountDevice(block.substr(5))) != 0) return rc;
  }
  std::vector<std::string> args = {"/sbin/plusmake"};
  if (!name.empty()) {
    args.push_back("-v");
    args.push_back(name);
  }
  args.push_back("-J");
  if (case_sensitive) args.push_back("-s");
  args.push_back(node);
  ProcessPipe pp;
  if (access(orv::path("/sbin/plusmake").c_str(), X_OK) != 0 ||
      !OpenProcessPipe("/sbin/plusmake", args, &pp)) {
    PostMessage(kMsgText, kFlagFreshLine, "Couldn't run \"%s\"", "/sbin/plusmake");
    return ORV_ENOENT;
  }
  std::string line, last;
  while (ReadLine(pp.out, &line)) last = line;
  int st = CloseProcessPipe(&pp);
  rc = ProgramResult(st);
  if (rc != 0) {
    if (!last.empty() && last.back() == '\n') last.pop_back();
    PostMessage(kMsgText, kFlagFreshLine, "%s failed with error %d", "/sbin/plusmake", st);
    PostMessage(kMsgText, kFlagFreshLine, "%s", last.c_str());
  }
  return rc;
}

int RepairDevice(const std::string& node, bool check_only, bool rebuild_catalog,
                 uint64_t cache_size, RepairCallback callback, void* data) {
  if (node.compare(0, 5, "/dev/") != 0) {
    PostMessage(kMsgText, kFlagFreshLine, "RepairDevice: not a legal dev entry: \"%s\"",
                node.c_str());
    return ORV_EBADF;
  }
  std::vector<std::string> args = {"/sbin/plusverify", check_only ? "-n" : "-y"};
  if (rebuild_catalog) args.push_back("-r");
  if (cache_size) {
    args.push_back("-c");
    args.push_back(std::to_string(cache_size));
  }
  args.insert(args.end(), {"-f", "-g", node});
  ProcessPipe pp;
  if (access(orv::path("/sbin/plusverify").c_str(), X_OK) != 0 ||
      !OpenProcessPipe("/sbin/plusverify", args, &pp)) {
    PostMessage(kMsgText, kFlagFreshLine, "Couldn't run \"%s\"", "/sbin/plusverify");
    return ORV_ENOENT;
  }
  if (callback) callback(RepairProgressEvent{0, -1, nullptr}, data);
  std::string line;
  int last = 0;
  bool ended = false;
  while (!ended && ReadLine(pp.out, &line)) {
    if (!callback) continue;
    if (!line.empty()) line.pop_back();
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "%)") == 0) {
      int n = atoi(line.c_str() + 1);
      if (n > 100) n = 100;  // a percent never exceeds 100, whatever the program prints
      if (n > last) {
        for (int i = 0; i < n - last; i++) callback(RepairProgressEvent{0, n, nullptr}, data);
        last = n;
      }
      continue;
    }
    if (line.size() < 2 || line[0] != '(' || (line[1] != 'S' && line[1] != 'E')) continue;
    size_t q1 = line.find('"'), q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
    if (q2 == std::string::npos || q2 + 1 >= line.size() || line[q2 + 1] != ',') continue;
    std::string text = line.substr(q1 + 1, std::min(q2 - q1 - 1, kMessageMax));
    int count = atoi(line.c_str() + q2 + 2);
    bool dropped = false;
    for (int i = 0; i < count && i < 64; i++) {
      std::string arg;
      if (!ReadLine(pp.out, &arg)) {
        ended = true;
        break;
      }
      if (!arg.empty() && arg.back() == '\n') arg.pop_back();
      size_t at = text.find("%@");
      if (at == std::string::npos) {
        dropped = true;
        continue;
      }
      if (text.size() - 2 + arg.size() <= kMessageMax) text.replace(at, 2, arg);
    }
    if (ended) break;
    if (dropped) continue;
    callback(RepairProgressEvent{line[1] == 'S' ? 1 : 2, 0, text.c_str()}, data);
  }
  if (callback) callback(RepairProgressEvent{0, 101, nullptr}, data);
  int st = CloseProcessPipe(&pp);
  int rc = ProgramResult(st);
  if (rc != 0)
    PostMessage(kMsgText, kFlagFreshLine, "%s failed with error %d", "/sbin/plusverify", st);
  return rc;
}

void PrintRepairDots(const RepairProgressEvent& e, void*) {
  if (e.kind != 0 || e.value == -1) return;
  if (e.value <= 100 && e.value % 5 == 0) {
    fputc('.', stdout);
    fflush(stdout);
  } else if (e.value == 101) {
    fputc('\n', stdout);
    fflush(stdout);
  }
}

void ReportCheckProgress(const RepairProgressEvent& e, void* data) {
  auto* st = static_cast<CheckProgressState*>(data);
  const char* label = st->label.c_str();
  if (e.kind == 0) {
    if (e.value == -1) {
      if (g_puppet_strings) {
        PrintStatusLine("PSTT\t0\t100\tstart fsck %s", label);
      } else {
        printf("Fsck %s ", label);
        fflush(stdout);
      }
    } else if (e.value >= 0 && e.value <= 100) {
      for (int s = st->last_percent + 2; s <= e.value; s += 2) {
        if (g_puppet_strings) {
          PrintStatusLine("PINF\t%d\t100\t%s", s, "fsck");
        } else {
          if (s % 10 == 0)
            printf("%d", s);
          else
            fputc('.', stdout);
          fflush(stdout);
        }
        st->last_percent = s;
      }
    } else if (e.value == 101) {
      if (g_puppet_strings) {
        PrintStatusLine("PSTP\t100\t100\tstop fsck %s", label);
      } else {
        fputc('\n', stdout);
        fflush(stdout);
      }
    }
  } else if (e.kind == 1) {
    if (!g_verbose) return;
    if (g_puppet_strings) {
      PrintStatusLine("XSTA\t%s", e.text);
    } else {
      printf("\n\t%s\n", e.text);
      fflush(stdout);
    }
  } else if (e.kind == 2) {
    if (g_puppet_strings) {
      PrintStatusLine("XSTA\tError: %s", e.text);
    } else {
      printf("\nError: %s\n", e.text);
      fflush(stdout);
    }
  }
}

int UnmapDeviceExtents(int fd, const std::vector<UnmapExtent>& extents) {
  struct stat st;
  if (fstat(fd, &st) != 0) return orv_errno();
  for (const UnmapExtent& x : extents) {
    if (x.length == 0) continue;
    int r;
    if (S_ISBLK(st.st_mode)) {
      uint64_t range[2] = {x.offset, x.length};
      r = ioctl(fd, BLKDISCARD, range);
    } else {
      r = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(x.offset),
                    off_t(x.length));
    }
    if (r != 0) {
      if (errno == EOPNOTSUPP || errno == ENOTTY) return 0;  // no discard feature
      return orv_errno();
    }
  }
  return 0;
}

}  // namespace orv::blockcast
