#include "platform/service/entitlements.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/base/sysroot.h"
#include "platform/plist/plist_io.h"

namespace orv::service {

yk::Ref<YkDictionaryRef> copy_entitlements_for_pid(pid_t pid, const std::string& policy_path) {
  if (pid <= 0) return {};
  char exe[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = 0;
  std::ifstream in(orv::path(policy_path), std::ios::binary);
  if (!in) return {};
  std::string bytes;
  bytes.resize(kMaxPolicyBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.empty() || bytes.size() > kMaxPolicyBytes) return {};
  std::string err;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto policy = yk::adopt(bytes.rfind("bplist", 0) == 0 ? yk::read_binary(p, bytes.size(), &err)
                                                        : yk::read_xml(p, bytes.size(), &err));
  YkDictionaryRef root = yk::as_dict(policy.get());
  if (!root) return {};
  YkDictionaryRef entry = yk::get_dict(root, exe);
  if (!entry) return {};
  return yk::retain(entry);
}

bool pid_entitled(pid_t pid, const std::string& policy_path, const std::string& entitlement) {
  auto ents = copy_entitlements_for_pid(pid, policy_path);
  if (!ents) return false;
  YkBooleanRef value = yk::get_bool(ents.get(), entitlement.c_str());
  return value && YkBooleanGetValue(value);
}

}  // namespace orv::service
