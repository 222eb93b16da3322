/*
 * Writes small packages for the tests with libarchive, linked directly here. The helpers build
 * Entry values with a fitting type and mode, and write_archive turns a list of them into one file,
 * in the order given. For links, `content` travels as the target and not as data. Failures to open
 * the file or write a header are thrown.
 */
#include "varn/unpack_test/package_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace varn::unpack_test {

Entry file(std::string name, std::string content, int mode) {
  return Entry{std::move(name), std::move(content), Entry::Type::file, mode};
}
Entry folder(std::string name) { return Entry{std::move(name), "", Entry::Type::folder, 0755}; }
Entry symlink(std::string name, std::string target) {
  return Entry{std::move(name), std::move(target), Entry::Type::symlink, 0777};
}
Entry hardlink(std::string name, std::string target) {
  return Entry{std::move(name), std::move(target), Entry::Type::hardlink, 0644};
}

// The result also serves as the file name's extension in the tests.
const char* format_name(Format format) { return format == Format::zip ? "zip" : "tar.gz"; }

void write_archive(const std::filesystem::path& path, const std::vector<Entry>& entries, Format format) {
  archive* writer = archive_write_new();
  if (format == Format::zip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
  }
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("cannot write archive: ") + archive_error_string(writer));
  }
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case Entry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it has to be set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Type::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::Type::hardlink:
        // A hard link is stored as a regular file with a target and no data, so its type alone
        // does not give it away.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        archive_entry_set_size(entry, 0);
        break;
    }
    // Warnings pass; only ARCHIVE_FAILED and ARCHIVE_FATAL are lower than ARCHIVE_WARN.
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
      throw std::runtime_error(std::string("cannot write entry: ") + archive_error_string(writer));
    }
    if (e.type == Entry::Type::file && !e.content.empty()) {
      archive_write_data(writer, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive, such as the directory of a zip, so the file is complete
  // only after this.
  archive_write_close(writer);
  archive_write_free(writer);
}

}  // namespace varn::unpack_test
