// The statistics lines of velkmigrate: sizes rounded to the nearest MiB and counts to the
// nearest hundred, summed over the slices.
#include <cstdio>
#include <ctime>

#include "container-tools/convert/conv_messages.h"
#include "container-tools/convert/velkmigrate.h"

namespace {

// Rounds the magnitude and puts the sign back afterwards, so halves go away from zero. Adding 1 <<
// 19 (half a MiB) before the shift does the rounding: 1572864 bytes (1.5 MiB) give 2, -1572864
// gives -2 and 524287 gives 0.
long long round_mib(long long x) {
  const unsigned long long a = static_cast<unsigned long long>(x < 0 ? -x : x);
  const long long r = static_cast<long long>((a + (1ull << 19)) >> 20);
  return x < 0 ? -r : r;
}
// Same scheme as round_mib with a step of 100: 149 becomes 199 - 99 = 100, 150 becomes 200, and a
// count below 50 is shown as 0.
long long round_hundred(long long x) {
  const long long a = (x < 0 ? -x : x) + 50;
  const long long r = a - a % 100;
  return x < 0 ? -r : r;
}

// The sizes of the statistics before a conversion, in bytes: allocated (ca, aa, ea, ba, ja:
// catalog, attributes, extents, allocation file, journal with its info block) and in use (cu,
// au, eu).
struct pre_sizes {
  long long ca, aa, ea, ba, ja, cu, au, eu;
};

pre_sizes pre_sizes_of(const hfs_slice& s) {
  // Held as long long so that each product of blocks and block size below is computed in 64 bits.
  const long long bs = s.block_size;
  pre_sizes z;
  z.ca = s.catalog.stream.total_blocks * bs;
  z.aa = s.attributes.stream.total_blocks * bs;
  z.ea = s.extents.stream.total_blocks * bs;
  z.ba = s.allocation.total_blocks * bs;
  // The block counts of the journal and its info block are read only when the slice has them; a
  // missing one adds nothing.
  z.ja = ((s.has_journal ? s.journal.total_blocks : 0) + (s.has_jib ? s.jib.total_blocks : 0)) * bs;
  z.cu = static_cast<long long>(s.catalog.in_use_bytes());
  z.au = static_cast<long long>(s.attributes.in_use_bytes());
  z.eu = static_cast<long long>(s.extents.in_use_bytes());
  return z;
}

}  // namespace

// Needs an entry 0 in c->slices, whose sizes and counters are printed. The three fprintf calls
// make up one line; only the last one ends it.
void conv_write_pre_stats(conv_ctx* c, FILE* f) {
  const hfs_slice& s = c->slices[0];
  const auto [ca, aa, ea, ba, ja, cu, au, eu] = pre_sizes_of(s);
  const hfs_counters& k = s.counts;
  fprintf(f, "preV=%s ", kConvVersion);
  // The total is rounded after adding, so ta can differ from the sum of the printed parts: two
  // areas of 0.4 MiB print as 0 each but add 1 to the total.
  fprintf(f, "sz=%lld sf=%lld ca=%lld aa=%lld ea=%lld ba=%lld ja=%lld ta=%lld ",
          round_mib(static_cast<long long>(c->device_size)), round_mib(c->free_before),
          round_mib(ca), round_mib(aa), round_mib(ea), round_mib(ba), round_mib(ja),
          round_mib(ca + aa + ea + ba + ja));
  // The journal and the allocation file have no separate in-use figure, so tu takes them at their
  // allocated size.
  fprintf(f, "cu=%lld au=%lld eu=%lld tu=%lld ", round_mib(cu), round_mib(au), round_mib(eu),
          round_mib(cu + au + eu + ja + ba));
  fprintf(f, "n_d=%lld n_f=%lld n_s=%lld n_h=%lld n_lf=%lld n_le=%lld n_ea=%lld ss=%lld es=%lld\n",
          round_hundred(k.folders), round_hundred(k.files + k.hard_link_inodes),
          round_hundred(k.symlinks), round_hundred(k.hard_links), round_hundred(k.long_names),
          round_hundred(k.long_ea_names), round_hundred(k.inline_eas + k.fork_eas),
          round_hundred(static_cast<long long>(k.symlink_bytes)),
          round_mib(static_cast<long long>(k.ea_bytes)));
  // Moves the line out of the stdio buffer at once, so it does not depend on a normal exit later.
  fflush(f);
}

void conv_write_post_stats(conv_ctx* c, FILE* f) {
  fprintf(f, "postV=%s r=%d ", kConvVersion, c->result);
  // The place of a failure is written only for a nonzero result; conv_print_post_stats passes
  // these fields every time.
  if (c->result != 0) fprintf(f, "fs=%d fp=%d fl=%d ", c->failed_slice, c->phase, c->location);
  const time_t now = time(nullptr);
  // A negative records_done_time means the time was never set, and -1 is printed instead of a
  // duration.
  const long d100 =
      c->records_done_time < 0 ? -1 : static_cast<long>(c->records_done_time - c->start_time);
  // The test avoids a division by zero when no records were counted. The division truncates: 999
  // of 1000 gives 99, so 100 appears only once all are done.
  const unsigned long p =
      c->records_total ? static_cast<unsigned long>(c->records_done * 100 / c->records_total) : 0;
  // The suffix follows the last number directly, so it has to bring its own separator.
  fprintf(f, "d=%ld d100=%ld p=%lu m=%lld u=%lld%s\n", static_cast<long>(now - c->start_time), d100,
          p, round_mib(c->metadata_used), round_mib(c->conversion_used), c->suffix.c_str());
}

// Passes the figures of conv_write_pre_stats as name and value pairs; a changed formula has to be
// changed in both.
void conv_print_pre_stats(conv_ctx* c) {
  const hfs_slice& s = c->slices[0];
  const auto [ca, aa, ea, ba, ja, cu, au, eu] = pre_sizes_of(s);
  const hfs_counters& k = s.counts;
  hfsPrint(c->msg, kMsgPreConvStats, "sz", round_mib(static_cast<long long>(c->device_size)), "sf",
           round_mib(c->free_before), "ca", round_mib(ca), "aa", round_mib(aa), "ea", round_mib(ea),
           "ba", round_mib(ba), "ja", round_mib(ja), "ta", round_mib(ca + aa + ea + ba + ja), "cu",
           round_mib(cu), "au", round_mib(au), "eu", round_mib(eu), "tu",
           round_mib(cu + au + eu + ja + ba), "n_d", round_hundred(k.folders), "n_f",
           round_hundred(k.files + k.hard_link_inodes), "n_s", round_hundred(k.symlinks), "n_h",
           round_hundred(k.hard_links), "n_lf", round_hundred(k.long_names), "n_le",
           round_hundred(k.long_ea_names), "n_ea", round_hundred(k.inline_eas + k.fork_eas), "ss",
           round_hundred(static_cast<long long>(k.symlink_bytes)), "es",
           round_mib(static_cast<long long>(k.ea_bytes)));
}

void conv_print_post_stats(conv_ctx* c) {
  const time_t now = time(nullptr);
  const long long d100 =
      c->records_done_time < 0 ? -1 : static_cast<long long>(c->records_done_time - c->start_time);
  const long long p =
      c->records_total ? static_cast<long long>(c->records_done * 100 / c->records_total) : 0;
  hfsPrint(c->msg, kMsgPostConvStats, "r", c->result, "fs", c->failed_slice, "fp", c->phase, "fl",
           c->location, "d", static_cast<long long>(now - c->start_time), "d100", d100, "p", p, "m",
           round_mib(c->metadata_used), "u", round_mib(c->conversion_used), "ft",
           c->suffix.c_str());
}
