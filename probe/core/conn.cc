// The probe connection: creation, host strings, connect sequences, post-connect steps,
// disconnect and the target and CPU tables.
#include "probe/core/conn.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <regex.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/registry/user_client.h"
#include "probe/core/chain.h"
#include "probe/core/text.h"
#include "probe/core/wire.h"

std::string sfmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* p = nullptr;
  int n = vasprintf(&p, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  std::string s(p, static_cast<size_t>(n));
  free(p);
  return s;
}

namespace {

constexpr const char* kConn = "Connect";

const ZDlog_category_t kDomains[] = {
    {0x001, 1, "Connect", "high level connection to probe [connect state/status]"},
    {0x002, 1, "AP", "Access Port"},
    {0x004, 1, "DP", "Debug Port"},
    {0x008, 1, "CPU", "CPU-level (general and architecture-specific)"},
    {0x010, 1, "JTAG", "JTAG level control"},
    {0x020, 1, "EICE", "EICE"},
    {0x080, 1, "MEMAP", "Memory Access Port"},
    {0x100, 1, "MINISWD", "MiniSWD (USB Comm)"},
    {0x200, 1, "XACT", "Transaction"},
    {0, 0, nullptr, nullptr},
};

void set_str(char** field, const char* v) {
  free(*field);
  *field = v != nullptr ? strdup(v) : nullptr;
}

const char* err_desc(int e) {
  switch (e) {
    case 0:
      return "Successfully connected to";
    case -1:
      return "No MEMAP access while connecting to";
    case -2:
      return "Unable to connect to";
    case -3:
      return "Already connected to";
    case -4:
      return "Invalid hostname or port specified as";
    case -5:
      return "Wait indication while connecting to";
    case -6:
      return "Invalid condition while connecting to";
    case -10:
      return "JTAG error while communicating with";
    case -12:
      return "Timeout occurred while connecting to";
    case -15:
      return "Target was lost while connecting to";
    case -16:
      return "Another application is connect to";
    case -17:
      return "Communication error occurred while connecting to";
    case -21:
      return "No probes were found matching";
    case -24:
      return "Unable to process command while connecting to";
    case -27:
      return "Unique required when more than one probe identified by";
    case -50:
      return "Could Not Allocate Memory";
    default:
      return nullptr;
  }
}

std::string designation(ZDconn_t* c) {
  const char* h = c->host != nullptr ? c->host : c->addr;
  std::string where = h != nullptr ? sfmt("on host %s", h) : std::string("on localhost");
  if (c->probe_name != nullptr && c->port != 0)
    return sfmt("probe %s [port %u] %s", c->probe_name, c->port, where.c_str());
  if (c->probe_name != nullptr) return sfmt("probe %s %s", c->probe_name, where.c_str());
  if (c->port != 0) return sfmt("probe [port %u] %s", c->port, where.c_str());
  if (c->match != nullptr) return sfmt("probe matching %s %s", c->match, where.c_str());
  return sfmt("probe %s", where.c_str());
}

void describe(ZDconn_t* c, const char* activity, int e) {
  std::string d;
  const char* ed = err_desc(e);
  std::string des = designation(c);
  if (activity != nullptr)
    d = ed != nullptr ? sfmt("Error while %s:\n  %s %s", activity, ed, des.c_str())
                      : sfmt("Error while %s:\n  Unable to connect to %s - %s", activity,
                             des.c_str(), ZDstrerror_text(e));
  else
    d = ed != nullptr ? sfmt("%s %s", ed, des.c_str())
                      : sfmt("Unable to connect to %s - %s", des.c_str(), ZDstrerror_text(e));
  set_str(&c->desc, d.c_str());
}

bool is_port(const char* s, unsigned* port) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < 1 || v > 65535 || s[0] == '-') return false;
  *port = static_cast<unsigned>(v);
  return true;
}

bool is_address(const char* s) {
  static regex_t re;
  static bool compiled = regcomp(&re, "^([0-9]+\\.){3}[0-9]+", REG_EXTENDED | REG_NOSUB) == 0;
  return compiled && s != nullptr && regexec(&re, s, 0, nullptr, 0) == 0;
}

bool resolves(const char* s) {
  if (s == nullptr || *s == '\0') return false;
  struct addrinfo hints {
  }, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(s, nullptr, &hints, &res) != 0) return false;
  freeaddrinfo(res);
  return true;
}

void reset_connect_state(ZDconn_t* c) {
  c->state = 0;
  zandor_csprotocol_cleanup(c);
  c->kick_requested = 0;
  if (c->sock >= 0) close(c->sock);
  c->sock = -1;
  set_str(&c->logname, nullptr);
  if (c->user_client != nullptr) {
    int kr = RgServiceClose(c->user_client);
    if (kr != 0)
      ZDlog(kConn, ZDLOG_ERROR, "{%s@%d} RgServiceClose failed, err = 0x%08x", __func__, __LINE__,
            static_cast<unsigned>(kr));
    c->user_client = nullptr;
  }
  ZDlog_name(nullptr);
  set_str(&c->desc, nullptr);
}

int preconnect(ZDconn_t* c) {
  if (c->state == 1) {
    ZDlog(kConn, ZDLOG_ERROR, "{%s} already connected", "preconnect");
    return ZANDOR_ERR_ISCONN;
  }
  reset_connect_state(c);
  memset(&c->version, 0, sizeof c->version);
  set_str(&c->probe_name, nullptr);
  c->single_port = 0;
  return 0;
}

int postconnect(ZDconn_t* c, unsigned flags, const char* designation_override) {
  uint8_t v[24] = {0};
  uint32_t got = 0;
  int rc = zandor_simple(c, zdwire::kVersion, 0, 0, nullptr, 0, v, sizeof v, &got);
  if (rc != 0) {
    if (c->sock >= 0) close(c->sock);
    c->sock = -1;
    c->state = 0;
    std::string d =
        sfmt("Unable to get version info from %s [error %s]",
             designation_override != nullptr ? designation_override : designation(c).c_str(),
             ZDstrerror(rc));
    set_str(&c->desc, d.c_str());
    ZDlog(kConn, ZDLOG_ERROR, "{%s} %s", "postconnect", c->desc);
    return rc;
  }
  memcpy(&c->version, v, sizeof v);
  c->maxscan = static_cast<uint16_t>(v[20] | (v[21] << 8));
  if (c->probe_name == nullptr) {
    char name[64];
    zandor_probe_name(&c->version, name, sizeof name);
    set_str(&c->probe_name, name);
  }
  c->state = 1;
  if (c->version.proto_major != 1) {
    std::string d = sfmt(
        "Probe %s protocol version %u.%u not compatible: we require %u.%u. Please update the "
        "probe console software and the probe firmware to matching releases.",
        c->showname != nullptr ? c->showname : "device", c->version.proto_major,
        c->version.proto_minor, 1u, 0u);
    if (!(flags & 0x1)) ZDconn_disconnect(c);
    set_str(&c->desc, d.c_str());
    ZDlog(kConn, ZDLOG_ERROR, "{%s} %s", "postconnect", c->desc);
    return ZANDOR_ERR_BADPROTOCOL;
  }
  if (c->desc == nullptr) {
    if (designation_override != nullptr)
      set_str(&c->desc, sfmt("%s %s", err_desc(0), designation_override).c_str());
    else
      describe(c, nullptr, 0);
  }
  ZDlog(kConn, ZDLOG_STD, "{%s} %s", "postconnect", c->desc);
  const char* sh = c->host != nullptr ? c->host : c->addr;
  std::string ln;
  if (sh != nullptr && c->probe_name != nullptr)
    ln = sfmt("%s_%s", sh, c->probe_name);
  else if (sh != nullptr && c->port != 0)
    ln = sfmt("%s_%d", sh, static_cast<int>(c->port));
  else if (sh != nullptr)
    ln = sfmt("%s_probe", sh);
  else if (c->probe_name != nullptr)
    ln = c->probe_name;
  else if (c->port != 0)
    ln = sfmt("port_%d", static_cast<int>(c->port));
  else
    ln = "probe";
  set_str(&c->logname, ln.c_str());
  ZDlog_name(c->logname);
  ZDlog(kConn, ZDLOG_STD, "%s", ZDversion_name_get());
  ZDlog_hardware_model();
  ZDlog_os_build();
  const char* f = ZDlog_fname_get();
  if (f != nullptr)
    ZDlog(kConn, ZDLOG_STD, "Connected to Probe Device Server [Log File %s]", f);
  else
    ZDlog(kConn, ZDLOG_STD, "Connected to Probe Device Server [Default Log]");
  std::string shown = ln;
  for (char& ch : shown)
    if (ch == '_') ch = ':';
  set_str(&c->showname, shown.c_str());
  return 0;
}

// Records a failed attempt's description, joining it to an earlier one.
void record_attempt(ZDconn_t* c, std::string* joined, int rc, const char* activity) {
  describe(c, activity, rc);
  ZDlog(kConn, ZDLOG_STD, "%s [RETRYING]", c->desc);
  if (!joined->empty())
    *joined = sfmt("Unable to connect after multiple attempts:\n%s,\n%s", joined->c_str(), c->desc);
  else
    *joined = c->desc;
}

int direct(ZDconn_t* c, unsigned port, const char* activity, std::string* joined) {
  const char* h = c->host != nullptr ? c->host : (c->addr != nullptr ? c->addr : "localhost");
  ZDlog(kConn, ZDLOG_STD, "{%s} %s", __func__, activity);
  int fd = -1;
  int rc = zandor_server_connect(kConn, h, port, &c->server, &fd);
  if (rc != 0) {
    record_attempt(c, joined, rc, activity);
    return rc;
  }
  c->sock = fd;
  return 0;
}

int single_port_select(ZDconn_t* c) {
  const char* n = c->probe_name != nullptr ? c->probe_name : "";
  return zandor_simple(c, zdwire::kPortSelect, 0, 0, n, static_cast<uint32_t>(strlen(n) + 1),
                       nullptr, 0, nullptr);
}

}  // namespace

extern "C" {

unsigned zandor_service_port(unsigned standard_port) {
  const char* var = standard_port == 6160   ? "ORVANE_PROBE_MAP_PORT"
                    : standard_port == 6161 ? "ORVANE_PROBE_DAEMON_PORT"
                    : standard_port == 7777 ? "ORVANE_PROBE_ETHERNET_PORT"
                                            : nullptr;
  const char* v = var != nullptr ? getenv(var) : nullptr;
  unsigned p;
  if (v != nullptr && is_port(v, &p)) return p;
  return standard_port;
}

void zandor_probe_name(const ZDversion_t* v, char* out, size_t size) {
  static const char* kModel[] = {nullptr,    "ZandorSWD", "CaldoSWD", "MirrelSWD",
                                 "VeldeSWD", "BranteSWD", "TaborSWD", nullptr,
                                 "BemoSWD",  "PelmSWD",   "SullySWD", "DaskSWD"};
  unsigned t = v->type;
  if (t >= 1 && t <= 4)
    snprintf(out, size, "%s-%06d", kModel[t], static_cast<int>(v->serial_lo));
  else if ((t >= 5 && t <= 6) || (t >= 8 && t <= 11))
    snprintf(out, size, "%s-%06X", kModel[t],
             static_cast<unsigned>(v->serial_lo | (static_cast<unsigned>(v->serial_hi) << 16)));
  else
    snprintf(out, size, "%s-%06d", "Probe", static_cast<int>(v->serial_lo));
}

ZDconn_t* ZDconn_create(void) {
  ZDlog_categories(kDomains);
  ZDconn_t* c = new (std::nothrow) ZDconn_t();
  if (c == nullptr) {
    ZDlog(kConn, ZDLOG_LVL_CRASH, "unable to create connection");
    return nullptr;
  }
  c->state = 0;
  c->user_client = nullptr;
  c->sock = -1;
  c->logkey = kConn;
  c->concurrency = zandor_concurrency_new(0, 0);
  if (pthread_key_create(&c->attitude_key, zandor_batch_attitude_exit) != 0) {
    zandor_concurrency_delete(c->concurrency);
    delete c;
    return nullptr;
  }
  ZDlog(kConn, ZDLOG_LVL_STANDARD, "connection created");
  return c;
}

int ZDconn_destroy(ZDconn_t* c) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  if (c->state == 1) ZDconn_disconnect(c);
  ZDjtag_release(c, true);
  zandor_concurrency_delete(c->concurrency);
  zandor_batch_destroy(c);
  ZDeeprom_free_all(c);
  zandor_csprotocol_cleanup(c);
  if (c->sock >= 0) close(c->sock);
  for (char** f :
       {&c->logname, &c->showname, &c->host, &c->addr, &c->match, &c->probe_name, &c->desc})
    free(*f);
  delete c;
  ZDlog(kConn, ZDLOG_LVL_STANDARD, "connection destroyed");
  return 0;
}

int zandor_host_to_components(ZDconn_t* c, const char* host) {
  set_str(&c->host, nullptr);
  set_str(&c->addr, nullptr);
  set_str(&c->match, nullptr);
  c->port = 0;
  if (host == nullptr || *host == '\0' || strcmp(host, "usb") == 0 || strcmp(host, ":") == 0 ||
      strcmp(host, ":usb") == 0) {
    ZDlog(kConn, ZDLOG_STD, "{%s} match any probe [localhost]", __func__);
    return 0;
  }
  std::string s = host;
  std::string f[3];
  int nf = 0;
  size_t pos = 0;
  while (nf < 3) {
    size_t colon = nf < 2 ? s.find(':', pos) : std::string::npos;
    f[nf++] = s.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  auto take_host = [&](const std::string& v) -> bool {
    if (is_address(v.c_str())) {
      set_str(&c->addr, v.c_str());
      ZDlog(kConn, ZDLOG_STD, "{%s} probe_address = %s", __func__, v.c_str());
      return true;
    }
    if (resolves(v.c_str())) {
      set_str(&c->host, v.c_str());
      ZDlog(kConn, ZDLOG_STD, "{%s} probe_host = %s", __func__, v.c_str());
      return true;
    }
    return false;
  };
  auto take_port_or_match = [&](const std::string& v) {
    unsigned p;
    if (is_port(v.c_str(), &p)) {
      c->port = p;
      ZDlog(kConn, ZDLOG_STD, "{%s} probe_port = %d", __func__, static_cast<int>(p));
    } else if (!v.empty()) {
      set_str(&c->match, v.c_str());
      ZDlog(kConn, ZDLOG_STD, "{%s} probe_match = %s", __func__, v.c_str());
    }
  };
  auto bad = [&](const std::string& v) {
    ZDlog(kConn, ZDLOG_ERROR, "{%s} %s did not match any valid host", __func__, v.c_str());
    set_str(&c->desc, sfmt("Specified host %s did not resolve to valid host", v.c_str()).c_str());
    return ZANDOR_ERR_BADHOST;
  };
  if (nf == 1) {
    unsigned p;
    if (is_port(f[0].c_str(), &p)) {
      c->port = p;
      ZDlog(kConn, ZDLOG_STD, "{%s} probe_port = %d", __func__, static_cast<int>(p));
    } else if (!take_host(f[0])) {
      set_str(&c->match, f[0].c_str());
      ZDlog(kConn, ZDLOG_STD, "{%s} probe_match = %s", __func__, f[0].c_str());
    }
    return 0;
  }
  if (f[0].empty()) {
    if (f[1].empty() && (nf < 3 || f[2].empty())) {
      ZDlog(kConn, ZDLOG_STD, "{%s} strsep empty so match any probe [localhost]", __func__);
      return 0;
    }
    take_port_or_match(f[1]);
    if (nf == 3 && !f[2].empty() && c->match == nullptr) set_str(&c->match, f[2].c_str());
    return 0;
  }
  if (!take_host(f[0])) return bad(f[0]);
  if (f[1].empty()) return 0;
  unsigned p;
  if (is_port(f[1].c_str(), &p)) {
    c->port = p;
    ZDlog(kConn, ZDLOG_STD, "{%s} probe_port = %d", __func__, static_cast<int>(p));
    if (nf == 3 && !f[2].empty()) {
      set_str(&c->match, f[2].c_str());
      ZDlog(kConn, ZDLOG_STD, "{%s} probe_match = %s", __func__, f[2].c_str());
    }
  } else {
    set_str(&c->match, f[1].c_str());
    ZDlog(kConn, ZDLOG_STD, "{%s} probe_match = %s", __func__, f[1].c_str());
  }
  return 0;
}

int ZDconn_connect(ZDconn_t* c, const char* host, unsigned port, unsigned flags) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  if (port != 0) {
    ZDlog(kConn, ZDLOG_ERROR, "{%s:%s@%d} [%s] {%s} port[%u] specification no longer supported\n",
          ZD_FILE, __func__, __LINE__, ZDstrerror(-6), __func__, port);
    return ZANDOR_ERR_INVAL;
  }
  ZDlog(kConn, ZDLOG_STD, "{%s} hostname:%s, flags:0x%08x", __func__, host != nullptr ? host : "",
        flags);
  bool keep_single = c->state == 1 && c->single_port && c->sock >= 0;
  if (!keep_single) {
    int rc = preconnect(c);
    if (rc != 0) {
      ZDlog(kConn, ZDLOG_ERROR, "{%s:%s@%d} [%s] failed preconnect\n", ZD_FILE, __func__, __LINE__,
            ZDstrerror(rc));
      return rc;
    }
  }
  int rc = zandor_host_to_components(c, host);
  if (rc != 0) {
    ZDlog(kConn, ZDLOG_ERROR, "{%s:%s@%d} [%s] bad hostname\n", ZD_FILE, __func__, __LINE__,
          ZDstrerror(rc));
    reset_connect_state(c);
    return rc;
  }
  bool kick = flags & 0x2, no_prompt = flags & 0x4, describe_all = flags & 0x8;
  std::string joined;
  if (c->port == 0) {
    int definite = 0;
    rc = zandor_probenav_select(c, host, kick, no_prompt, describe_all, &definite);
    if (rc != 0 && definite) {
      std::string keep = c->desc != nullptr ? c->desc : "";
      reset_connect_state(c);
      if (!keep.empty()) set_str(&c->desc, keep.c_str());
      return rc;
    }
    if (rc != 0) {
      set_str(&c->desc, nullptr);
      set_str(&c->probe_name, nullptr);
      rc = direct(c, zandor_service_port(7777), "connecting to Ethernet probe", &joined);
    } else if (c->single_port) {
      ZDlog(kConn, ZDLOG_STD, "{%s} %s", __func__, "connecting to selected probe (single_port)");
      rc = single_port_select(c);
      if (rc != 0) record_attempt(c, &joined, rc, "connecting to selected probe (single_port)");
    } else {
      set_str(&c->desc, nullptr);
      rc = direct(c, c->port, "connecting to selected probe", &joined);
    }
  } else {
    ZDlog(kConn, ZDLOG_STD, "{%s} checking for single_port probe daemon on port %d", __func__,
          static_cast<int>(c->port));
    int definite = 0;
    rc = zandor_probenav_select(c, host, kick, no_prompt, describe_all, &definite);
    if (rc == 0 && c->single_port) {
      ZDlog(kConn, ZDLOG_STD, "{%s} found single_port probedaemon on port %d", __func__,
            static_cast<int>(c->port));
      rc = single_port_select(c);
      if (rc != 0)
        record_attempt(c, &joined, rc, "connecting to selected probe (user-specified single_port)");
    } else {
      ZDlog(kConn, ZDLOG_STD, "{%s} unable to find single_port probedaemon on port %d", __func__,
            static_cast<int>(c->port));
      if (c->sock >= 0) close(c->sock);
      c->sock = -1;
      c->single_port = 0;
      set_str(&c->desc, nullptr);
      unsigned want = c->port;
      ZDprobe_entry_t* list = nullptr;
      int n = 0;
      c->port = 0;
      int lr = zandor_probenav_list(c, host, &list, &n);
      c->port = want;
      set_str(&c->desc, nullptr);
      if (lr != 0) {
        rc = direct(c, want, "connecting directly by port number", &joined);
      } else {
        int found = -1;
        for (int i = 0; i < n; i++)
          if (list[i].port == want) found = i;
        if (found >= 0 && list[found].status == 2) {
          set_str(&c->probe_name, list[found].name);
          c->port = 0;
          rc = zandor_probenav_kick(c, host, true, no_prompt, want);
          c->port = want;
          if (rc == 0) rc = direct(c, want, "connecting to probe by port number", &joined);
        } else {
          if (found >= 0) set_str(&c->probe_name, list[found].name);
          rc = direct(c, want,
                      found >= 0 ? "connecting to probe by port number"
                                 : "performing direct connect by port number",
                      &joined);
        }
        zandor_probenav_list_free(list, n);
      }
    }
  }
  if (rc == 0) {
    if (!joined.empty()) set_str(&c->desc, nullptr);
    rc = postconnect(c, flags, nullptr);
    if (rc == 0) return 0;
  }
  std::string keep = !joined.empty() ? joined : (c->desc != nullptr ? c->desc : "");
  ZDlog(kConn, ZDLOG_ERROR, "{%s} %s", __func__, keep.c_str());
  if (c->state == 1 && rc == ZANDOR_ERR_BADPROTOCOL) return rc;  // kept with flag 0x1
  reset_connect_state(c);
  set_str(&c->desc, keep.c_str());
  return rc;
}

int ZDconn_connect_kext(ZDconn_t* c, unsigned flags, void* service) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  int rc = preconnect(c);
  if (rc != 0) return rc;
  rg_connect_t h = nullptr;
  int kr = RgServiceOpen(static_cast<rg_service_t>(service), 0, 0, &h);
  if (kr != 0) {
    ZDlog(kConn, ZDLOG_ERROR, "{%s@%d} RgServiceOpen failed, err = 0x%08x", __func__, __LINE__,
          static_cast<unsigned>(kr));
    return ZANDOR_ERR_BADHOST;
  }
  rg_registry_entry_t parent = nullptr;
  kr = RgRegistryEntryGetParentEntry(static_cast<rg_service_t>(service), "RgService", &parent);
  rg_name_t pname = "";
  if (kr == 0 && parent != nullptr) {
    RgRegistryEntryGetName(parent, pname);
    RgObjectRelease(parent);
  } else {
    RgRegistryEntryGetName(static_cast<rg_service_t>(service), pname);
  }
  c->user_client = h;
  ZDlog(kConn, ZDLOG_STD, "kext connect name %s\n", pname);
  rc = postconnect(c, flags, pname);
  if (rc != 0 && c->state == 0) reset_connect_state(c);
  return rc;
}

int ZDconn_disconnect(ZDconn_t* c) {
  if (c == nullptr || c->state != 1) return ZANDOR_ERR_NOTCONN;
  ZDjtag_release(c, false);
  zandor_simple(c, zdwire::kDisconnect, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  if (c->single_port && c->sock >= 0) {
    int rc = zandor_simple(c, zdwire::kPortClose, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    if (rc != 0)
      ZDlog(kConn, ZDLOG_ERROR, "Error closing %s [%d]",
            c->probe_name != nullptr ? c->probe_name : "", rc);
  }
  ZDeeprom_free_all(c);
  reset_connect_state(c);
  c->single_port = 0;
  return 0;
}

bool ZDconn_connected(ZDconn_t* c) { return c != nullptr && c->state == 1; }

int ZDconn_probelist(ZDconn_t* c, const char* host, ZDprobe_entry_t** list, int* count) {
  if (c == nullptr || list == nullptr || count == nullptr) return ZANDOR_ERR_INVAL;
  if (c->state == 1) {
    ZDlog(kConn, ZDLOG_ERROR, "{%s} already connected", __func__);
    return ZANDOR_ERR_ISCONN;
  }
  int rc = zandor_host_to_components(c, host);
  if (rc != 0) return rc;
  return zandor_probenav_list(c, host, list, count);
}

void ZDconn_probelist_free(ZDprobe_entry_t* list, int count) {
  zandor_probenav_list_free(list, count);
}

const char* ZDconn_probestatus_name(int s) {
  switch (s) {
    case 0:
      return "None";
    case 1:
      return "Idle";
    case 2:
      return "Busy";
    default:
      return "????";
  }
}

int ZDconn_kick(ZDconn_t* c, const char* host, unsigned flags) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  if (c->state == 1) {
    ZDlog(kConn, ZDLOG_ERROR, "{%s} already connected", __func__);
    return ZANDOR_ERR_ISCONN;
  }
  int rc = zandor_host_to_components(c, host);
  if (rc != 0) return rc;
  bool no_prompt = flags & 0x4;
  if (c->port != 0) {
    unsigned p = c->port;
    c->port = 0;
    rc = zandor_probenav_kick(c, host, true, no_prompt, p);
    c->port = p;
    return rc;
  }
  int definite = 0;
  rc = zandor_probenav_select(c, host, true, no_prompt, false, &definite);
  if (c->sock >= 0) close(c->sock);
  c->sock = -1;
  c->single_port = 0;
  return rc;
}

int ZDconn_probed_command(ZDconn_t* c, const char* host, int count, const char** words) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  if (c->state == 1) {
    ZDlog(kConn, ZDLOG_ERROR, "{%s} already connected", __func__);
    return ZANDOR_ERR_ISCONN;
  }
  int rc = zandor_host_to_components(c, host);
  if (rc != 0) return rc;
  return zandor_probenav_probed_command(c, host, count, words, true);
}

const char* ZDconn_hostname(ZDconn_t* c) { return c != nullptr ? c->logname : nullptr; }
const char* ZDconn_showname(ZDconn_t* c) {
  return c != nullptr && c->showname != nullptr ? c->showname : "device";
}
const char* ZDconn_conndesc(ZDconn_t* c) {
  return c != nullptr && c->desc != nullptr ? c->desc : "No connection attempt description";
}
const char* ZDconn_logkey(ZDconn_t* c) { return c != nullptr ? c->logkey : nullptr; }
int ZDconn_perror(ZDconn_t* c, const char* prefix) {
  return ZDlog_perror(c != nullptr ? c->logkey : kConn, prefix);
}

int ZDconn_remaddr(ZDconn_t* c, struct sockaddr_in* out) {
  if (c == nullptr || c->sock < 0) return ZANDOR_ERR_NOTCONN;
  if (out != nullptr) *out = c->server;
  return 0;
}

int ZDconn_lcladdr(ZDconn_t* c, struct sockaddr_in* out) {
  if (c == nullptr || c->sock < 0) return ZANDOR_ERR_NOTCONN;
  struct sockaddr_in sa;
  socklen_t sl = sizeof sa;
  if (getsockname(c->sock, reinterpret_cast<struct sockaddr*>(&sa), &sl) != 0)
    return ZANDOR_ERR_INVAL;
  if (out != nullptr) *out = sa;
  return 0;
}

int zandor_addtarget(ZDconn_t* c, ZDtgt_t* t) {
  if (c->ntgts >= ZANDOR_MAX_TARGETS) return ZANDOR_ERR_NOMEM;
  c->tgts[c->ntgts++] = t;
  return 0;
}

int zandor_addcpu(ZDconn_t* c, ZDcpu_t* cpu) {
  if (c->ncpus >= ZANDOR_MAX_CPUS) return ZANDOR_ERR_NOMEM;
  cpu->index = c->ncpus;
  c->cpus[c->ncpus++] = cpu;
  return 0;
}

ZDtgt_t* ZDconn_enumtgt(ZDconn_t* c, int i) {
  return c != nullptr && i >= 0 && i < c->ntgts ? c->tgts[i] : nullptr;
}
ZDcpu_t* ZDconn_enumcpu(ZDconn_t* c, int i) {
  return c != nullptr && i >= 0 && i < c->ncpus ? c->cpus[i] : nullptr;
}

ZDcpu_t* ZDconn_getcpubyname(ZDconn_t* c, const char* name) {
  if (c == nullptr || name == nullptr) return nullptr;
  for (int i = 0; i < c->ncpus; i++)
    if (c->cpus[i]->name != nullptr && strcasecmp(c->cpus[i]->name, name) == 0) return c->cpus[i];
  if (strncasecmp(name, "cpu", 3) == 0 && name[3] != '\0') {
    for (const char* p = name + 3; *p; p++)
      if (!isdigit(static_cast<unsigned char>(*p))) return nullptr;
    int idx = atoi(name + 3);
    if (idx >= 0 && idx < c->ncpus && c->cpus[idx]->name == nullptr) return c->cpus[idx];
  }
  return nullptr;
}

int ZDconn_identify(ZDconn_t* c) {
  return c != nullptr && c->nchips == 1 ? c->chips[0]->identity : 0;
}
int ZDconn_identify_rev(ZDconn_t* c) {
  return c != nullptr && c->nchips == 1 ? static_cast<int>(c->chips[0]->rec.idcode >> 28) : 0;
}

}  // extern "C"
