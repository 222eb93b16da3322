// Independent readers of archives written by our writer: Info-ZIP's unzip and zipinfo, Python's
// zipfile, and the libzip reader. Each reads the file its own way, so an archive they all
// accept is one any zip reader should accept.
#pragma once

#include "varn/platform/folder.hpp"
#include "varn/platform/read_only_file.hpp"
#include "varn/platform/run_program.hpp"
#include "varn/platform/safe_write.hpp"
#include "varn/zip/reader.hpp"
#include "varn/zip/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "varn/test_support/temp_folder.hpp"

namespace varn::zip::testing {

// What our own reader finds in an archive: its entry names, and one entry's data.
inline std::vector<std::string> names_of(const std::filesystem::path& archive) {
  std::error_code ec;
  auto file = platform::ReadOnlyFile::open(archive, ec);
  return Reader::open(file).names();
}
inline std::string read_entry(const std::filesystem::path& archive, const std::string& name) {
  std::error_code ec;
  auto file = platform::ReadOnlyFile::open(archive, ec);
  auto reader = Reader::open(file);
  auto index = reader.find(name);
  if (!index) return "(missing)";
  return reader.read_all(*index, 1u << 30);
}

// How long a checking tool may take before its run counts as a time-out.
inline constexpr std::chrono::milliseconds kToolTimeLimit = std::chrono::minutes(5);

inline platform::ProgramResult run_tool(const std::string& program, const std::vector<std::string>& arguments,
                                        std::chrono::milliseconds time_limit = kToolTimeLimit) {
  platform::RunOptions options;
  options.time_limit = time_limit;
  return platform::run_program(program, arguments, options);
}

// A tool that ran out of time or was killed has said nothing about the archive: its run fails as
// that, never as the archive's rejection.
inline std::optional<std::string> tool_unfinished(const std::string& tool, const platform::ProgramResult& r,
                                                  std::chrono::milliseconds time_limit) {
  if (r.timed_out) {
    return tool + " timed out after " + std::to_string(time_limit.count()) +
           " ms before it reached a verdict on the archive";
  }
  if (!r.exit_code)
    return tool + " was ended by signal " + std::to_string(r.signal.value_or(0)) + ": " + r.standard_error;
  return std::nullopt;
}

// `unzip -t`: every entry decompressed and its CRC checked.
inline ::testing::AssertionResult unzip_accepts(const std::filesystem::path& archive,
                                                std::chrono::milliseconds time_limit = kToolTimeLimit) {
  auto r = run_tool("/usr/bin/unzip", {"-t", "-q", archive.string()}, time_limit);
  if (auto unfinished = tool_unfinished("unzip -t", r, time_limit)) return ::testing::AssertionFailure() << *unfinished;
  if (r.exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "unzip -t rejects the archive: " << r.standard_output << r.standard_error;
}

// `python3 -m zipfile -t`: Python's reader, which also compares the local headers' names.
inline ::testing::AssertionResult python_accepts(const std::filesystem::path& archive,
                                                 std::chrono::milliseconds time_limit = kToolTimeLimit) {
  auto r = run_tool("/usr/bin/python3", {"-m", "zipfile", "-t", archive.string()}, time_limit);
  if (auto unfinished = tool_unfinished("python3 -m zipfile -t", r, time_limit)) {
    return ::testing::AssertionFailure() << *unfinished;
  }
  // A corrupt entry is reported in the output with exit code 0.
  if (r.exit_code == 0 && r.standard_output.find("corrupted") == std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "python3 -m zipfile -t rejects the archive: " << r.standard_output
                                       << r.standard_error;
}

// Python's reader on every entry's local header, nothing decompressed: each must be where the
// central directory says, with the same name and CRC, and when it carries Zip64 sizes, the
// central directory's sizes. For archives too large to decompress more than once in a test.
inline ::testing::AssertionResult python_accepts_headers(const std::filesystem::path& archive,
                                                         std::chrono::milliseconds time_limit = kToolTimeLimit) {
  static const char* script =
      "import struct, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], 'rb') as raw:\n"
      "    for i in z.infolist():\n"
      "        z.open(i).close()\n"
      "        raw.seek(i.header_offset)\n"
      "        head = raw.read(30)\n"
      "        if not i.flag_bits & 8 and struct.unpack('<I', head[14:18])[0] != i.CRC:\n"
      "            sys.exit('%s: the local CRC is not the central one' % i.filename)\n"
      "        name_length, extra_length = struct.unpack('<HH', head[26:30])\n"
      "        raw.seek(name_length, 1)\n"
      "        extra = raw.read(extra_length)\n"
      "        while len(extra) >= 4:\n"
      "            tag, length = struct.unpack('<HH', extra[:4])\n"
      "            if tag == 1 and length >= 16 and not i.flag_bits & 8:\n"
      "                size, packed = struct.unpack('<QQ', extra[4:20])\n"
      "                if (size, packed) != (i.file_size, i.compress_size):\n"
      "                    sys.exit('%s: local Zip64 sizes %d/%d, central %d/%d' % (i.filename, size, packed,"
      " i.file_size, i.compress_size))\n"
      "            extra = extra[4 + length:]\n";
  auto r = run_tool("/usr/bin/python3", {"-c", script, archive.string()}, time_limit);
  if (auto unfinished = tool_unfinished("python3 zipfile (local headers)", r, time_limit)) {
    return ::testing::AssertionFailure() << *unfinished;
  }
  if (r.exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "python3 zipfile rejects the local headers: " << r.standard_output
                                       << r.standard_error;
}

// One line per entry as Python's zipfile sees it:
// name|flag bits|system|external attributes (octal, high 16 bits)|date time|method|size|compressed|version needed
inline std::vector<std::string> python_entries(const std::filesystem::path& archive) {
  static const char* script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
      "    for i in z.infolist():\n"
      "        print('%s|%d|%d|%o|%04d-%02d-%02d %02d:%02d:%02d|%d|%d|%d|%d' % ((i.filename, i.flag_bits,"
      " i.create_system, i.external_attr >> 16) + i.date_time + (i.compress_type, i.file_size,"
      " i.compress_size, i.extract_version)))\n";
  auto r = run_tool("/usr/bin/python3", {"-c", script, archive.string()});
  std::vector<std::string> lines;
  std::string line;
  for (char c : r.standard_output) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (auto unfinished = tool_unfinished("python3 zipfile", r, kToolTimeLimit)) {
    lines.push_back("unfinished: " + *unfinished);
  } else if (r.exit_code != 0) {
    lines.push_back("error: " + r.standard_error);
  }
  return lines;
}

inline std::string zipinfo_verbose(const std::filesystem::path& archive) {
  auto r = run_tool("/usr/bin/zipinfo", {"-v", archive.string()});
  if (auto unfinished = tool_unfinished("zipinfo -v", r, kToolTimeLimit)) return "unfinished: " + *unfinished;
  return r.standard_output + r.standard_error;
}

// A file written as an archive under a temporary name, put in place at its path (replacing what
// is there) by close().
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::filesystem::path& path) {
    auto folder = platform::Folder::open(path.parent_path());
    if (!folder) throw std::runtime_error(folder.error().message());
    auto created = platform::PendingFile::create(*folder, path.filename().string());
    if (!created) throw std::runtime_error(created.error().message());
    file_.emplace(std::move(created).value());
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  Output& output() { return output_; }
  bool close() {
    if (!file_) return true;
    bool committed = file_->commit().ok();
    file_.reset();
    return committed;
  }

 private:
  std::optional<platform::PendingFile> file_;
  PendingFileOutput output_{*file_};
};

using TempFolder = test_support::TempFolder;

}  // namespace varn::zip::testing
