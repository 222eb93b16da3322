// Package files written with the archive library for tests: gzip-compressed tar or zip, with
// files, folders and links of any mode.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace varn::unpack_test {

struct Entry {
  enum class Type { file, folder, symlink, hardlink };
  std::string name;
  std::string content;  // the data of a file, the target of a link
  Type type = Type::file;
  int mode = 0644;
};

Entry file(std::string name, std::string content, int mode = 0644);
Entry folder(std::string name);
Entry symlink(std::string name, std::string target);
Entry hardlink(std::string name, std::string target);

enum class Format { tar_gz, zip };
const char* format_name(Format format);
void write_archive(const std::filesystem::path& path, const std::vector<Entry>& entries, Format format);

}  // namespace varn::unpack_test
