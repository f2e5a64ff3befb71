// img_mkimage: makes a disk image (platform/diskimage/FORMAT.md) from a raw file or device.
//
//   img_mkimage [--format PLIM|PLRW|POLD] [--chunk SECTORS] [--used] [--noscan] RAW IMAGE
//
// RAW is a volume or a whole disk (with a GPT or MBR); IMAGE is written with one block table
// per extent and, unless --noscan, scan information ("nsiz") for every volume. --used stores
// the free space of FAT and HFS Plus volumes as ignored chunks. Paths are host paths.
// Exit status 0 on success, 1 on failure (with a message), 64 for a bad command line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/base/progress.h"
#include "platform/diskimage/disk_image.h"
#include "platform/media/medium.h"

namespace {

// The raw medium with each read counted on a progress line (used only on a terminal).
class ProgressMedium : public orv::media::Medium {
 public:
  explicit ProgressMedium(orv::media::MediumRef inner)
      : inner_(std::move(inner)),
        progress_("imaging", inner_->sector_count() * 512, orv::ProgressUnit::kBytes) {}
  int read(uint64_t sector, uint64_t count, void* buf) override {
    const int rc = inner_->read(sector, count, buf);
    if (rc == ORV_OK) progress_.add(count * 512);
    return rc;
  }
  int write(uint64_t sector, uint64_t count, const void* buf) override {
    return inner_->write(sector, count, buf);
  }
  uint64_t sector_count() const override { return inner_->sector_count(); }
  bool writable() const override { return inner_->writable(); }
  uint64_t subrange_offset() const override { return inner_->subrange_offset(); }
  int flush() override { return inner_->flush(); }
  void read_unit(uint64_t sector, uint64_t* first, uint64_t* count) const override {
    inner_->read_unit(sector, first, count);
  }
  int read_available(uint64_t sector, uint64_t count, void* buf,
                     std::vector<orv::media::SectorRun>* missing) override {
    return inner_->read_available(sector, count, buf, missing);
  }

 private:
  orv::media::MediumRef inner_;
  orv::Progress progress_;
};

const char kCliUsage[] =
    "usage: img_mkimage [--format PLIM|PLRW|POLD] [--chunk N] [--used] [--noscan] RAW IMAGE\n"
    "Writes a disk image of a raw device or file RAW (host paths).\n"
    "  --format FMT   PLIM (compressed), PLRW (read-write) or POLD (older form)\n"
    "  --chunk N      chunk size in sectors\n"
    "  --used         only the blocks the file systems use\n"
    "  --noscan       do not scan the image after writing it\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "img_mkimage", kCliUsage); s_ >= 0)
    return s_;
  orv::diskimage::MakeOptions o;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string a = argv[i];
    if (a == "--format" && i + 1 < argc) {
      o.format = argv[++i];
    } else if (a == "--chunk" && i + 1 < argc) {
      o.chunk_sectors = strtoull(argv[++i], nullptr, 0);
    } else if (a == "--used") {
      o.used_only = true;
    } else if (a == "--noscan") {
      o.scan = false;
    } else {
      fprintf(stderr, "img_mkimage: unknown option %s\n", argv[i]);
      return orv::cli_bad_usage(kCliUsage);
    }
  }
  if (argc - i != 2) {
    return orv::cli_bad_usage(kCliUsage);
  }
  unsetenv("ORVANE_ROOT");  // host paths
  orv::media::MediumRef raw;
  int rc = orv::media::XwMediaCreateWithPath(argv[i], orv::media::OpenOptions{}, &raw);
  if (rc == ORV_OK && isatty(STDERR_FILENO) == 1) {
    ProgressMedium shown(raw);
    rc = orv::diskimage::MakeDiskImage(shown, argv[i + 1], o);
  } else if (rc == ORV_OK) {
    rc = orv::diskimage::MakeDiskImage(*raw, argv[i + 1], o);
  }
  if (rc != ORV_OK) {
    fprintf(stderr, "img_mkimage: %s: %s\n", argv[i], orv_strerror(rc));
    return 1;
  }
  return 0;
}
