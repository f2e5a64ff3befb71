// The request service of faultscribe ("com.tavix.faultscribe.SimulateCrash" and
// "com.tavix.faultscribe.Purgel"): simulated crash, stackshot, purgel and system memory
// reset reports on request.
//
// Requests are property-list dictionaries on the named service (platform/service); each
// gets the reply {"result": bool}. Only a peer whose kernel-reported uid is 0, or whose gid
// equals the integer preference "RequestGroup" of the domain "com.tavix.faultscribe", is
// served; any other peer gets {"result": false} and nothing is done.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/plist/yk_ref.h"
#include "platform/service/service.h"

namespace orv::crash {

bool request_permitted(const orv::service::Peer& peer);
bool serviceRequest(YkDictionaryRef request, pid_t from_pid);
// Checks in on the name and serves requests for the rest of the process's life; returns
// only when the check-in fails (status 1).
int run_request_service(const std::string& name);

}  // namespace orv::crash
