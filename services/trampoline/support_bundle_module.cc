// The support bundle's stand-in: the role-account call of bundle jobs (support_bundle.h).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/base/sysroot.h"
#include "platform/plist/plist_io.h"
#include "platform/plist/yk_ref.h"
#include "services/trampoline/support_bundle.h"

namespace {

constexpr size_t kMaxInfoBytes = 1u << 20;

int refuse(char** message, const std::string& text) {
  *message = ::strdup(text.c_str());
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int relq_support_do_role_account(char** program,
                                                                                   char** message) {
  *program = nullptr;
  *message = nullptr;
  std::ifstream in(orv::path(kSupportBundleInfo), std::ios::binary);
  if (!in) return refuse(message, "no role account settings in " kSupportBundleInfo);
  std::string bytes(kMaxInfoBytes + 1, '\0');
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  if (bytes.empty() || bytes.size() > kMaxInfoBytes)
    return refuse(message, "role account settings are not a property list");
  std::string err;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto plist =
      orv::yk::adopt(bytes.rfind("bplist", 0) == 0 ? orv::yk::read_binary(p, bytes.size(), &err)
                                                   : orv::yk::read_xml(p, bytes.size(), &err));
  YkDictionaryRef d = orv::yk::as_dict(plist.get());
  YkStringRef account = d ? orv::yk::get_string(d, "RoleAccount") : nullptr;
  YkStringRef role_program = d ? orv::yk::get_string(d, "RoleProgram") : nullptr;
  if (account == nullptr || role_program == nullptr)
    return refuse(message, "role account settings need \"RoleAccount\" and \"RoleProgram\"");
  const std::string name = orv::yk::utf8(account);
  const std::string exe = orv::yk::utf8(role_program);
  if (exe.empty() || exe[0] != '/') return refuse(message, "role program must be absolute");
  errno = 0;
  struct passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) return refuse(message, "unknown role account " + name);
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  if (::setgid(gid) != 0 || ::initgroups(name.c_str(), gid) != 0 || ::setuid(uid) != 0) return 1;
  *program = ::strdup(exe.c_str());
  return *program != nullptr ? 0 : 1;
}
