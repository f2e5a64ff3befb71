#include "restore/daemon/storage/fstab.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/storage/storage.h"

namespace {

constexpr size_t kMaxLine = 4095;
constexpr int kKeptEntries = 2;
constexpr const char kFn[] = "tolvar_update_fstab_with_additional_devnodes";

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> f;
  size_t i = 0;
  while (i < line.size() && f.size() < 7) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

int32_t to_int(const std::string& s) {
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

std::string access_kind(const std::string& options) {
  size_t i = 0;
  while (i <= options.size()) {
    size_t j = options.find(',', i);
    if (j == std::string::npos) j = options.size();
    std::string o = options.substr(i, j - i);
    if (o == "rw" || o == "ro" || o == "sw" || o == "xx") return o;
    i = j + 1;
  }
  return "rw";
}

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string utf8_at(YkArrayRef a, YkIndex i) {
  YkStringRef s = orv::yk::as_string(YkArrayGetValueAtIndex(a, i));
  return s ? orv::yk::utf8(s) : std::string();
}

}  // namespace

extern "C" {

int tolvar_read_fstab(const char* path, tolvar_fstab_entry_t* entries, int* count) {
  if (count == nullptr) return ORV_EINVAL;
  int capacity = *count;
  *count = 0;
  if (path == nullptr || (entries == nullptr && capacity > 0)) return ORV_EINVAL;
  FILE* f = orv_fopen(path, "r");
  if (f == nullptr) return orv_errno();
  std::string line;
  bool too_long = false;
  int c = 0;
  bool done = false;
  while (!done && *count < capacity) {
    line.clear();
    too_long = false;
    bool any = false;
    while ((c = fgetc(f)) != EOF) {
      any = true;
      if (c == '\n') break;
      if (line.size() < kMaxLine)
        line.push_back(static_cast<char>(c));
      else
        too_long = true;
    }
    if (!any) break;
    if (c == EOF) done = true;
    if (!line.empty() && line[0] == '\0') break;
    if (line.empty() && c == '\n') continue;
    if (too_long || (!line.empty() && line[0] == '#')) continue;
    std::vector<std::string> f6 = split_fields(line);
    if (f6.size() < 4 || f6.size() > 6) continue;
    tolvar_fstab_entry_t& e = entries[*count];
    e.device = strdup(f6[0].c_str());
    e.mount_point = strdup(f6[1].c_str());
    e.type = strdup(f6[2].c_str());
    e.options = strdup(f6[3].c_str());
    e.access = strdup(access_kind(f6[3]).c_str());
    e.dump_frequency = f6.size() > 4 ? to_int(f6[4]) : 0;
    e.pass_number = f6.size() > 5 ? to_int(f6[5]) : 0;
    ++*count;
  }
  fclose(f);
  return 0;
}

void tolvar_free_fstab_entries(tolvar_fstab_entry_t* entries, int count) {
  if (entries == nullptr) return;
  for (int i = 0; i < count; i++) {
    free(entries[i].device);
    free(entries[i].mount_point);
    free(entries[i].type);
    free(entries[i].options);
    free(entries[i].access);
    memset(&entries[i], 0, sizeof entries[i]);
  }
}

bool tolvar_update_fstab_with_additional_devnodes(
    const char* fstab_path, const char* system_devnode, const char* data_devnode,
    YkArrayRef additional_devnodes, YkArrayRef additional_mount_points, int additional_count,
    int make_root_writable, YkErrorRef* error) {
  if (fstab_path == nullptr || system_devnode == nullptr || data_devnode == nullptr) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, ORV_EINVAL, nullptr,
                                   "%s: unable to read fstab", kFn);
    return false;
  }
  tolvar_fstab_entry_t entries[kKeptEntries] = {};
  int count = kKeptEntries;
  int rc = tolvar_read_fstab(fstab_path, entries, &count);
  if (rc == ORV_ENOENT) {
    tolvar_log_msg("no fstab found on system partition\n");
    return true;
  }
  if (rc != 0) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, rc, nullptr,
                                   "%s: unable to read fstab", kFn);
    return false;
  }
  std::string tmp = std::string(fstab_path) + ".new";
  int fd = orv_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = orv_errno();
    tolvar_free_fstab_entries(entries, count);
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                   "%s: unable to create temporary fstab", kFn);
    return false;
  }
  const bool velk = tolvar_device_is_formatted_for_velk();
  std::string text;
  for (int i = 0; i < count; i++) {
    const tolvar_fstab_entry_t& e = entries[i];
    std::string mp = e.mount_point;
    const char* dev = mp == "/"              ? system_devnode
                      : mp == "/private/var" ? data_devnode
                                             : "/dev/null";
    std::string options = e.options;
    if (mp == "/" && make_root_writable == 1 && strcmp(e.access, "ro") == 0) {
      // The option that is "ro", not the first "ro" inside another ("errors=remount-ro").
      size_t at = 0;
      while (at <= options.size()) {
        size_t end = options.find(',', at);
        if (end == std::string::npos) end = options.size();
        if (end - at == 2 && options.compare(at, 2, "ro") == 0) {
          options.replace(at, 2, "rw");
          break;
        }
        at = end + 1;
      }
    }
    char nums[32];
    snprintf(nums, sizeof nums, " %d %d\n", e.dump_frequency, e.pass_number);
    text += std::string(dev) + " " + mp + " " + (velk ? "velk" : e.type) + " " + options + nums;
  }
  tolvar_free_fstab_entries(entries, count);
  if (additional_devnodes != nullptr && additional_mount_points != nullptr) {
    YkIndex n = additional_count < 0 ? 0 : additional_count;
    n = std::min(n, std::min(YkArrayGetCount(additional_devnodes),
                             YkArrayGetCount(additional_mount_points)));
    for (YkIndex i = 0; i < n; i++) {
      text += utf8_at(additional_devnodes, i) + " " + utf8_at(additional_mount_points, i) + " " +
              (velk ? "velk" : "hfs") + " rw,nosuid,nodev 0 2\n";
    }
  }
  bool ok = write_all(fd, text) && fsync(fd) == 0;
  int err = ok ? 0 : (errno ? orv_errno() : ORV_EIO);
  if (close(fd) != 0 && ok) {
    ok = false;
    err = orv_errno();
  }
  if (!ok) {
    unlink(orv::path(tmp).c_str());
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                   "%s: unable to write temporary fstab", kFn);
    return false;
  }
  if (rename(orv::path(tmp).c_str(), orv::path(fstab_path).c_str()) != 0) {
    err = orv_errno();
    tolvar_create_error_yk_cstring(error, kYkErrorDomainPOSIX, err, nullptr,
                                   "%s: unable to rename temporary fstab", kFn);
    return false;
  }
  return true;
}

bool tolvar_update_fstab_with_devnodes(const char* fstab_path, const char* system_devnode,
                                       const char* data_devnode, int make_root_writable,
                                       YkErrorRef* error) {
  return tolvar_update_fstab_with_additional_devnodes(
      fstab_path, system_devnode, data_devnode, nullptr, nullptr, 0, make_root_writable, error);
}

}  // extern "C"
