/*
 * Reads string values from registry keys, here from a tree held in memory with separate roots for
 * the 64-bit and 32-bit views. add_key and set_value grow the tree, while open_local_machine walks
 * it part by part and wraps the node it reaches in a key. That key shares ownership of its node,
 * so it sees later changes and outlives the registry. Key and value names match without regard to
 * ASCII case and keep the spelling they were first added with.
 */
#include "varn/platform/registry.hpp"

#include <algorithm>
#include <utility>

namespace varn::platform {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::vector<std::string_view> split_key_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto cut = path.find('\\');
    auto part = path.substr(0, cut);
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return parts;
}

// Only NULs at the end are removed; one inside the text stays.
std::string without_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

// A missing key and a value that read_string cannot return as text both give nullopt, so callers
// cannot tell them apart.
std::optional<std::string> RegistryReader::read_local_machine_string(std::string_view path, std::string_view value_name,
                                                                     RegistryView view) const {
  auto key = open_local_machine(path, view);
  if (!key) return std::nullopt;
  return key->read_string(value_name);
}

struct MemoryRegistry::Node {
  std::vector<std::pair<std::string, Value>> values;
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> children;

  std::shared_ptr<Node> child(std::string_view name) const {
    for (const auto& [child_name, node] : children) {
      if (same_name(child_name, name)) return node;
    }
    return nullptr;
  }
};

namespace {

class MemoryKey final : public RegistryKey {
 public:
  explicit MemoryKey(std::shared_ptr<const MemoryRegistry::Node> node) : node_(std::move(node)) {}

  std::optional<std::string> read_string(std::string_view value_name) const override {
    for (const auto& [name, value] : node_->values) {
      if (!same_name(name, value_name)) continue;
      if (const auto* text = std::get_if<std::string>(&value)) return without_trailing_nuls(*text);
      if (const auto* expand = std::get_if<MemoryRegistry::ExpandString>(&value)) {
        // The text comes back as stored, with its variables not expanded.
        return without_trailing_nuls(expand->text);
      }
      if (const auto* multi = std::get_if<MemoryRegistry::MultiString>(&value)) {
        std::string joined;
        for (std::size_t i = 0; i < multi->strings.size(); ++i) {
          // The newline goes between strings only: "a" and "b" become "a\nb", and an empty list
          // gives an empty string, not nullopt.
          if (i > 0) joined += '\n';
          joined += multi->strings[i];
        }
        return without_trailing_nuls(std::move(joined));
      }
      // The name matched but the value is of no text type. set_value keeps names unique within a
      // node, so searching on would find nothing.
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::vector<std::string> subkey_names() const override {
    std::vector<std::string> names;
    names.reserve(node_->children.size());
    for (const auto& child : node_->children) names.push_back(child.first);
    return names;
  }

  std::unique_ptr<RegistryKey> open_subkey(std::string_view name) const override {
    auto child = node_->child(name);
    if (!child) return nullptr;
    return std::make_unique<MemoryKey>(std::move(child));
  }

 private:
  std::shared_ptr<const MemoryRegistry::Node> node_;
};

}  // namespace

MemoryRegistry::MemoryRegistry() : root64_(std::make_shared<Node>()), root32_(std::make_shared<Node>()) {}

MemoryRegistry::~MemoryRegistry() = default;

// Creates only the parts that are missing, so adding an existing key changes nothing, and an empty
// path stops at the root.
void MemoryRegistry::add_key(std::string_view path, RegistryView view) {
  auto node = view == RegistryView::bits64 ? root64_ : root32_;
  for (auto part : split_key_path(path)) {
    auto next = node->child(part);
    if (!next) {
      next = std::make_shared<Node>();
      node->children.emplace_back(std::string(part), next);
    }
    node = std::move(next);
  }
}

void MemoryRegistry::set_value(std::string_view path, std::string_view value_name, Value value, RegistryView view) {
  // Every part must exist before the walk below, which uses the result of child() without a null
  // check.
  add_key(path, view);
  auto node = view == RegistryView::bits64 ? root64_ : root32_;
  for (auto part : split_key_path(path)) node = node->child(part);
  for (auto& [name, existing] : node->values) {
    if (same_name(name, value_name)) {
      // The new value may be of another type than the one it replaces.
      existing = std::move(value);
      return;
    }
  }
  node->values.emplace_back(std::string(value_name), std::move(value));
}

std::unique_ptr<RegistryKey> MemoryRegistry::open_local_machine(std::string_view path, RegistryView view) const {
  // With an empty path the loop does not run and the view's root itself is opened.
  std::shared_ptr<Node> node = view == RegistryView::bits64 ? root64_ : root32_;
  for (auto part : split_key_path(path)) {
    node = node->child(part);
    if (!node) return nullptr;
  }
  return std::make_unique<MemoryKey>(std::move(node));
}

}  // namespace varn::platform
