// Internal: the registry tree loaded from registry.plist (see registry.h for the format).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"

namespace orv::registry {

constexpr const char kRegistryPath[] = "/registry.plist";
// The first index of the media entries built from the disks (disk N is kMediaIndexBase - N);
// the entries of the file have indexes from 0 up, the synthetic resources entry -1.
constexpr int kMediaIndexBase = -1000;

struct Node {
  std::string cls;
  std::vector<std::string> classes;  // cls, superclasses, "RgService"
  std::string name;
  std::string location;
  bool has_location = false;
  std::string alias;  // the "path" key
  yk::Ref<YkDictionaryRef> properties;
  bool has_set_result = false;
  int set_result = 0;
  bool is_options = false;
  bool synthetic = false;  // the RgResources entry added when the file has none
  Node* parent = nullptr;
  std::vector<int> index;  // positions in "entries"/"children" from the top
  std::vector<std::unique_ptr<Node>> children;

  bool conforms(const std::string& c) const;
};

struct Tree {
  std::vector<std::unique_ptr<Node>> top;
  std::vector<std::string> resources;
  Node* device_tree_root = nullptr;
  Node* resources_node = nullptr;
  bool has_media = false;  // media entries built from the disks (read again every time)
  Node* find_index(const std::vector<int>& index) const;
};

// The current tree (read again when the file changed). Never NULL.
std::shared_ptr<const Tree> current();
// The tree of the file's entries alone, without the media entries (read again when the file
// changed). Never NULL. A look-up that cannot reach a media entry (a device-tree path, a
// property of an entry of the file) is answered from it without reading the disks: media
// entries sit only at the top level and below one another, so every entry of the file has
// the same place, parent and children in both trees.
std::shared_ptr<const Tree> current_file_entries();
// True for an entry of the file (or the synthetic resources entry), false for a media entry.
bool is_file_entry(const Node* n);
// Drops the cached trees (after this process wrote the file).
void invalidate();
// All nodes, depth first, parents first.
void walk(const Tree& t, std::vector<const Node*>* out);
void walk(const Node* n, std::vector<const Node*>* out);
const Node* resolve_path(const Tree& t, const std::string& path);
// Adds the media entries of the device directory's disks (registry_media.cc); true when any.
bool add_media_entries(Tree* t);
// True when the node matches every key of the matching dictionary.
bool matches(const Tree& t, const Node& n, YkDictionaryRef matching);

}  // namespace orv::registry
