// Writes zip files byte by byte, so tests can make archives no zip tool would: wrong CRCs,
// foreign compression methods, encrypted flags, damaged Deflate data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varn::zip::testing {

struct Entry {
  std::string name;
  std::string data;
  bool deflate = false;
  std::optional<std::uint32_t> crc = std::nullopt;     // the CRC to record instead of the right one
  std::optional<std::uint16_t> method = std::nullopt;  // the method to record instead of stored/Deflate
  std::optional<std::string> raw = std::nullopt;       // bytes to store as the entry's data, as they are
  std::uint16_t flags = 0;                             // general purpose bits (1 = encrypted)
};

inline std::string raw_deflate(const std::string& data) {
  z_stream s{};
  if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// `zip64` writes the Zip64 end records and marks the classic one as overflowed, as writers do
// for archives past 4 GiB or 65535 entries.
inline std::string build_zip(const std::vector<Entry>& entries, bool zip64 = false) {
  auto u16 = [](std::string& o, std::uint32_t v) {
    o.push_back(static_cast<char>(v & 0xff));
    o.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& o, std::uint32_t v) {
    u16(o, v & 0xffff);
    u16(o, v >> 16);
  };
  std::string out, central;
  for (const Entry& e : entries) {
    std::string stored = e.raw ? *e.raw : e.deflate ? raw_deflate(e.data) : e.data;
    std::uint16_t method = e.method ? *e.method : e.deflate ? 8 : 0;
    std::uint32_t crc = e.crc ? *e.crc
                              : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                                 static_cast<uInt>(e.data.size())));
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, e.flags);
    u16(out, method);
    u16(out, 0);       // time
    u16(out, 0x5a21);  // date
    u32(out, crc);
    u32(out, static_cast<std::uint32_t>(stored.size()));
    u32(out, static_cast<std::uint32_t>(e.data.size()));
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += stored;

    u32(central, 0x02014b50);
    u16(central, 20);
    u16(central, 20);
    u16(central, e.flags);
    u16(central, method);
    u16(central, 0);
    u16(central, 0x5a21);
    u32(central, crc);
    u32(central, static_cast<std::uint32_t>(stored.size()));
    u32(central, static_cast<std::uint32_t>(e.data.size()));
    u16(central, static_cast<std::uint32_t>(e.name.size()));
    u16(central, 0);  // extra
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, 0);  // external attributes
    u32(central, offset);
    central += e.name;
  }
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  auto u64 = [&](std::string& o, std::uint64_t v) {
    u32(o, static_cast<std::uint32_t>(v & 0xffffffffu));
    u32(o, static_cast<std::uint32_t>(v >> 32));
  };
  if (zip64) {
    std::uint64_t record_offset = out.size();
    u32(out, 0x06064b50);
    u64(out, 44);  // size of the rest of this record
    u16(out, 45);
    u16(out, 45);
    u32(out, 0);
    u32(out, 0);
    u64(out, entries.size());
    u64(out, entries.size());
    u64(out, central.size());
    u64(out, cd_offset);
    u32(out, 0x07064b50);  // locator
    u32(out, 0);
    u64(out, record_offset);
    u32(out, 1);
  }
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(entries.size()));
  u16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(entries.size()));
  u32(out, zip64 ? 0xffffffffu : static_cast<std::uint32_t>(central.size()));
  u32(out, zip64 ? 0xffffffffu : cd_offset);
  u16(out, 0);
  return out;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

inline void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries, bool zip64 = false) {
  write_bytes(path, build_zip(entries, zip64));
}

}  // namespace varn::zip::testing
