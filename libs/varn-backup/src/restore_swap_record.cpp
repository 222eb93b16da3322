// The record a restore's swap keeps of itself: a text of lines, each name written byte for byte
// (escaped), read back whole and refused unless it is whole and names only what a swap moves.
#include "restore_steps.hpp"

#include "varn/platform/regular_file.hpp"
#include "varn/platform/safe_write.hpp"

#include <algorithm>

namespace varn::backup::detail {
namespace {

using platform::Folder;
using platform::IoError;

constexpr std::string_view kHeader = "varn-restore-swap 1";
// A record is read whole; one of more than this is refused before the swap begins.
constexpr std::uint64_t kRecordCap = 64u << 20;

IoError unreadable_record(std::string_view why) {
  return IoError::custom(platform::IoErrorKind::invalid_data,
                         "the record of an interrupted restore " + std::string(why));
}

// Names are bytes: every byte that is not printable ASCII, and "%" and "/", is written as %XX.
std::string escape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (c > ' ' && c < 0x7f && c != '%' && c != '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex(text[i + 1]), low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// One plain component: what the record may name, whatever the file holds.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string record_text(const SwapRecord& record) {
  std::string out = std::string(kHeader) + "\nbackup " + escape(record.label) + "\n";
  for (const std::string& item : record.items) out += "item " + escape(item) + "\n";
  for (const Components& path : record.carried) {
    out += "carry ";
    for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "/" : "") + escape(path[i]);
    out += "\n";
  }
  return out + "end\n";
}

Result<SwapRecord, IoError> parse_record(std::string_view text) {
  SwapRecord record;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return unreadable_record("is cut short");
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 3 || lines.front() != kHeader || lines.back() != "end") {
    return unreadable_record("is not whole");
  }
  auto after = [](std::string_view line, std::string_view tag) -> std::optional<std::string_view> {
    if (!line.starts_with(tag)) return std::nullopt;
    return line.substr(tag.size());
  };
  auto label = after(lines[1], "backup ");
  auto label_text = label ? unescape(*label) : std::nullopt;
  if (!label_text) return unreadable_record("has no backup");
  record.label = std::move(*label_text);
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    if (auto item = after(lines[i], "item ")) {
      auto name = unescape(*item);
      // Only what an unpacking may write at the top: never the backups or the restore's own folders.
      if (!name || !is_plain_name(*name) || is_reserved_top_level_name(*name)) {
        return unreadable_record("names an item badly");
      }
      record.items.push_back(std::move(*name));
      continue;
    }
    auto carry = after(lines[i], "carry ");
    if (!carry) return unreadable_record("has a line it cannot hold");
    Components path;
    for (std::size_t start = 0;;) {
      std::size_t end = carry->find('/', start);
      auto component = unescape(carry->substr(start, end == std::string_view::npos ? end : end - start));
      if (!component || !is_plain_name(*component)) return unreadable_record("names a file badly");
      path.push_back(std::move(*component));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    // A carried file lies inside an item the swap moves, never beside them.
    if (path.size() < 2 || std::find(record.items.begin(), record.items.end(), path.front()) == record.items.end()) {
      return unreadable_record("names a file outside its items");
    }
    record.carried.push_back(std::move(path));
  }
  return record;
}

}  // namespace

Result<void, IoError> write_swap_record(const Folder& parent, const SwapRecord& record) {
  std::string text = record_text(record);
  if (text.size() > kRecordCap) {
    return IoError::custom(platform::IoErrorKind::other, "too many files would have to be carried back");
  }
  return platform::write_file_in_folder(parent, SWAP_RECORD_NAME, text);
}

Result<std::optional<SwapRecord>, IoError> read_swap_record(const Folder& parent) {
  auto kind = platform::entry_kind_at(parent, SWAP_RECORD_NAME);
  if (!kind) return kind.error();
  if (!kind.value()) return std::optional<SwapRecord>();
  auto text = platform::read_regular_file_at(parent, std::filesystem::path(std::string(SWAP_RECORD_NAME)), kRecordCap,
                                             platform::FollowLinks::no);
  if (!text) return text.error();
  auto record = parse_record(text.value());
  if (!record) return record.error();
  return std::optional<SwapRecord>(std::move(record.value()));
}

}  // namespace varn::backup::detail
