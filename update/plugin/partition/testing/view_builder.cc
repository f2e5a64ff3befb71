/*
 * Builds in-memory partition table images and device registry XML for tests, and captures what the
 * partition library logs and runs. An image is laid out from a ViewSpec and its checksums are
 * filled in last; a test may then alter bytes and reseal them, or read the header and entries back
 * as copies. The captured messages and commands live in process-wide variables that the hooks
 * append to, so install_hooks must run before the code under test.
 */
#include "update/plugin/partition/testing/view_builder.h"

#include <stdarg.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "update/plugin/partition/partition.h"

namespace libpartition::testing {

namespace {

uint32_t crc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

// Escapes only & and <, the two characters that cannot stand literally in element text.
std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&')
      o += "&amp;";
    else if (c == '<')
      o += "&lt;";
    else
      o += c;
  }
  return o;
}

// Appends one node and, through recursion, its whole subtree. Only the name is escaped, so the BSD
// name, hint and UUID must not contain & or <. Empty strings leave their key out altogether, which
// lets a test present a node without that property.
void media_xml(const Media& m, std::string* out) {
  *out += "<dict><key>class</key><string>RgMedia</string><key>name</key><string>" +
          xml_escape(m.name) + "</string><key>properties</key><dict>";
  if (!m.bsd.empty()) *out += "<key>BSD Name</key><string>" + m.bsd + "</string>";
  if (!m.hint.empty()) *out += "<key>Content Hint</key><string>" + m.hint + "</string>";
  if (!m.uuid.empty()) *out += "<key>UUID</key><string>" + m.uuid + "</string>";
  *out += std::string("<key>Leaf</key>") + (m.leaf ? "<true/>" : "<false/>") + "</dict>";
  if (!m.children.empty()) {
    *out += "<key>children</key><array>";
    for (const auto& c : m.children) media_xml(c, out);
    *out += "</array>";
  }
  *out += "</dict>";
}

std::string g_messages;
std::vector<std::string> g_commands;

// Messages are joined into one string with a newline after each; text beyond 8191 bytes is cut.
void log_hook(const char* format, va_list args) {
  char buf[8192];
  vsnprintf(buf, sizeof buf, format, args);
  g_messages += buf;
  g_messages += '\n';
}

// Runs nothing: it records the arguments joined by single spaces, so an argument holding a space
// looks like two. It then emits four bytes of output if a callback was given and returns
// command_status, which a test sets to simulate failure.
int command_hook(const char* const* argv, partition_output_function_t output, void* context) {
  std::string line;
  for (int i = 0; argv[i] != nullptr; i++) {
    if (i) line += ' ';
    line += argv[i];
  }
  g_commands.push_back(line);
  if (output != nullptr) output("ran\n", 4, context);
  return command_status;
}

}  // namespace

int command_status = 0;

void fill_guid(uint8_t guid[16], uint8_t seed) { memset(guid, seed, 16); }

// The first three groups are stored little-endian and print reversed, the rest in order: bytes 00
// to 0F give 03020100-0504-0706-0809-0A0B0C0D0E0F.
std::string guid_text(const uint8_t g[16]) {
  char t[40];
  snprintf(t, sizeof t, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
           g[14], g[15]);
  return t;
}

// Block 0 holds the signature, block 1 the header, block 2 the entries, and partitions follow from
// block 3. The entries must fit in block 2: 4096-byte blocks hold 32 of 128 bytes.
std::vector<uint8_t> build_view(const ViewSpec& spec) {
  const uint32_t bs = spec.block_size;
  std::vector<uint8_t> img(size_t{bs} * spec.block_count, 0);
  if (spec.signature) memcpy(img.data() + 440, &vomo_media_signature, 4);
  VomoGPTHeader h{};
  h.Signature = 0x5452415020494645ull;
  h.Revision = 0x10000;
  h.HeaderSize = 92;
  h.MyLBA = 1;
  h.AlternateLBA = spec.block_count - 1;
  h.FirstUsableLBA = 3;
  h.LastUsableLBA = spec.block_count - 2;
  h.PartitionEntryLBA = 2;
  // A nonzero entry_count changes only the count the header claims; the entries written still
  // follow spec.parts.
  h.NumberOfPartitionEntries =
      spec.entry_count ? spec.entry_count : static_cast<uint32_t>(spec.parts.size());
  h.SizeOfPartitionEntry = 128;
  uint64_t next = h.FirstUsableLBA;
  for (size_t i = 0; i < spec.parts.size(); i++) {
    VomoGPTEntry e{};
    memset(e.PartitionTypeGUID, 0x48, 16);
    memcpy(e.UniquePartitionGUID, spec.parts[i].guid, 16);
    e.StartingLBA = next;
    // The end is inclusive: 4 blocks starting at 3 end at 6, and the next partition starts at 7.
    e.EndingLBA = next + spec.parts[i].blocks - 1;
    next = e.EndingLBA + 1;
    // Each byte widens to one name unit, so names should be ASCII; those past 36 units are cut,
    // and 36 exactly leaves no terminator.
    for (size_t k = 0; k < spec.parts[i].name.size() && k < 36; k++)
      e.PartitionName[k] = static_cast<uint8_t>(spec.parts[i].name[k]);
    memcpy(img.data() + 2 * size_t{bs} + i * 128, &e, sizeof e);
  }
  memcpy(img.data() + bs, &h, 92);
  reseal(&img, bs);
  return img;
}

// Recomputes both checksums after an edit. The entry checksum goes first because it is itself a
// header field that the header checksum covers.
void reseal(std::vector<uint8_t>* image, uint32_t bs) {
  VomoGPTHeader h;
  memcpy(&h, image->data() + bs, 92);
  // Capped at one block, so a huge claimed count cannot read past the entry block: 128 entries
  // need 16384 bytes, but with 4096-byte blocks only 4096 are summed.
  const size_t array = std::min<size_t>(size_t{h.NumberOfPartitionEntries} * 128, bs);
  h.PartitionEntryArrayCRC32 = crc(image->data() + 2 * size_t{bs}, array);
  // The header checksum is computed with its own field zero, so the zero must reach the image
  // before the sum is taken.
  h.HeaderCRC32 = 0;
  memcpy(image->data() + bs, &h, 92);
  // A test may store an impossible header size; the sum then covers 92 bytes instead of running
  // outside the block.
  const uint32_t hs = h.HeaderSize >= 92 && h.HeaderSize <= bs ? h.HeaderSize : 92;
  h.HeaderCRC32 = crc(image->data() + bs, hs);
  memcpy(image->data() + bs, &h, 92);
}

VomoGPTHeader header_of(const std::vector<uint8_t>& image, uint32_t bs) {
  VomoGPTHeader h;
  memcpy(&h, image.data() + bs, 92);
  return h;
}

// Returns a copy, so changes must be written back to the image and resealed.
VomoGPTEntry entry_of(const std::vector<uint8_t>& image, uint32_t bs, int index) {
  VomoGPTEntry e;
  memcpy(&e, image.data() + 2 * size_t{bs} + size_t(index) * 128, sizeof e);
  return e;
}

// `extra_entries` is inserted unescaped beside the disk0 entry, so it must already be well-formed
// XML.
std::string registry_xml(const std::vector<Media>& children, uint64_t disk_size,
                         const std::string& extra_entries) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>entries</key>"
      "<array><dict><key>class</key><string>RgMedia</string><key>name</key><string>disk0</string>"
      "<key>properties</key><dict><key>BSD Name</key><string>disk0</string><key>Leaf</key>"
      "<false/><key>Size</key><integer>" +
      std::to_string(disk_size) + "</integer></dict>";
  if (!children.empty()) {
    x += "<key>children</key><array>";
    for (const auto& c : children) media_xml(c, &x);
    x += "</array>";
  }
  x += "</dict>" + extra_entries + "</array></dict></plist>\n";
  return x;
}

// Also resets command_status, so a failure simulated by one test does not carry into the next.
void install_hooks() {
  g_messages.clear();
  g_commands.clear();
  command_status = 0;
  set_partition_logging_function(log_hook);
  set_partition_execution_function(command_hook);
}

std::string& messages() { return g_messages; }
std::vector<std::string>& commands() { return g_commands; }

}  // namespace libpartition::testing
