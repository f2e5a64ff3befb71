// Registered user clients and the open connections to them.
#include "platform/registry/user_client.h"

#include <map>
#include <mutex>
#include <string>

namespace {

struct Binding {
  rg_user_client_ops_t ops;
  void* ctx;
};
struct Open {
  rg_user_client_ops_t ops;
  void* client;
};

std::mutex g_mu;
std::map<std::string, Binding>& bindings() {
  static auto* m = new std::map<std::string, Binding>();
  return *m;
}
std::map<rg_connect_t, Open>& opens() {
  static auto* m = new std::map<rg_connect_t, Open>();
  return *m;
}
rg_connect_t g_next = 1;

}  // namespace

extern "C" {

rg_return_t RgUserClientRegister(const char* class_name, const rg_user_client_ops_t* ops,
                                 void* ctx) {
  if (class_name == nullptr) return kRgReturnBadArgument;
  std::lock_guard<std::mutex> g(g_mu);
  if (ops == nullptr)
    bindings().erase(class_name);
  else
    bindings()[class_name] = Binding{*ops, ctx};
  return kRgReturnSuccess;
}

rg_return_t RgServiceOpen(rg_service_t service, uint32_t, uint32_t type, rg_connect_t* connect) {
  if (service == nullptr || connect == nullptr) return kRgReturnBadArgument;
  Binding b{};
  bool found = false;
  {
    std::lock_guard<std::mutex> g(g_mu);
    for (auto& [cls, bind] : bindings())
      if (RgObjectConformsTo(service, cls.c_str())) {
        b = bind;
        found = true;
        break;
      }
  }
  if (!found || b.ops.call_struct == nullptr) return kRgReturnUnsupported;
  void* client = b.ops.open != nullptr ? b.ops.open(b.ctx, type) : b.ctx;
  if (client == nullptr) return kRgReturnNoDevice;
  std::lock_guard<std::mutex> g(g_mu);
  rg_connect_t h = g_next++;
  if (g_next == 0) g_next = 1;
  opens()[h] = Open{b.ops, client};
  *connect = h;
  return kRgReturnSuccess;
}

rg_return_t RgServiceClose(rg_connect_t connect) {
  Open o{};
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = opens().find(connect);
    if (it == opens().end()) return kRgReturnBadArgument;
    o = it->second;
    opens().erase(it);
  }
  if (o.ops.close != nullptr) o.ops.close(o.client);
  return kRgReturnSuccess;
}

rg_return_t RgConnectCallStructMethod(rg_connect_t connect, uint32_t selector, const void* in,
                                      size_t inlen, void* out, size_t* outlen) {
  Open o{};
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = opens().find(connect);
    if (it == opens().end()) return kRgReturnBadArgument;
    o = it->second;
  }
  return o.ops.call_struct(o.client, selector, in, inlen, out, outlen);
}

}  // extern "C"
