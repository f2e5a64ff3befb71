// The caller's side of the disk-image controller: loading it, sending it an attach request
// and finding the media the attach made.
//
// LoadController makes sure the "RgKadixController" service exists: when it does not, it
// sets the controller's load property on the "RgResources" entry and waits (5 s) for the
// registry to settle. SendAttachRequest hands a request dictionary (attach_request.h, plus
// the controller's optional "read-only", "section-start" and "section-length") to the
// controller's structure method 0 and answers its kRgReturn code (4 when the request cannot
// be written). CollectAttachedMedia lists the media under the backing store that holds
// `unique_id`: each whole disk (in name order), then its partitions in slice order
// ("/dev/diskKsN"), each with its content hint (a whole disk's scheme content name, a partition's
// type name; empty when the disk has no map). 0, or 2 when the registry cannot be searched.
#pragma once

#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"

namespace orv::imgattach {

struct AttachedMedia {
  std::string dev_entry;     // "/dev/disk3", "/dev/disk3s1"
  std::string content_hint;  // "GUID_partition_scheme", "Tavix_HFS", "" (unknown)
};

// `prog` names the caller in the time-out warning (on standard error).
bool LoadController(const char* prog);
int SendAttachRequest(YkDictionaryRef request);
int CollectAttachedMedia(const std::string& unique_id, std::vector<AttachedMedia>* out);

}  // namespace orv::imgattach
