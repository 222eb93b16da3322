// The file operations on a real folder: what each one reads, writes and refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cmd/files/operations.hpp"
#include "files/file_tree.hpp"

namespace varn::desktop::cmd {
namespace {

using testing_support::FileTree;
using testing_support::slurp;
using testing_support::spit;
namespace fs = std::filesystem;
using Kind = FilesError::Kind;

// Keeps the order of the entries, so a whole listing can be compared in one step.
std::vector<std::string> names_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(FileListing, ListsFoldersFirstThenNamesByTheirLowerCaseBytes) {
  FileTree tree;
  const fs::path dir = tree.root() / "sorted";
  fs::create_directories(dir / "world");
  fs::create_directories(dir / "plugins.jar");
  // Created out of order, so the expected result cannot come from the order of creation.
  for (std::string name : {"zeta.txt", "c.txt", "eula.txt.bak", "B.txt", "\xc3\x84hre.txt", "eula.txt", "a.txt"})
    spit(dir / name, "x");
  auto box = tree.open();
  auto entries = list_server_folder(box, "sorted");
  ASSERT_TRUE(entries);
  // B.txt sorts as b.txt, between a and c. eula.txt comes before eula.txt.bak because it is its
  // beginning. The last name starts with byte 0xC3, which is above "z" (0x7A), so it follows every
  // ASCII name here.
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"plugins.jar", "world", "a.txt", "B.txt", "c.txt", "eula.txt",
                                                          "eula.txt.bak", "zeta.txt", "\xc3\x84hre.txt"}));
  EXPECT_EQ((*entries)[0].kind, EntryKind::directory) << "a folder named like a jar is a folder";
  EXPECT_EQ((*entries)[0].path, "sorted/plugins.jar");
  EXPECT_EQ((*entries)[0].size, 0u);
}

TEST(FileListing, TheSameFolderWhateverTheSeparatorsAndPathsAsStoredWithSlashes) {
  FileTree tree;
  auto box = tree.open();
  // in-rel is a link to sub. Its entries still come back as sub/deep and sub/file.txt, so the
  // paths are built from the place the text leads to and not from the text.
  for (std::string text : {"sub", "sub/", "sub//", "./sub", "in-rel"}) {
    SCOPED_TRACE(text);
    auto entries = list_server_folder(box, text);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].path, "sub/deep");
    EXPECT_EQ((*entries)[1].path, "sub/file.txt");
  }
  auto top = list_server_folder(box, "");
  ASSERT_TRUE(top);
  for (const auto& e : *top) EXPECT_EQ(e.path, e.name) << "top-level paths are bare names";
}

TEST(FileListing, LinksAreNeverFoldersAndShowTheirOwnRecord) {
  FileTree tree;
  auto box = tree.open();
  auto entries = list_server_folder(box, "");
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    if (e.name != "in-rel" && e.name != "out-abs" && e.name != "dangling") continue;
    EXPECT_FALSE(e.is_dir) << e.name;
    EXPECT_EQ(e.kind, EntryKind::binary) << e.name;
    // The size of a link is the length of its target text: in-rel points at "sub" and so shows 3,
    // whatever the folder behind it holds.
    EXPECT_EQ(e.size, fs::read_symlink(tree.root() / e.name).native().size()) << e.name;
  }
}

TEST(FileListing, OldTimesAreZeroLargeSizesWholeAndOddNamesReadable) {
  FileTree tree;
  const fs::path dir = tree.root() / "odd";
  fs::create_directories(dir);
  spit(dir / "old.txt", "x");
  // One day before the start of 1970. The time in an entry is unsigned, so a negative one must
  // become 0 and not wrap round to a huge number.
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.txt").c_str(), times, 0), 0);
  spit(dir / "big.bin", "");
  // 5 << 30 is 5,368,709,120, more than 32 bits can hold, so a size cut short anywhere on the way
  // would show.
  fs::resize_file(dir / "big.bin", 5ull << 30);  // sparse
  // The byte 0xFF never occurs in UTF-8. The listing shows the replacement character (EF BF BD) in
  // its place, in the name and in the path alike.
  spit(dir / "bad-\xff.txt", "x");
  auto box = tree.open();
  auto entries = list_server_folder(box, "odd");
  ASSERT_TRUE(entries);
  std::map<std::string, FileEntry> by_name;
  for (auto& e : *entries) by_name[e.name] = e;
  EXPECT_EQ(by_name["old.txt"].modified_ms, 0u);
  EXPECT_EQ(by_name["big.bin"].size, 5ull << 30);
  ASSERT_TRUE(by_name.count("bad-\xef\xbf\xbd.txt"));
  EXPECT_EQ(by_name["bad-\xef\xbf\xbd.txt"].path, "odd/bad-\xef\xbf\xbd.txt");
}

TEST(FileListing, TheListingTextIsTheBytesItsValuesWouldBeWrittenAs) {
  // Chosen for where two JSON writers could part: an empty list, quotes and backslashes, control
  // characters, the largest 64-bit number, characters of two, three and four bytes, and entries of
  // different kinds.
  const std::vector<std::vector<FileEntry>> listings = {
      {},
      {{"plugins", "plugins", 0, 1'700'000'000'123, true, EntryKind::directory}},
      {{"say \"hi\"\\.txt", "a/say \"hi\"\\.txt", 18'446'744'073'709'551'615ull, 0, false, EntryKind::text},
       {"tab\tbell\x07\x1f.log", "tab\tbell\x07\x1f.log", 5ull << 30, 1, false, EntryKind::text},
       {"\xc3\x84hre \xe2\x80\xa8 \xf0\x9f\x8c\x8d.png", "w/\xc3\x84hre \xe2\x80\xa8 \xf0\x9f\x8c\x8d.png", 7, 8, false,
        EntryKind::image},
       {"bad-\xef\xbf\xbd.jar", "bad-\xef\xbf\xbd.jar", 1, 2, false, EntryKind::jar},
       {"w.zip", "w.zip", 3, 4, false, EntryKind::archive},
       {"level.dat", "world/level.dat", 5, 6, false, EntryKind::binary}},
  };
  // The listing has a writer of its own that makes the text directly. It must match the general
  // serializer byte for byte, so a field added to one has to be added to the other.
  for (const auto& entries : listings)
    EXPECT_EQ(file_entries_json(entries), json::dump_compact(serialize_file_entries(entries)));
}

TEST(FileListing, AFileOrAMissingPathIsNotAFolder) {
  FileTree tree;
  auto box = tree.open();
  auto file = list_server_folder(box, "server.properties");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), Kind::NotFolder);
  EXPECT_EQ(file.error().text(), "server.properties");
  auto missing = list_server_folder(box, "nope/./x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
  // The "./" is still there: errors carry the text as it was sent, not a tidied path.
  EXPECT_EQ(missing.error().text(), "nope/./x") << "the text as received";
}

TEST(FileText, OpensUpToTheLimitAndRefusesOneByteMore) {
  FileTree tree;
  // The limit is inclusive. A file of 2,097,152 bytes opens and one of 2,097,153 does not, and the
  // message below spells out both numbers, so changing the constant changes that text too.
  spit(tree.root() / "exact.txt", std::string(TEXT_EDIT_LIMIT, 'a'));
  spit(tree.root() / "over.txt", std::string(TEXT_EDIT_LIMIT + 1, 'a'));
  auto box = tree.open();
  auto exact = read_server_text_file(box, "exact.txt");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->contents.size(), TEXT_EDIT_LIMIT);
  auto over = read_server_text_file(box, "over.txt");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::TooLarge);
  EXPECT_EQ(format_files_error(over.error()), "that file is 2097153 bytes, larger than the 2097152 byte editing limit");
}

TEST(FileText, ANulByteOnlyInTheFirst8192BytesMakesAFileNotText) {
  FileTree tree;
  // Both files are longer than the part that is searched. Index 8191 is the last of the first 8192
  // bytes and index 8192 the first one after them, so the pair fixes the border exactly.
  std::string at_8191(9000, 'a'), at_8192(9000, 'a');
  at_8191[8191] = '\0';
  at_8192[8192] = '\0';
  spit(tree.root() / "a.txt", at_8191);
  spit(tree.root() / "b.txt", at_8192);
  // The length 6 is given because the text holds NUL bytes: without it the string would end after
  // the "h". The NUL at index 3 is what makes the file count as not text.
  spit(tree.root() / "utf16.txt", std::string("\xff\xfeh\0i\0", 6));
  auto box = tree.open();
  auto a = read_server_text_file(box, "a.txt");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), Kind::NotText);
  auto b = read_server_text_file(box, "b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->contents[8192], '\0');
  EXPECT_FALSE(read_server_text_file(box, "utf16.txt"));
}

TEST(FileText, InvalidBytesAreMarkedLossyAndABomAndLineEndingsStay) {
  FileTree tree;
  // 0xE9 followed by a line ending is not valid UTF-8. It is replaced by EF BF BD and the file is
  // marked lossy, since saving these contents would no longer give the original bytes.
  spit(tree.root() / "latin1.txt", "caf\xe9\r\n");
  spit(tree.root() / "bom.txt", "\xef\xbb\xbfhi\r\n");
  spit(tree.root() / "empty.txt", "");
  auto box = tree.open();
  auto latin1 = read_server_text_file(box, "latin1.txt");
  ASSERT_TRUE(latin1);
  EXPECT_TRUE(latin1->lossy);
  EXPECT_EQ(latin1->contents, "caf\xef\xbf\xbd\r\n");
  auto bom = read_server_text_file(box, "./bom.txt");
  ASSERT_TRUE(bom);
  EXPECT_FALSE(bom->lossy);
  EXPECT_EQ(bom->path, "./bom.txt") << "the path as asked for";
  EXPECT_EQ(bom->contents, "\xef\xbb\xbfhi\r\n");
  // What was read is written straight back, which must leave the file unchanged, byte order mark
  // and CRLF included.
  ASSERT_TRUE(write_server_file(box, "bom.txt", bom->contents));
  EXPECT_EQ(slurp(tree.root() / "bom.txt"), "\xef\xbb\xbfhi\r\n");
  auto empty = read_server_text_file(box, "empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->contents, "");
  // The empty text is the server folder itself, so a read finds a folder and not a missing file.
  auto root = read_server_text_file(box, "");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), Kind::IsFolder);
  EXPECT_EQ(root.error().text(), "");
}

TEST(FileText, ANamedPipeIsRefusedInsteadOfWaitedOnByEveryReader) {
  FileTree tree;
  // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
  // here, so a reader that opens it the plain way would hang the test and not fail it.
  ASSERT_EQ(::mkfifo((tree.root() / "pipe.log").c_str(), 0600), 0);
  const fs::path outside_pipe = tree.chosen_folder() / "pipe.jar";
  ASSERT_EQ(::mkfifo(outside_pipe.c_str(), 0600), 0);
  DialogChoices chosen;
  // Both choices are recorded so that the dialog check passes. The refusals below must then come
  // from the kind of file.
  chosen.record(DialogKind::open, {outside_pipe.native()});
  const fs::path destination = tree.chosen_folder() / "copy.log";
  chosen.record(DialogKind::save, {destination.native()});
  auto box = tree.open();
  auto read = read_server_text_file(box, "pipe.log");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), Kind::Io);
  EXPECT_EQ(read.error().io_error()->kind(), platform::IoErrorKind::not_regular_file);
  EXPECT_FALSE(preview_server_image(box, "pipe.log"));
  EXPECT_FALSE(export_server_file(box, "pipe.log", destination.native(), chosen));
  EXPECT_FALSE(fs::exists(destination));
  // One pipe lies inside the server folder and one outside it, picked in a dialog, so both ways of
  // reaching a source are tried.
  for (const auto& source : {(tree.root() / "pipe.log").native(), outside_pipe.native()}) {
    auto imported = import_server_file(box, source, "world", chosen);
    ASSERT_FALSE(imported) << source;
    EXPECT_EQ(imported.error().kind(), Kind::Io) << source;
  }
  // The refusal must come before the target is created, or an empty file would stay behind under
  // the pipe's name.
  EXPECT_FALSE(fs::exists(tree.root() / "world" / "pipe.log"));
  EXPECT_FALSE(fs::exists(tree.root() / "world" / "pipe.jar"));
}

TEST(FileText, AFileThatGrowsAfterItsSizeWasCheckedIsReadNoFurtherThanTheLimit) {
  FileTree tree;
  // Exactly at the limit, so the file passes a check of its size and only the added bytes push it
  // over.
  spit(tree.root() / "latest.log", std::string(TEXT_EDIT_LIMIT, 'a'));
  spit(tree.root() / "icon.png", std::string(IMAGE_PREVIEW_LIMIT, 'p'));
  auto box = tree.open();
  // The server keeps writing while the file is opened.
  box.set_before_use_hook([&tree] {
    // The stream is a temporary, closed at the end of the statement, so the added bytes are in the
    // file before the operation goes on to read it.
    std::ofstream(tree.root() / "latest.log", std::ios::binary | std::ios::app) << "more lines\n";
    std::ofstream(tree.root() / "icon.png", std::ios::binary | std::ios::app) << "more";
  });
  auto read = read_server_text_file(box, "latest.log");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), Kind::TooLarge);
  auto preview = preview_server_image(box, "icon.png");
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().title, "That image is too big to preview");
}

TEST(FileText, WritesCreateReplaceAndKeepTheMode) {
  FileTree tree;
  auto box = tree.open();
  ASSERT_TRUE(write_server_file(box, "sub/new.txt", "new"));
  EXPECT_EQ(slurp(tree.root() / "sub" / "new.txt"), "new");
  ::chmod((tree.root() / "server.properties").c_str(), 0640);
  // The new contents must keep the old file's mode, here 0640. The default mode for new files
  // could open it to others.
  ASSERT_TRUE(write_server_file(box, "server.properties", "motd=x\n"));
  EXPECT_EQ(slurp(tree.root() / "server.properties"), "motd=x\n");
  EXPECT_EQ(fs::status(tree.root() / "server.properties").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(write_server_file(box, "file-link", "through"));
  EXPECT_EQ(slurp(tree.root() / "sub" / "file.txt"), "through") << "a link to a file inside is written through";
  EXPECT_TRUE(fs::is_symlink(tree.root() / "file-link"));

  struct Case {
    std::string text;
    Kind kind;
  } refused[] = {{"missing/x.txt", Kind::NotFound}, {"sub", Kind::IsFolder},
                 {"in-rel", Kind::IsFolder},        {"", Kind::Outside},
                 {"canary-link", Kind::Outside},    {"dangling", Kind::Outside}};
  // The empty text counts as Outside for a write, though a read calls it a folder. The link named
  // dangling is Outside as well and not merely missing: writing through it would create a file in
  // the outside folder.
  for (const auto& c : refused) {
    auto w = write_server_file(box, c.text, "x");
    ASSERT_FALSE(w) << c.text;
    EXPECT_EQ(w.error().kind(), c.kind) << c.text;
  }
  // A write does not create missing parent folders on its way to failing.
  EXPECT_FALSE(fs::exists(tree.root() / "missing"));
  tree.expect_outside_untouched();
}

// Runs `body` in a child with its own mount namespace and a tmpfs of `size` at `where`;
// answers what the child wrote, or why the namespace could not be made.
template <class Body>
std::string on_small_disk(const fs::path& where, const char* size, Body body) {
  // After the fork the child works on its own copy of memory, so its answer has to travel back
  // through a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    // The mounts are made private before the tmpfs is added. Otherwise the new mount could spread
    // back to the namespace of the parent. The tmpfs disappears with the child's namespace, so
    // nothing needs to be unmounted.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
      out = std::string("(namespace: ") + std::strerror(errno) + ")";
    else out = body();
    // _exit ends the child on the spot. Returning would run the remaining tests a second time, and
    // the copied FileTree would delete the folder the parent is still using.
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The loop ends when no write end of the pipe is open any more, which is why the parent closed
  // its own just above. The parent reads before it waits, so a child with more output than the
  // pipe holds cannot get stuck.
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST(FileText, AFullDiskLeavesTheOldFileWholeAndNoTemporaryBehind) {
  // The tests run as root, which may make a mount namespace of its own.
  FileTree tree;
  // The mount point lies in the temporary folder. The parent never sees what the child puts on it,
  // so everything worth checking has to be in the returned text.
  const fs::path disk = tree.base() / "disk";
  fs::create_directories(disk);
  // Failed expectations in the child would not reach the parent's test run. The body therefore
  // reports in text: the error, the old contents, the mode and the names in the folder, divided by
  // bars.
  const std::string out = on_small_disk(disk, "64k", [&disk] {
    fs::create_directories(disk / "server");
    spit(disk / "server" / "server.properties", "motd=old\n");
    ::chmod((disk / "server" / "server.properties").c_str(), 0640);
    auto box = platform::Sandbox::open(disk / "server");
    if (!box) return std::string("(no sandbox)");
    // 1,048,576 bytes on a disk of 64 KiB: the write has to fail partway.
    auto written = write_server_file(*box, "server.properties", std::string(1 << 20, 'x'));
    std::string said = written ? "written" : format_files_error(written.error());
    said += "|" + slurp(disk / "server" / "server.properties") + "|";
    said += std::to_string(
                static_cast<int>(fs::status(disk / "server" / "server.properties").permissions() & fs::perms::all)) +
            "|";
    // Lists every name in the folder, so a temporary file left by the failed write would appear in
    // the answer.
    for (const auto& e : fs::directory_iterator(disk / "server")) said += e.path().filename().native() + ",";
    return said;
  });
  // Mode 0640 is 416 in decimal, so the third part reads 416. If the namespace or the sandbox
  // could not be made, the bracketed reason stands here and shows up in the mismatch.
  EXPECT_EQ(out, "No space left on device (os error 28)|motd=old\n|" +
                     std::to_string(
                         static_cast<int>(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)) +
                     "|server.properties,");
}

TEST(FileFolders, CreatesOneFolderAndNeverOverATakenName) {
  FileTree tree;
  auto box = tree.open();
  ASSERT_TRUE(create_server_folder_entry(box, "sub/made"));
  EXPECT_TRUE(fs::is_directory(tree.root() / "sub" / "made"));
  // The link named dangling has no target, but its name is still taken. In the last text the
  // double slash must come back unchanged in the message.
  for (std::string text : {"sub/made", "server.properties", "dangling", "sub//file.txt"}) {
    auto again = create_server_folder_entry(box, text);
    ASSERT_FALSE(again) << text;
    EXPECT_EQ(again.error().kind(), Kind::AlreadyExists) << text;
    EXPECT_EQ(format_files_error(again.error()), "a file or folder called " + text + " is already there");
  }
  // Only the last part of a path is created. With "a" missing the call fails, and "a" is not made
  // either.
  auto nested = create_server_folder_entry(box, "a/b");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), Kind::NotFound);
  EXPECT_FALSE(fs::exists(tree.root() / "a"));
}

TEST(FileRename, MovesEntriesInsideAndRefusesTakenNamesAndTheRoot) {
  FileTree tree;
  auto box = tree.open();
  ASSERT_TRUE(move_server_entry(box, "sub", "renamed"));
  EXPECT_EQ(slurp(tree.root() / "renamed" / "file.txt"), "inside");
  // Works on the folder renamed two steps earlier, so the order of these moves matters.
  ASSERT_TRUE(move_server_entry(box, "renamed/file.txt", "world/file.txt"));
  EXPECT_TRUE(fs::exists(tree.root() / "world" / "file.txt"));

  // The server folder is refused under different kinds as a source and as a target. A move onto
  // itself counts as taken, and so does a link without a target. "missing" to "../bad" is wrong on
  // both sides and answers NotFound, so the source is looked at first.
  struct Case {
    std::string from, to;
    Kind kind;
  } refused[] = {
      {"", "x", Kind::ServerFolderItself},
      {".", "x", Kind::ServerFolderItself},
      {"world", "", Kind::Outside},
      {"world", ".", Kind::Outside},
      {"server.properties", "world", Kind::AlreadyExists},
      {"server.properties", "server.properties", Kind::AlreadyExists},
      {"server.properties", "dangling", Kind::AlreadyExists},
      {"missing", "../bad", Kind::NotFound},
      {"server.properties", "nope/x", Kind::NotFound},
  };
  // All rows run on one tree. That works because a refused move changes nothing, so the next row
  // finds the same files.
  for (const auto& c : refused) {
    auto moved = move_server_entry(box, c.from, c.to);
    ASSERT_FALSE(moved) << c.from << " -> " << c.to;
    EXPECT_EQ(moved.error().kind(), c.kind) << c.from << " -> " << c.to;
  }
  EXPECT_TRUE(fs::exists(tree.root() / "server.properties"));
  EXPECT_FALSE(fs::exists(tree.root() / "nope"));
}

TEST(FileRename, ALinkIsMovedAsItself) {
  FileTree tree;
  auto box = tree.open();
  ASSERT_TRUE(move_server_entry(box, "file-link", "link-moved"));
  EXPECT_TRUE(fs::is_symlink(tree.root() / "link-moved"));
  EXPECT_EQ(slurp(tree.root() / "sub" / "file.txt"), "inside") << "the link's target stays where it was";
}

TEST(FileDelete, RemovesFoldersWholeAndLinksAsLinks) {
  FileTree tree;
  fs::create_directories(tree.root() / "doomed" / "inner");
  // A link inside the doomed folder that leads to another folder of the server. A delete that
  // followed it would empty world, which the check on level.dat would catch.
  fs::create_directory_symlink(tree.root() / "world", tree.root() / "doomed" / "to-world");
  spit(tree.root() / "doomed" / "inner" / "f", "x");
  auto box = tree.open();
  ASSERT_TRUE(delete_server_entry(box, "doomed"));
  EXPECT_FALSE(fs::exists(tree.root() / "doomed"));
  EXPECT_TRUE(fs::exists(tree.root() / "world" / "level.dat")) << "a linked folder stays";
  ASSERT_TRUE(delete_server_entry(box, "file-link"));
  // symlink_status asks about the link itself, where a plain exists would answer for whatever it
  // points at.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.root() / "file-link")));
  EXPECT_TRUE(fs::exists(tree.root() / "sub" / "file.txt")) << "deleting a link leaves its target";
  // The link leads out of the server folder, yet it may be deleted: only the link goes, and the
  // folder behind it stays as it was.
  ASSERT_TRUE(delete_server_entry(box, "out-abs"));
  tree.expect_outside_untouched();
  for (std::string text : {"", "."}) {
    auto root = delete_server_entry(box, text);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().kind(), Kind::ServerFolderItself);
  }
  EXPECT_TRUE(fs::exists(tree.root() / "server.properties"));
}

TEST(FileImport, CopiesChosenFilesInByNameAndNeverOverAnything) {
  FileTree tree;
  const fs::path picked = tree.chosen_folder() / "plugin.jar";
  spit(picked, "jar bytes");
  fs::create_directories(tree.chosen_folder() / "other");
  spit(tree.chosen_folder() / "other" / "plugin.jar", "second");
  DialogChoices chosen;
  // Two different files with the same name, so the second import collides by name alone.
  chosen.record(DialogKind::open, {picked.native(), (tree.chosen_folder() / "other" / "plugin.jar").native()});
  auto box = tree.open();

  // The target folder is written untidily on purpose. The answer is the clean sub/deep/plugin.jar,
  // unlike errors, which repeat the text as sent.
  auto imported = import_server_file(box, picked.native(), "./sub//deep", chosen);
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, "sub/deep/plugin.jar");
  EXPECT_EQ(slurp(tree.root() / "sub" / "deep" / "plugin.jar"), "jar bytes");
  auto twice = import_server_file(box, (tree.chosen_folder() / "other" / "plugin.jar").native(), "sub/deep", chosen);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), Kind::AlreadyExists);
  // The error names the file that is in the way, not the full source path or the target folder.
  EXPECT_EQ(twice.error().text(), "plugin.jar");
  EXPECT_EQ(slurp(tree.root() / "sub" / "deep" / "plugin.jar"), "jar bytes");

  // The same pick is used a second time, so a recorded choice is not spent by one import. For the
  // top folder the answer is the bare name, with no slash before it.
  auto top = import_server_file(box, picked.native(), "", chosen);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, "plugin.jar");
  auto into_file = import_server_file(box, picked.native(), "server.properties", chosen);
  ASSERT_FALSE(into_file);
  EXPECT_EQ(into_file.error().kind(), Kind::NotFolder);
  EXPECT_EQ(into_file.error().text(), "server.properties");
}

TEST(FileImport, OutsideSourcesOnlyWhenTheOpenDialogGaveThem) {
  FileTree tree;
  const fs::path unpicked = tree.chosen_folder() / "unpicked.txt";
  spit(unpicked, "x");
  DialogChoices chosen;
  chosen.record(DialogKind::save, {unpicked.native()});  // a save answer is no open answer
  auto box = tree.open();
  auto refused = import_server_file(box, unpicked.native(), "", chosen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Outside);
  EXPECT_FALSE(fs::exists(tree.root() / "unpicked.txt"));

  // A file of the server itself may be copied into another of its folders.
  auto inside = import_server_file(box, (tree.root() / "server.properties").native(), "world", chosen);
  ASSERT_TRUE(inside);
  EXPECT_EQ(slurp(tree.root() / "world" / "server.properties"), "motd=hi\n");

  const fs::path missing = tree.chosen_folder() / "gone.txt";
  // Both paths are recorded as chosen, one that does not exist and one that is a folder. They pass
  // the dialog check, so the errors that follow come from opening them and are of kind Io, not
  // Outside.
  chosen.record(DialogKind::open, {missing.native(), tree.chosen_folder().native()});
  auto gone = import_server_file(box, missing.native(), "", chosen);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Kind::Io);
  EXPECT_EQ(gone.error().io_error()->kind(), platform::IoErrorKind::not_found);
  auto folder = import_server_file(box, tree.chosen_folder().native(), "", chosen);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), Kind::Io) << "a folder is not copied in";
}

TEST(FileExport, CopiesToTheChosenDestinationReplacingWhatIsThere) {
  FileTree tree;
  const fs::path destination = tree.chosen_folder() / "copy.properties";
  // Something is already at the destination. An export replaces it, as the user agreed to that
  // path in the dialog, whereas an import never writes over a file.
  spit(destination, "old");
  DialogChoices chosen;
  chosen.record(DialogKind::save, {destination.native()});
  auto box = tree.open();
  ASSERT_TRUE(export_server_file(box, "server.properties", destination.native(), chosen));
  EXPECT_EQ(slurp(destination), "motd=hi\n");

  auto missing = export_server_file(box, "nope.txt", destination.native(), chosen);
  ASSERT_FALSE(missing);
  // An export error carries its own mark for whether it should be kept by the recorder. A missing
  // source is left out, while a folder as the source, tried next, is kept.
  EXPECT_FALSE(missing.error().record) << "a missing source is not recorded";
  EXPECT_EQ(missing.error().error.title, "That file isn't there any more");
  auto folder = export_server_file(box, "sub", destination.native(), chosen);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().record);
  EXPECT_EQ(folder.error().error.operation, "export file");
  // The refused path lies in the same folder as the chosen file. A choice covers that one path and
  // not its neighbours.
  auto unchosen = export_server_file(box, "server.properties", (tree.chosen_folder() / "other").native(), chosen);
  ASSERT_FALSE(unchosen);
  EXPECT_EQ(unchosen.error().error.title, "VARN won't open that");
  EXPECT_FALSE(fs::exists(tree.chosen_folder() / "other"));
  // Inside the server folder the sandbox decides, chosen or not.
  ASSERT_TRUE(export_server_file(box, "server.properties", (tree.root() / "world" / "copy").native(), chosen));
  // This destination was never chosen, but it lies in the server folder, so the export goes
  // through.
  EXPECT_EQ(slurp(tree.root() / "world" / "copy"), "motd=hi\n");
}

TEST(FilePreview, AnswersStandardBase64UpToTheLimit) {
  FileTree tree;
  spit(tree.root() / "one", "a");
  spit(tree.root() / "two", "ab");
  spit(tree.root() / "three", "abc");
  spit(tree.root() / "empty", "");
  spit(tree.root() / "exact.png", std::string(IMAGE_PREVIEW_LIMIT, '\xfb'));
  spit(tree.root() / "over.png", std::string(IMAGE_PREVIEW_LIMIT + 1, 'x'));
  spit(tree.root() / "huge.png", "");
  fs::resize_file(tree.root() / "huge.png", 12'582'912);
  auto box = tree.open();
  // One byte needs two padding signs, two bytes need one and three need none. An empty file gives
  // an empty string and no error.
  EXPECT_EQ(*preview_server_image(box, "one"), "YQ==");
  EXPECT_EQ(*preview_server_image(box, "two"), "YWI=");
  EXPECT_EQ(*preview_server_image(box, "three"), "YWJj");
  EXPECT_EQ(*preview_server_image(box, "empty"), "");
  auto exact = preview_server_image(box, "exact.png");
  ASSERT_TRUE(exact);
  // 8 MB is 8,388,608 bytes here. Every three bytes or part of three become four characters:
  // 2,796,203 groups times 4 is 11,184,812.
  EXPECT_EQ(exact->size(), 11'184'812u);
  // Three bytes of 0xFB split into the six-bit values 62, 63, 47 and 59, written "+", "/", "v" and
  // "7". The first two differ in the URL form of base64, so this fixes the standard alphabet.
  EXPECT_EQ(exact->substr(0, 4), "+/v7");
  auto over = preview_server_image(box, "over.png");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().title, "That image is too big to preview");
  // One byte over the limit still reads as 8 MB, because the size is shown in whole megabytes. The
  // explanation can therefore give the same figure twice.
  EXPECT_EQ(over.error().explanation,
            "It is 8 MB, and VARN previews images up to 8 MB. Open it from the server folder instead.");
  auto huge = preview_server_image(box, "huge.png");
  ASSERT_FALSE(huge);
  // 12,582,912 bytes divided by 1,048,576 is exactly 12.
  EXPECT_EQ(huge.error().explanation,
            "It is 12 MB, and VARN previews images up to 8 MB. Open it from the server folder instead.");
  auto folder = preview_server_image(box, "sub");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().operation, "preview image");
  auto outside = preview_server_image(box, "../x");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().title, "VARN won't open that");
}

TEST(FileSearch, FindsNamesInAnyCaseInWalkOrderWithoutFollowingLinks) {
  FileTree tree;
  // The name holds a capital É (C3 89) and the query below a small one (C3 A9), so ignoring case
  // has to work beyond ASCII.
  spit(tree.root() / "sub" / "deep" / "Caf\xc3\x89.LOG", "x");
  fs::create_directories(tree.root() / "sub" / "FileS");
  auto box = tree.open();
  // The spaces around the query are dropped before matching. Kept, they would match none of these
  // names.
  auto found = search_server_folder(box, "  file ", SEARCH_RESULT_LIMIT);
  std::vector<std::string> paths;
  for (const auto& e : found) paths.push_back(e.path);
  // in-rel leads to sub. If the search followed it, the same files would be found again through
  // the link and the count would be higher than 3.
  EXPECT_EQ(paths.size(), 3u) << "file-link, sub/file.txt and sub/FileS";
  EXPECT_EQ(paths.front(), "file-link") << "the root's own items first";
  for (const auto& e : found)
    if (e.path == "sub/FileS") {
      EXPECT_TRUE(e.is_dir);
      EXPECT_EQ(e.kind, EntryKind::directory);
    }
  auto accented = search_server_folder(box, "caf\xc3\xa9", SEARCH_RESULT_LIMIT);
  ASSERT_EQ(accented.size(), 1u);
  EXPECT_EQ(accented[0].path, "sub/deep/Caf\xc3\x89.LOG");
  EXPECT_TRUE(search_server_folder(box, " \t ", SEARCH_RESULT_LIMIT).empty());
  // The query is compared with single names and not with whole paths, so one that holds a slash
  // finds nothing.
  EXPECT_TRUE(search_server_folder(box, "sub/file", SEARCH_RESULT_LIMIT).empty());
  EXPECT_TRUE(search_server_folder(box, "world", SEARCH_RESULT_LIMIT).size() == 1) << "never the root, never world2";
}

TEST(FileSearch, StopsAt200ResultsInWalkOrder) {
  FileTree tree;
  fs::create_directories(tree.root() / "many");
  // 250 matches are 50 more than the limit, so the walk has to stop by itself.
  for (int i = 0; i < 250; ++i) spit(tree.root() / "many" / ("match-" + std::to_string(i)), "");
  auto box = tree.open();
  auto found = search_server_folder(box, "MATCH", SEARCH_RESULT_LIMIT);
  EXPECT_EQ(found.size(), 200u);
}

TEST(FileSearch, TheItemThatReaches20000IsCountedButNotExamined) {
  // The root holds one folder (item 1); it holds `fill` files and one folder (the next items);
  // that folder holds the one match.
  for (int fill : {19'997, 19'996}) {
    FileTree tree;
    // Clears out what the tree made, links included, so that the items counted below are exactly
    // the ones created here.
    for (const auto& e : fs::directory_iterator(tree.root())) fs::remove_all(e.path());
    fs::create_directories(tree.root() / "big" / "inner");
    for (int i = 0; i < fill; ++i) {
      int fd = ::open((tree.root() / "big" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      // Each file is closed right after it is made. Thousands left open would use up the process's
      // descriptors.
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    spit(tree.root() / "big" / "inner" / "needle", "");
    auto box = tree.open();
    auto found = search_server_folder(box, "needle", SEARCH_RESULT_LIMIT);
    // 1 + fill + 1 items come before it: with 19,997 it is the 20,000th item read.
    EXPECT_EQ(found.size(), fill == 19'997 ? 0u : 1u) << fill;
  }
}

// One folder's walk alone, the measure disk usage's one walk is held to: the sizes of everything
// under the path that is not a folder (links counted as themselves), folders that cannot be read
// left out.
FilesResult<std::uint64_t> measure_folder_size(const platform::Sandbox& box, std::string_view text) {
  // The path is resolved by the sandbox first. A link to a folder inside is measured at its
  // target, and a path that leads outside is an error and not a size of 0.
  auto place = box.existing(text);
  if (!place) return FilesError::from_sandbox(place.error(), text);
  std::uint64_t total = 0;
  box.walk(*place, [&](const platform::WalkItem& item) {
    // Links and pipes count with the size of their own record. An item whose record cannot be read
    // adds nothing, and the walk goes on.
    if (item.type() != platform::EntryType::folder)
      if (auto stat = item.stat()) total += stat->size;
    return platform::WalkStep::go_on;
  });
  return total;
}

// An independent count by the find tool: everything below the root that is not a folder, each with
// its own size, links not followed. The path stands in single quotes in the shell command, so it
// must not contain one itself.
std::uint64_t find_oracle(const fs::path& root) {
  std::string command = "find '" + root.native() + "' -mindepth 1 ! -type d -printf '%s\\n'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::uint64_t total = 0;
  unsigned long long n;
  while (std::fscanf(pipe, "%llu", &n) == 1) total += n;
  ::pclose(pipe);
  return total;
}

TEST(FileDiskUsage, AddsWhatFindListsAndNeverFollowsALink) {
  FileTree tree;
  fs::create_directories(tree.root() / "backups");
  spit(tree.root() / "backups" / "one.zip", std::string(5000, 'z'));
  spit(tree.root() / "world" / "region.mca", std::string(12345, 'r'));
  // A pipe has no stored bytes, but the walk has to pass it without trying to open it.
  ASSERT_EQ(::mkfifo((tree.root() / "world" / "pipe").c_str(), 0600), 0);
  // A link from world to backups. Following it would count the 5000 bytes of the backup as part of
  // the world.
  fs::create_directory_symlink(tree.root() / "backups", tree.root() / "world" / "to-backups");
  auto box = tree.open();
  auto whole = measure_folder_size(box, "");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, find_oracle(tree.root()));
  EXPECT_EQ(*measure_folder_size(box, "world"), find_oracle(tree.root() / "world"));
  EXPECT_EQ(*measure_folder_size(box, "server.properties"), 0u) << "a file measures nothing";
  EXPECT_FALSE(measure_folder_size(box, "out-abs")) << "a world linked outside is not measured";
  EXPECT_EQ(*measure_folder_size(box, "in-rel"), find_oracle(tree.root() / "sub"))
      << "a link inside is measured at its target";

  // The free space comes from a function handed in, so the test decides the figure. An empty
  // answer becomes 0.
  auto usage = measure_disk_usage(box, "world", [] { return std::optional<std::uint64_t>(); });
  EXPECT_EQ(usage.world_name, "world");
  EXPECT_EQ(usage.backups_bytes, 5000u);
  // The total leaves the backups out, so total and backups together make up what find counts.
  EXPECT_EQ(usage.total_bytes, find_oracle(tree.root()) - 5000u);
  EXPECT_EQ(usage.free_bytes, 0u) << "no figure counts as 0";
  // A world outside gets 0 bytes, but the rest of the measurement still runs and the free space is
  // passed on.
  auto escaped = measure_disk_usage(box, "../outside", [] { return std::optional<std::uint64_t>(7); });
  EXPECT_EQ(escaped.world_name, "../outside");
  EXPECT_EQ(escaped.world_bytes, 0u);
  EXPECT_EQ(escaped.free_bytes, 7u);
}

// The one walk of disk usage gives each figure the walk of that folder alone gives, wherever
// the world and the backups lead: a folder, a nested folder, a link to a folder inside, a
// file, nothing, a place outside.
TEST(FileDiskUsage, OneWalkGivesTheWorldAndTheBackupsWhatTheirOwnWalksGive) {
  struct Case {
    const char* world;
    const char* backups;  // what "backups" is: a folder, a link to "sub", or nothing
  };
  // The pairs include places that overlap: the world inside the folder the backups link to, both
  // being the same folder, and the world being the backups folder itself. One walk has to count
  // such bytes for both figures.
  const Case cases[] = {{"world", "folder"},     {"sub/deep", "folder"},        {"in-rel", "folder"},
                        {"in-rel/deep", "link"}, {"server.properties", "none"}, {"missing", "folder"},
                        {"out-abs", "link"},     {"../outside", "none"},        {"backups", "folder"},
                        {"sub", "link"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.world) + " with backups as " + c.backups);
    FileTree tree;
    spit(tree.root() / "world" / "region.mca", std::string(12345, 'r'));
    spit(tree.root() / "sub" / "deep" / "r.mca", std::string(700, 'd'));
    if (std::string(c.backups) == "folder") {
      spit(tree.root() / "backups" / "one.zip", std::string(5000, 'z'));
    } else if (std::string(c.backups) == "link") {
      fs::create_directory_symlink("sub", tree.root() / "backups");
    }
    auto box = tree.open();
    // A path that cannot be measured, because it is missing or leads outside, becomes 0 here. That
    // is the same figure disk usage gives for it.
    const auto own = [&](const char* text) {
      auto size = measure_folder_size(box, text);
      return size ? *size : 0;
    };
    const auto usage = measure_disk_usage(box, c.world, [] { return std::optional<std::uint64_t>(9); });
    EXPECT_EQ(usage.world_name, c.world);
    EXPECT_EQ(usage.world_bytes, own(c.world));
    EXPECT_EQ(usage.backups_bytes, own("backups"));
    // The backups' bytes are taken off wherever they really lie. When backups links to sub, that
    // is 6 bytes of file.txt and 700 of r.mca, so 706 leave the total although the files sit in
    // sub.
    EXPECT_EQ(usage.total_bytes, find_oracle(tree.root()) - own("backups"));
    EXPECT_EQ(usage.free_bytes, 9u);
  }
}

}  // namespace
}  // namespace varn::desktop::cmd
