// The probe map client: the text protocol of the probe map server and of the single-port
// probe daemon, probe lists, the choice of one probe, kicks and pass-through commands.
//
// Answers are bounded: one answer holds at most ZANDOR_PROBENAV_MAX_RESPONSE bytes and a
// server lists at most ZANDOR_PROBENAV_MAX_PROBES probes; reads give up after 30 s. At the
// kick question the end of input means "no".
#include <ctype.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "probe/core/conn.h"
#include "probe/core/text.h"
#include "probe/core/wire.h"

namespace {

constexpr const char* kNav = "ProbeNav";
constexpr int kReadSeconds = 30;

void set_desc(ZDconn_t* c, const std::string& d) {
  free(c->desc);
  c->desc = strdup(d.c_str());
}

struct Probe {
  std::string name;
  int status = 0;
  unsigned port = 0;
};

struct Exchange {
  ZDconn_t* c = nullptr;
  const char* host = nullptr;
  int sock = -1;  // classic server socket
  std::vector<Probe> probes;
};

std::string place(const Exchange& x) {
  const char* h = x.c->host != nullptr ? x.c->host : x.c->addr;
  const char* m = x.c->match;
  if (h != nullptr && m != nullptr) return sfmt("host %s with name matching %s", h, m);
  if (h != nullptr) return sfmt("host %s", h);
  if (m != nullptr) return sfmt("localhost with name matching %s", m);
  return "localhost";
}

bool printable_line(const std::string& s) {
  for (char ch : s)
    if (!isprint(static_cast<unsigned char>(ch)) && ch != '\n' && ch != '\t') return false;
  return true;
}

int comm_error(Exchange& x, int err, bool sending) {
  ZDlog(kNav, ZDLOG_ERROR, "Probe Map comm error %d(%s) %s", err, ZDstrerror_text(err),
        sending ? "sending request" : "receiving response");
  set_desc(x.c, sfmt("Error %d (%s) %s %s probe server", err, ZDstrerror_text(err),
                     sending ? "sending request" : "receiving response", sending ? "to" : "from"));
  return err;
}

// One request and its answer (without the final newline).
int request(Exchange& x, const std::string& line, std::string* answer) {
  ZDlog(kNav, ZDLOG_STD, "Issuing request to Probe Map Server: %s", line.c_str());
  std::string req = line + "\n";
  answer->clear();
  if (x.c->single_port) {
    std::vector<char> relay;
    try {
      relay.resize(ZANDOR_PROBENAV_MAX_RESPONSE);
    } catch (...) {
      ZDlog(kNav, ZDLOG_ERROR,
            "pnav_single_port_req_rsp_probemap: could not allocate probe-relay buffer");
      return ZANDOR_ERR_OUTOFMEMORY;
    }
    if (req.size() > relay.size()) return ZANDOR_ERR_INVAL;
    uint32_t got = 0;
    int rc =
        zandor_simple(x.c, zdwire::kMapRequest, 0, 0, req.data(), static_cast<uint32_t>(req.size()),
                      relay.data(), static_cast<uint32_t>(relay.size()), &got);
    if (rc != 0) return comm_error(x, rc, true);
    std::string a(relay.data(), got);
    size_t z = a.find('\0');
    if (z != std::string::npos) a.resize(z);
    if (a.empty() || a.back() != '\n' || !printable_line(a)) {
      ZDlog(kNav, ZDLOG_ERROR,
            "Invalid response from Map server (len=%d; not all printable and/or no EOL): %s",
            static_cast<int>(a.size()), a.c_str());
      return ZANDOR_ERR_INVAL;
    }
    a.pop_back();
    *answer = a;
  } else {
    int sent = zandor_server_send(x.sock, req.data(), static_cast<int>(req.size()), 5, kNav);
    if (sent != static_cast<int>(req.size())) {
      if (sent >= 0)
        ZDlog(kNav, ZDLOG_ERROR, "sent %zd bytes to Probe Map Server when sending %zu",
              static_cast<ssize_t>(sent), req.size());
      return comm_error(x, ZANDOR_ERR_NOTCONN, true);
    }
    ZDlog(kNav, ZDLOG_STD, "Awaiting response from Probe Map Server");
    orv::clk::Deadline dl = orv::clk::Deadline::after(std::chrono::seconds(kReadSeconds));
    std::string a;
    for (;;) {
      struct pollfd pfd = {x.sock, POLLIN, 0};
      int r = poll(&pfd, 1, dl.host_timeout_ms());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return comm_error(x, ZANDOR_ERR_TIMEOUT, false);
      char chunk[64];
      ssize_t n = recv(x.sock, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        ZDlog(kNav, ZDLOG_STD, "{%s[recv]} %d(%s) [RETRYING]", kNav, errno, strerror(errno));
        continue;
      }
      if (n <= 0) return comm_error(x, n == 0 ? ZANDOR_ERR_PROBEEOF : ZANDOR_ERR_FAILURE, false);
      a.append(chunk, static_cast<size_t>(n));
      if (a.find('\n') != std::string::npos) break;
      if (a.size() >= ZANDOR_PROBENAV_MAX_RESPONSE) {
        ZDlog(kNav, ZDLOG_ERROR, "Unable to allocate memory for next part of big response");
        return comm_error(x, ZANDOR_ERR_TOOMANY, false);
      }
      ZDlog(kNav, ZDLOG_STD, "Awaiting next chunk of big response");
    }
    a.resize(a.find('\n'));
    for (char ch : a)
      if (!isprint(static_cast<unsigned char>(ch)) && ch != '\t') {
        ZDlog(kNav, ZDLOG_ERROR, "Invalid character [0x%02X] received from Probe Map Server",
              static_cast<unsigned char>(ch));
        return ZANDOR_ERR_INVAL;
      }
    *answer = a;
  }
  ZDlog(kNav, ZDLOG_STD, "Probe Map comm: request[%s], response[%s]", line.c_str(),
        answer->c_str());
  return 0;
}

void close_exchange(Exchange& x) {
  if (x.sock >= 0) {
    std::string a;
    zandor_server_send(x.sock, "quit\n", 5, 5, kNav);
    close(x.sock);
    x.sock = -1;
    ZDlog(kNav, ZDLOG_STD, "Disconnected from Probe Map Server");
  }
}

const char* server_host(ZDconn_t* c) {
  return c->host != nullptr ? c->host : (c->addr != nullptr ? c->addr : "localhost");
}

// Opens the exchange: *reached tells whether any server answered.
int open_exchange(Exchange& x, const char* activity, bool* reached) {
  ZDconn_t* c = x.c;
  *reached = false;
  const char* h = c->host != nullptr ? c->host : c->addr;
  if (h != nullptr)
    ZDlog(kNav, ZDLOG_STD, "{%s} connectName[%s]", activity, h);
  else
    ZDlog(kNav, ZDLOG_STD, "{%s} connectName[local host]", activity);
  ZDlog(kNav, ZDLOG_STD, "%s probe[%s] from Probe Map Server [%s]", activity,
        c->match != nullptr ? c->match : "*", h != nullptr ? h : "local host");
  int fd = -1;
  if (c->port != 0) {
    if (zandor_server_connect(kNav, server_host(c), c->port, &c->server, &fd) == 0) {
      c->single_port = 1;
      c->sock = fd;
      std::string info;
      int rc = request(x, "info", &info);
      if (rc != 0) {
        c->single_port = 0;
        close(c->sock);
        c->sock = -1;
        return rc;
      }
      *reached = true;
      ZDlog(kNav, ZDLOG_STD, "Probe Map Server Information: %s", info.c_str());
      return 0;
    }
  }
  int rc = zandor_server_connect(kNav, server_host(c), zandor_service_port(6161), &c->server, &fd);
  if (rc == 0) {
    ZDlog(kNav, ZDLOG_STD, "Connected toProbe Map Server (single_port) ");
    c->single_port = 1;
    c->sock = fd;
  } else {
    set_desc(c,
             rc == ZANDOR_ERR_NOTCONN
                 ? std::string("Single_port connection to probe server unavailable")
                 : sfmt("Error %s opening single_port connection to probe server", ZDstrerror(rc)));
    c->single_port = 0;
    rc = zandor_server_connect(kNav, server_host(c), zandor_service_port(6160), nullptr, &fd);
    if (rc != 0) {
      set_desc(c, rc == ZANDOR_ERR_NOTCONN
                      ? std::string("Unable to connect to probe server")
                      : sfmt("Error %s connecting to probe server", ZDstrerror(rc)));
      return rc;
    }
    ZDlog(kNav, ZDLOG_STD, "Connected to Probe Map Server");
    x.sock = fd;
  }
  std::string info;
  rc = request(x, "info", &info);
  if (rc != 0) {
    if (c->single_port) {
      close(c->sock);
      c->sock = -1;
      c->single_port = 0;
    }
    close_exchange(x);
    return rc;
  }
  *reached = true;
  ZDlog(kNav, ZDLOG_STD, "Probe Map Server Information: %s", info.c_str());
  return 0;
}

void drop_single_port(Exchange& x) {
  if (x.c->single_port && x.c->sock >= 0) {
    close(x.c->sock);
    x.c->sock = -1;
  }
  x.c->single_port = 0;
}

int list_probes(Exchange& x) {
  ZDconn_t* c = x.c;
  std::string names;
  if (c->single_port) {
    for (int i = 0; i < ZANDOR_PROBENAV_MAX_PROBES; i++) {
      std::string a;
      int rc = request(x, sfmt("name %d", i), &a);
      if (rc != 0) return rc;
      ZDlog(kNav, ZDLOG_STD, "Probe Map name of probe %d is: %s", i, a.c_str());
      if (a == "None") break;
      if (!names.empty()) names += ' ';
      names += a;
    }
  } else {
    int rc = request(x, "list", &names);
    if (rc != 0) return rc;
  }
  x.probes.clear();
  if (names.empty()) {
    ZDlog(kNav, ZDLOG_STD, "{%s} empty response string provided", __func__);
    return 0;
  }
  if (!isprint(static_cast<unsigned char>(names[0])) || names[0] == ' ') {
    ZDlog(kNav, ZDLOG_ERROR, "{%s} empty response string provided", __func__);
    return 0;
  }
  size_t pos = 0;
  while (pos < names.size() && x.probes.size() < ZANDOR_PROBENAV_MAX_PROBES) {
    size_t sp = names.find(' ', pos);
    std::string n = names.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
    pos = sp == std::string::npos ? names.size() : sp + 1;
    if (n.empty()) continue;
    if (c->match != nullptr && strcasecmp(c->match, "usb") != 0 &&
        strcasestr(n.c_str(), c->match) == nullptr)
      continue;
    ZDlog(kNav, ZDLOG_STD, "{%s} probe [%s] added to list", __func__, n.c_str());
    Probe p;
    p.name = n;
    x.probes.push_back(p);
  }
  std::vector<Probe> kept;
  for (Probe& p : x.probes) {
    std::string st;
    int rc = request(x, "stat " + p.name, &st);
    if (rc != 0) return rc;
    if (st == "Busy" || st == "Idle") {
      p.status = st == "Busy" ? 2 : 1;
    } else if (st == "None") {
      ZDlog(kNav, ZDLOG_STD, "Probe %s removed during selection process", p.name.c_str());
      continue;
    } else {
      ZDlog(kNav, ZDLOG_STD, "Probe %s with unknown status %s dropped from available list",
            p.name.c_str(), st.c_str());
      continue;
    }
    std::string po;
    rc = request(x, "port " + p.name, &po);
    if (rc != 0) return rc;
    if (po == "None") {
      ZDlog(kNav, ZDLOG_STD, "Probe %s removed before port determined\n", p.name.c_str());
      continue;
    }
    char* end = nullptr;
    unsigned long v = strtoul(po.c_str(), &end, 10);
    if (po.empty() || *end != '\0' || v > 65535 || !isdigit(static_cast<unsigned char>(po[0]))) {
      ZDlog(kNav, ZDLOG_STD, "Probe %s with unknown port response %s", p.name.c_str(), po.c_str());
      set_desc(c, sfmt("Invalid port[%s] for probe %s provided by probe server", po.c_str(),
                       p.name.c_str()));
      continue;
    }
    p.port = static_cast<unsigned>(v);
    ZDlog(kNav, ZDLOG_STD, "Probe %s Device Server listening on port %d", p.name.c_str(),
          static_cast<int>(p.port));
    kept.push_back(p);
  }
  x.probes = kept;
  return 0;
}

// Asks whether to kick; 0 to go on, -16 to abort.
int confirm_kick(ZDconn_t* c, const std::string& name) {
  for (;;) {
    ZDlog(kNav, ZDLOG_UOS, "Kick off the current process using probe %s? (y|n) ", name.c_str());
    int ch;
    do {
      ch = getchar();
    } while (ch == '\n' || ch == '\r' || ch == ' ');
    if (ch == 'y' || ch == 'Y') return 0;
    if (ch == 'n' || ch == 'N' || ch == EOF) {
      set_desc(c, sfmt("Connection aborted: kick required for probe %s", name.c_str()));
      return ZANDOR_ERR_PROBEINUSE;
    }
    ZDlog(kNav, ZDLOG_UOS, "Please answer y=yes or n=no.\n");
  }
}

int do_kick(Exchange& x, Probe& p) {
  std::string a;
  int rc = request(x, "kick " + p.name, &a);
  if (rc != 0) return rc;
  if (a == "Ok") {
    p.status = 1;
    return 0;
  }
  if (a == "None") {
    ZDlog(kNav, ZDLOG_STD, "Probe %s removed prior to kick\n", p.name.c_str());
    set_desc(x.c, sfmt("Probe removed prior to kick: probe %s", p.name.c_str()));
    return ZANDOR_ERR_NOTFOUND;
  }
  ZDlog(kNav, ZDLOG_STD, "Probe %s with unknown kick response %s", p.name.c_str(), a.c_str());
  set_desc(x.c, sfmt("Unknown kick response[%s] (for probe %s) from probe server", a.c_str(),
                     p.name.c_str()));
  return ZANDOR_ERR_NOTCONN;
}

}  // namespace

extern "C" {

int zandor_probenav_list(ZDconn_t* c, const char* host, ZDprobe_entry_t** list, int* count) {
  if (c == nullptr || list == nullptr || count == nullptr) return ZANDOR_ERR_INVAL;
  *list = nullptr;
  *count = 0;
  Exchange x;
  x.c = c;
  x.host = host;
  bool reached;
  int rc = open_exchange(x, "Listing", &reached);
  if (rc != 0) return rc;
  rc = list_probes(x);
  close_exchange(x);
  drop_single_port(x);
  if (rc != 0) return rc;
  if (x.probes.empty()) return 0;
  auto* arr = static_cast<ZDprobe_entry_t*>(calloc(x.probes.size(), sizeof(ZDprobe_entry_t)));
  if (arr == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
  for (size_t i = 0; i < x.probes.size(); i++) {
    arr[i].name = strdup(x.probes[i].name.c_str());
    arr[i].status = x.probes[i].status;
    arr[i].port = x.probes[i].port;
    if (arr[i].name == nullptr) {
      zandor_probenav_list_free(arr, static_cast<int>(i));
      return ZANDOR_ERR_OUTOFMEMORY;
    }
  }
  *list = arr;
  *count = static_cast<int>(x.probes.size());
  return 0;
}

void zandor_probenav_list_free(ZDprobe_entry_t* list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; i++) free(list[i].name);
  free(list);
}

int zandor_probenav_select(ZDconn_t* c, const char* host, bool force_kick, bool no_prompt,
                           bool describe, int* definite) {
  if (definite != nullptr) *definite = 0;
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  Exchange x;
  x.c = c;
  x.host = host;
  bool reached;
  int rc = open_exchange(x, "Selecting", &reached);
  if (rc != 0) return rc;
  if (definite != nullptr) *definite = 1;
  rc = list_probes(x);
  if (rc != 0) {
    close_exchange(x);
    drop_single_port(x);
    return rc;
  }
  std::string where = place(x);
  size_t chosen = 0;
  if (x.probes.empty()) {
    set_desc(c, sfmt("No probes on %s", where.c_str()));
    close_exchange(x);
    drop_single_port(x);
    return ZANDOR_ERR_NOTFOUND;
  }
  if (x.probes.size() > 1) {
    if (no_prompt) {
      std::string d = sfmt("Unique required when %d probes on %s",
                           static_cast<int>(x.probes.size()), where.c_str());
      if (describe) {
        d += ":";
        for (const Probe& p : x.probes)
          d = sfmt("%s\n%s [%s]", d.c_str(), p.name.c_str(), ZDconn_probestatus_name(p.status));
      }
      set_desc(c, d);
      close_exchange(x);
      drop_single_port(x);
      return ZANDOR_ERR_NOTUNIQUE;
    }
    bool classic = !c->single_port;
    std::vector<Probe> before = x.probes;
    if (classic) close_exchange(x);
    int choice = -1;
    while (choice < 1 || choice > static_cast<int>(before.size())) {
      for (size_t i = 0; i < before.size(); i++)
        printf(before[i].status == 2 ? "%2d) %s [Busy]\n" : "%2d) %s\n", static_cast<int>(i + 1),
               before[i].name.c_str());
      ZDlog(kNav, ZDLOG_UOS, "Choose a device: ");
      char line[64];
      if (fgets(line, sizeof line, stdin) == nullptr) {
        set_desc(c, sfmt("Connection aborted while choosing probe on %s", where.c_str()));
        drop_single_port(x);
        return ZANDOR_ERR_INVAL;
      }
      choice = atoi(line);
      ZDlog(kNav, ZDLOG_STD, "choice: %d\n", choice);
    }
    if (classic) {
      rc = open_exchange(x, "Selecting", &reached);
      if (rc == 0) rc = list_probes(x);
      if (rc != 0) {
        close_exchange(x);
        drop_single_port(x);
        return rc;
      }
    }
    chosen = static_cast<size_t>(choice - 1);
    if (chosen >= x.probes.size() || x.probes[chosen].name != before[chosen].name) {
      ZDlog(kNav, ZDLOG_ERROR, "Corrupted list getting to selected probe(%d) {i=%d, count=%d}",
            choice, static_cast<int>(chosen), static_cast<int>(x.probes.size()));
      set_desc(c, "Corruption detected selecting probe from probe server");
      close_exchange(x);
      drop_single_port(x);
      return ZANDOR_ERR_INVAL;
    }
  }
  Probe& p = x.probes[chosen];
  if (p.status == 2 && !force_kick) {
    if (no_prompt) {
      set_desc(
          c, sfmt("Kick required to connect: Busy probe %s on %s", p.name.c_str(), where.c_str()));
      close_exchange(x);
      drop_single_port(x);
      return ZANDOR_ERR_PROBEINUSE;
    }
    rc = confirm_kick(c, p.name);
    if (rc != 0) {
      close_exchange(x);
      drop_single_port(x);
      return rc;
    }
  }
  if (p.status == 2) {
    rc = do_kick(x, p);
    if (rc != 0) {
      close_exchange(x);
      drop_single_port(x);
      return rc;
    }
  }
  free(c->probe_name);
  c->probe_name = strdup(p.name.c_str());
  if (!c->single_port) c->port = p.port;
  ZDlog(kNav, ZDLOG_STD, "Probe %s selected", p.name.c_str());
  close_exchange(x);
  return 0;
}

int zandor_probenav_kick(ZDconn_t* c, const char* host, bool force_kick, bool no_prompt,
                         unsigned port) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  Exchange x;
  x.c = c;
  x.host = host;
  bool reached;
  int rc = open_exchange(x, "Kicking", &reached);
  if (rc != 0) return rc;
  rc = list_probes(x);
  Probe* hit = nullptr;
  if (rc == 0)
    for (Probe& p : x.probes)
      if (p.port == port) hit = &p;
  if (rc == 0 && hit == nullptr) {
    set_desc(c, "Kick failed: probe no longer hosted by probe server");
    rc = ZANDOR_ERR_NOTFOUND;
  }
  if (rc == 0 && hit->status == 2 && !force_kick) {
    if (no_prompt) {
      set_desc(c, "Connection aborted: kick required by probe server");
      rc = ZANDOR_ERR_PROBEINUSE;
    } else {
      rc = confirm_kick(c, hit->name);
    }
  }
  if (rc == 0) rc = do_kick(x, *hit);
  close_exchange(x);
  drop_single_port(x);
  return rc;
}

int zandor_probenav_probed_command(ZDconn_t* c, const char* host, int count, const char** words,
                                   bool response) {
  if (c == nullptr || count < 0 || (count > 0 && words == nullptr)) return ZANDOR_ERR_INVAL;
  Exchange x;
  x.c = c;
  x.host = host;
  bool reached;
  int rc = open_exchange(x, "probed", &reached);
  if (rc != 0) return rc;
  std::string line = "probed";
  for (int i = 0; i < count; i++)
    if (words[i] != nullptr) line += std::string(" ") + words[i];
  std::string a;
  rc = request(x, line, &a);
  if (rc == 0 && response) ZDlog(kNav, ZDLOG_UOS, "%s\n", a.c_str());
  close_exchange(x);
  drop_single_port(x);
  return rc;
}

}  // extern "C"
