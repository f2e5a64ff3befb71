#include "restore/daemon/ramdisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/mount_table.h"
#include "restore/daemon/base/exec.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/registry_util.h"
#include "restore/daemon/boot/ossel_load.h"
#include "restore/daemon/storage/device_services.h"
#include "restore/daemon/storage/storage.h"

namespace yk = orv::yk;
using tolvar::RgHolder;

namespace {

constexpr size_t kNodeSize = 32;
constexpr size_t kBsdNameMax = 1024;
// Bounds of one sync: entries looked at per directory, bytes of a report shown in the log.
constexpr size_t kMaxSyncEntries = 100000;
constexpr size_t kMaxLoggedReport = 1 << 20;
constexpr const char kFaultlogs[] = "/mobile/Library/Logs/Faultlogs";

char g_ramdisk_node[kNodeSize];

// Finds the RAM disk's node below the RAM backing store; empty when there is none.
void find_ramdisk_node() {
  g_ramdisk_node[0] = '\0';
  RgHolder store(tolvar::FindServiceByClass("KDIRAMBackingStore"));
  if (!store) {
    tolvar_log_msg("No matching service found for KDIRAMBackingStore\n");
    return;
  }
  rg_iterator_t raw = Rg_OBJECT_NULL;
  if (RgRegistryEntryCreateIterator(store.get(), kRgServicePlane, kRgRegistryIterateRecursively,
                                    &raw) != kRgReturnSuccess)
    return;
  RgHolder it(raw);
  std::string bsd;
  for (size_t n = 0; n < kMaxSyncEntries; n++) {
    rg_object_t e = RgIteratorNext(it.get());
    if (e == Rg_OBJECT_NULL) break;
    RgHolder hold(e);
    if (!RgObjectConformsTo(e, "RgMedia")) continue;
    auto name = tolvar::CopyProperty(e, "BSD Name");
    if (YkStringRef s = yk::as_string(name.get())) bsd = yk::utf8(s).substr(0, kBsdNameMax);
  }
  if (!bsd.empty()) snprintf(g_ramdisk_node, sizeof g_ramdisk_node, "/dev/%s", bsd.c_str());
}

int run(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  return tolvar_execute_command(argv.data());
}

bool is_dir(const std::string& device_path) {
  struct stat st;
  return stat(orv::path(device_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_extension(const std::string& name, const char* ext) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, ext) == 0;
}

// Sorted names of a directory's entries (without "." and ".."), bounded.
std::vector<std::string> list_dir(const std::string& device_path) {
  std::vector<std::string> out;
  DIR* d = opendir(orv::path(device_path).c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (out.size() >= kMaxSyncEntries) break;
    out.push_back(e->d_name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Copies a regular file; an existing destination is replaced (the copy goes through a
// temporary name, so a failed copy never leaves half a file under the real name).
bool copy_file(const std::string& from, const std::string& to, std::string* why) {
  std::string hf = orv::path(from), ht = orv::path(to);
  int in = open(hf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    *why = orv_strerror(orv_errno());
    return false;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    *why = "not a regular file";
    return false;
  }
  std::string tmp = ht + ".tolvar-copy";
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    *why = orv_strerror(orv_errno());
    close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        ok = false;
      else
        done += w;
    }
  }
  if (!ok) *why = orv_strerror(orv_errno());
  close(in);
  if (close(out) != 0 && ok) {
    ok = false;
    *why = orv_strerror(orv_errno());
  }
  if (ok && rename(tmp.c_str(), ht.c_str()) != 0) {
    ok = false;
    *why = orv_strerror(orv_errno());
  }
  if (!ok) unlink(tmp.c_str());
  return ok;
}

void set_mobile_attributes(const std::string& path, uid_t uid, gid_t gid) {
  std::string h = orv::path(path);
  if (chown(h.c_str(), uid, gid) != 0 || chmod(h.c_str(), 0644) != 0)
    tolvar_log_msg("Setting posix attributes on %s failed : %s\n", path.c_str(),
                   orv_strerror(orv_errno()));
}

std::string read_for_log(const std::string& path) {
  std::string text;
  FILE* f = orv_fopen(path.c_str(), "r");
  if (!f) return text;
  char buf[8192];
  size_t n;
  while (text.size() < kMaxLoggedReport && (n = fread(buf, 1, sizeof buf, f)) > 0)
    text.append(buf, std::min(n, kMaxLoggedReport - text.size()));
  fclose(f);
  return text;
}

// The mount point of a node when it is mounted.
bool mounted_at(const char* node, std::string* where) {
  std::vector<orv::system::MountEntry> mounts;
  orv::system::ListMounts(&mounts);
  bool found = false;
  for (const auto& m : mounts)
    if (m.device == node) {
      *where = m.path;
      found = true;
    }
  return found;
}

}  // namespace

extern "C" {

int tolvar_create_readwrite_ramdisk(void) {
  run({"/usr/sbin/imgattach", "-nomount", "ram://5120"});
  find_ramdisk_node();
  int rc = run({tolvar::kPlusMake, "-J", "-v", "readwrite_ramdisk", g_ramdisk_node});
  if (rc != 0) {
    tolvar_log_msg("failed to run plusmake on %s\n", g_ramdisk_node);
    return rc;
  }
  rc = run({tolvar::kPlusVerify, "-fdy", g_ramdisk_node});
  if (rc != 0) {
    tolvar_log_msg("failed to execute fsck on %s\n", g_ramdisk_node);
    return rc;
  }
  mkdir(orv::path("/mnt5").c_str(), 0755);
  rc = run({tolvar::kPlusAttach, g_ramdisk_node, "/mnt5"});
  if (rc != 0) {
    tolvar_log_msg("failed to mount devnode %s\n", g_ramdisk_node);
    return rc;
  }
  return 0;
}

void tolvar_eject_readwrite_ramdisk(void) {
  find_ramdisk_node();
  if (run({"/usr/sbin/imgattach", "-e", g_ramdisk_node}) == 0)
    tolvar_log_msg("successfully ejected device %s\n", g_ramdisk_node);
  else
    tolvar_log_msg("failed to eject device %s\n", g_ramdisk_node);
}

int tolvar_sync_readwrite_ramdisk(const char* source_directory) {
  tolvar_log_msg("entering %s\n", "tolvar_sync_readwrite_ramdisk");
  if (source_directory == nullptr) return 1;
  const std::string src = source_directory;
  int wait = tolvar_wait_for_internal_media();
  if (wait != 0) {
    tolvar_log_msg("error %d waiting for internal media\n", wait);
    return 1;
  }
  bool data_allowed = true;
  if (tolvar_device_has_ossel()) {
    if (run({"/usr/libexec/osseltool", "--ping"}) == 0) {
      tolvar_log_msg("OSSEL OS is booted\n");
    } else {
      tolvar_log_msg("OSSEL OS is not booted\n");
      data_allowed = false;
    }
  }
  char node[kNodeSize] = {};
  bool have = false;
  if (data_allowed) {
    have = tolvar_get_data_partition_device_node(node, sizeof node);
    if (!have) tolvar_log_msg("unable to find data partition. falling back to update partition\n");
    tolvar_log_msg("read/write ram disk will be synced to Data\n");
  }
  if (!have) {
    have = tolvar_get_update_partition_device_node(node, sizeof node);
    if (!have) {
      tolvar_log_msg("unable to find update partition. no permanent media available to use!\n");
      return 1;
    }
    tolvar_log_msg("read/write ram disk will be synced to Update\n");
  }

  std::string target;
  if (mounted_at(node, &target)) {
    tolvar_log_msg("%s is mounted at %s.\n", node, target.c_str());
  } else {
    orv::system::MountEntry m2;
    if (orv::system::FindMountAt("/mnt2", &m2)) {
      if (tolvar_unmount_filesystem("/mnt2") == 0)
        tolvar_log_msg("unmount %s succeeded.\n", "/mnt2");
      else
        tolvar_log_msg("unmount of %s failed. continuing...\n", "/mnt2");
    }
    if (tolvar_fsck_filesystem_err(node, nullptr) != 0) {
      tolvar_log_msg("fsck failed on %s at %s\n", node, "/mnt2");
      return 1;
    }
    if (tolvar_mount_filesystem_no_fsck_opt_err(node, "/mnt2", false, nullptr) != 0) {
      tolvar_log_msg("failed to mount %s at %s\n", node, "/mnt2");
      return 1;
    }
    target = "/mnt2";
  }

  if (!orv::system::FindMountAt(src, nullptr))
    tolvar_log_msg("Notice: There is no ram disk mounted at %s\n", src.c_str());

  uid_t uid = 501;
  gid_t gid = 501;
  orv::system::LookupUser("mobile", &uid, nullptr);
  orv::system::LookupGroup("mobile", &gid);
  const std::string dest = target + kFaultlogs;
  if (!is_dir(dest)) {
    int rc = tolvar_create_directory(dest.c_str(), 0755, uid, gid);
    if (rc != 0)
      tolvar_log_msg("%s does not exist and could not be created: %s\n", dest.c_str(),
                     orv_strerror(rc));
  }

  tolvar_log_msg("Searching %s for crash logs\n", src.c_str());
  int total = 0, reports = 0, copied = 0;
  for (const std::string& name : list_dir(src)) {
    total++;
    std::string from = src + "/" + name;
    if (!has_extension(name, "ips")) {
      tolvar_log_msg("Skipping unrecognized file %s\n", from.c_str());
      continue;
    }
    reports++;
    std::string to = dest + "/" + name;
    tolvar_log_msg("Copying %s to %s\n", from.c_str(), to.c_str());
    tolvar_log_msg("------- %s -------\n%s------- END LOG -------\n\n", from.c_str(),
                   read_for_log(from).c_str());
    struct stat st;
    if (lstat(orv::path(to).c_str(), &st) == 0) tolvar_log_msg("Overwritting %s\n", to.c_str());
    std::string why;
    if (!copy_file(from, to, &why)) {
      tolvar_log_msg("Copy failed: %s\n", why.c_str());
      continue;
    }
    copied++;
    set_mobile_attributes(to, uid, gid);
  }
  tolvar_log_msg("Total files: %4d Crash logs: %4d Files copied: %4d\n", total, reports, copied);

  const std::string hist = src + "/checkpoint";
  tolvar_log_msg("Searching %s for checkpoint history files\n", hist.c_str());
  total = reports = copied = 0;
  for (const std::string& name : list_dir(hist)) {
    total++;
    std::string from = hist + "/" + name;
    if (!has_extension(name, "txt")) {
      tolvar_log_msg("Skipping unrecognized file|directory %s\n", from.c_str());
      continue;
    }
    reports++;
    std::string to = dest + "/" + name;
    struct stat st;
    if (lstat(orv::path(to).c_str(), &st) == 0) {
      if (unlink(orv::path(to).c_str()) != 0) {
        tolvar_log_msg("Unable to remove %s: %s\n", to.c_str(), orv_strerror(orv_errno()));
        continue;
      }
      tolvar_log_msg("Removed old file %s\n", to.c_str());
    }
    tolvar_log_msg("Copying %s to %s\n", from.c_str(), to.c_str());
    std::string why;
    if (!copy_file(from, to, &why)) {
      tolvar_log_msg("Copy failed: %s\n", why.c_str());
      continue;
    }
    copied++;
    set_mobile_attributes(to, uid, gid);
  }
  tolvar_log_msg("Total files|directories: %4d History files: %4d Files copied: %4d\n", total,
                 reports, copied);
  // The device reboots right after this: make the copies durable first.
  int dfd = open(orv::path(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    syncfs(dfd);
    close(dfd);
  }
  return 0;
}

}  // extern "C"
