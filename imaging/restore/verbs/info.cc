// The info verb: describes a disk image (format, sectors, extents and their chunks, scan
// information) as an outline through the pretty-printer, or as an XML property list with
// --plist. Nothing is written; the restore flow does not run.
#include <stdio.h>

#include "imaging/prettyprint/prettyprint.h"
#include "imaging/restore/messages.h"
#include "imaging/restore/plist_utils.h"
#include "imaging/restore/restore.h"
#include "imaging/restore/verbs/layout.h"
#include "platform/base/errors.h"
#include "platform/media/plist_build.h"

namespace orv::blockcast {

namespace pl = media::pl;

int DescribeImage(BlockcastContext* c) {
  std::shared_ptr<diskimage::DiskImage> img;
  int rc = OpenImageFile(c, c->source_path, &img);
  if (rc == ORV_EAUTH || rc == ORV_ENEEDAUTH) return rc;  // said so already
  if (rc != ORV_OK) {
    PostError("Could not open image \"%s\" - %s", c->source_path, orv_strerror(rc));
    return rc;
  }
  auto top = pl::dict();
  pl::set_str(top.get(), "Image Format", img->format());
  pl::set_num(top.get(), "Sector Count", int64_t(img->sector_count()));
  pl::set(top.get(), "Ordered Chunks", img->ordered_chunks() ? kYkBooleanTrue : kYkBooleanFalse);
  auto parts = pl::array();
  for (const auto& t : img->tables()) {
    auto d = pl::dict();
    pl::set_num(d.get(), "ID", t.id);
    pl::set_str(d.get(), "Name", t.name);
    pl::set_str(d.get(), "Type", t.type);
    pl::set_num(d.get(), "Offset", int64_t(t.first_sector));
    pl::set_num(d.get(), "Size", int64_t(t.sector_count));
    pl::set_num(d.get(), "Chunks", int64_t(t.data.size()));
    YkArrayAppendValue(parts.get(), d.get());
  }
  pl::set(top.get(), "Partitions", parts.get());
  auto scans = pl::array();
  for (int id = 0; id < 256; id++) {
    std::vector<uint8_t> nsiz;
    if (img->GetResource("nsiz", id, &nsiz) != ORV_OK) continue;
    auto si = CreatePropertyListFromData(nsiz.data(), nsiz.size());
    auto d = pl::dict();
    pl::set_num(d.get(), "ID", id);
    if (si) pl::set(d.get(), "Scan Information", si.get());
    YkArrayAppendValue(scans.get(), d.get());
  }
  pl::set(top.get(), "Scan Resources", scans.get());
  if (c->info_plist) {
    std::vector<uint8_t> xml = pl::to_xml(top.get());
    fwrite(xml.data(), 1, xml.size(), stdout);
  } else {
    QMBYkPrettyPrintToFile(top.get(), stdout);
  }
  fflush(stdout);
  return 0;
}

}  // namespace orv::blockcast
