// Read-only access to the machine's configuration registry: keys under the local-machine root,
// each with named values and subkeys, seen through a 64-bit or a 32-bit view.
//
// `MemoryRegistry` is a tree built in memory (tests). `system_registry()` is the machine's own:
// on Linux there is no registry, so it answers the few keys VARN reads from what stands in for
// them there (the Java alternatives, /etc/os-release and uname).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varn::platform {

enum class RegistryView { bits64, bits32 };

// An open key. Closing is dropping it.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // The value as text when it is a string value: a plain or expandable string (taken literally,
  // references are not expanded) or a multi-string (its strings joined with line feeds); trailing
  // NUL characters removed. Absent when the value is missing, of another type or unreadable.
  virtual std::optional<std::string> read_string(std::string_view value_name) const = 0;

  // Names of the subkeys in enumeration order; names that cannot be read are left out.
  virtual std::vector<std::string> subkey_names() const = 0;

  // Opens a direct subkey by name in the same view; null when it does not open.
  virtual std::unique_ptr<RegistryKey> open_subkey(std::string_view name) const = 0;
};

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;

  // Opens a key below the local-machine root by its backslash-separated path
  // (such as "SOFTWARE\\JavaSoft\\JDK") for reading in `view`; null when it does not open.
  virtual std::unique_ptr<RegistryKey> open_local_machine(std::string_view path, RegistryView view) const = 0;

  // Convenience: opens `path` and reads one string value; absent when either fails.
  std::optional<std::string> read_local_machine_string(std::string_view path, std::string_view value_name,
                                                       RegistryView view = RegistryView::bits64) const;
};

// A registry tree held in memory. Key names are matched without regard to ASCII case, as the
// registry does; subkeys enumerate in the order they were first created. Each view is its own tree.
class MemoryRegistry final : public RegistryReader {
 public:
  struct MultiString {
    std::vector<std::string> strings;
  };
  struct ExpandString {
    std::string text;
  };
  // Any value that is not text (a number, bytes) is stored as `Other`.
  struct Other {
    std::uint32_t number = 0;
  };
  using Value = std::variant<std::string, ExpandString, MultiString, Other>;

  struct Node;

  MemoryRegistry();
  ~MemoryRegistry() override;
  MemoryRegistry(const MemoryRegistry&) = delete;
  MemoryRegistry& operator=(const MemoryRegistry&) = delete;

  // Creates the key and any missing ancestors.
  void add_key(std::string_view path, RegistryView view = RegistryView::bits64);
  // Sets a value, creating the key as needed.
  void set_value(std::string_view path, std::string_view value_name, Value value,
                 RegistryView view = RegistryView::bits64);

  std::unique_ptr<RegistryKey> open_local_machine(std::string_view path, RegistryView view) const override;

 private:
  std::shared_ptr<Node> root64_;
  std::shared_ptr<Node> root32_;
};

// Where the Linux stand-ins read from; the defaults are the system's own files.
struct SystemRegistrySources {
  // dpkg's record of the `java` alternatives.
  std::filesystem::path java_alternatives_file = "/var/lib/dpkg/alternatives/java";
  // Asked with `--query java` when the file above cannot be read; empty skips it.
  std::filesystem::path update_alternatives_program = "/usr/bin/update-alternatives";
  std::filesystem::path os_release_file = "/etc/os-release";
};

// The machine's registry. On Linux:
// - "SOFTWARE\\JavaSoft\\JDK" (64-bit view) has one subkey per installed `java` alternative,
//   named after its home folder, whose "JavaHome" value is that home (the folder holding bin/java);
// - "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion" answers "ProductName" with the system's
//   PRETTY_NAME from os-release (else its NAME, else the kernel's name) and "CurrentBuild" with
//   the kernel release from uname; "DisplayVersion" is absent;
// - every other key, and every key of the 32-bit view, does not open.
// Each open reads the sources afresh.
std::unique_ptr<RegistryReader> system_registry(SystemRegistrySources sources = {});

// Java homes named by the `java` alternatives, in their recorded order, without repeats.
// Exposed for tests; `system_registry` uses it.
std::vector<std::filesystem::path> java_alternative_homes(const SystemRegistrySources& sources);

}  // namespace varn::platform
