/*
 * Installs runtimes from a loopback HTTPS service and checks the result, the progress records, the
 * log and what is left on disk. A fixture test packs fake runtime entries into an archive,
 * publishes it on the peer under a major and a semver, then calls install(), which appends
 * progress to a shared list. The expected folder name comes from the published semver, so a test
 * must publish and expect the same string. Failures after the query go through one table, and the
 * tests at the end check the listing of runtimes and the location of their folder without a
 * service.
 */
#include "varn/runtime/installer.hpp"

#include "support.hpp"
#include "varn/log/log.hpp"
#include "varn/runtime/archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace varn::runtime {
namespace {

using testing::Entry;
using testing::Format;
using testing::JavaServicePeer;
using testing::TempDir;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// The ".0.9" matches what wrapped_jdk_runtime writes into the release file. For major 21 this
// gives 21.0.9+9, and the installed folder is temurin-21.0.9+9.
std::string semver_of(std::uint32_t major) { return std::to_string(major) + ".0.9+9"; }

class InstallRuntime : public ::testing::Test {
 protected:
  // Packages are kept beside the data folder rather than in it, so a listing of the runtimes
  // folder shows nothing of them.
  fs::path package(const std::vector<Entry>& entries, Format format = Format::tar_gz) {
    fs::create_directories(temp.path() / "packages");
    fs::path path = temp.path() / "packages" /
                    (format == Format::zip ? "OpenJDK-jre_x64_windows.zip" : "OpenJDK-jre_x64_linux.tar.gz");
    testing::write_archive(path, entries, format);
    return path;
  }
  // Appends to seen without clearing it, so a test that installs twice has to clear the list
  // before it checks the second run's records.
  RuntimeResult<java::JavaInstallation> install(std::uint32_t major) {
    return install_runtime(
        major, runtimes, [this](const JavaProgress& p) { seen.push_back(p); }, java.service);
  }
  std::vector<JavaStage> stages() const {
    std::vector<JavaStage> out;
    for (const auto& p : seen) {
      if (out.empty() || out.back() != p.stage || p.stage != JavaStage::downloading || p.bytes_done == 0)
        out.push_back(p.stage);
    }
    return out;
  }

  std::uint32_t major = testing::machine_java_major();
  JavaServicePeer java;
  TempDir temp;
  // Initialised from temp, so it must stay declared after it. The folder does not exist at first,
  // which lets a test see whether the installer created it.
  fs::path runtimes = temp.path() / "data" / "runtimes";
  std::vector<JavaProgress> seen;
  log::Capture logs;
};

TEST_F(InstallRuntime, InstallsThePackagesTopFolderOnceItsOwnJavaHasAnswered) {
  fs::path archive = package(testing::wrapped_jdk_runtime("jdk-" + semver_of(major) + "-jre"));
  java.publish(major, archive, semver_of(major));

  auto result = install(major);
  ASSERT_TRUE(result) << result.error().message();
  const fs::path target = runtimes / ("temurin-" + semver_of(major));
  const java::JavaInstallation& installed = result.value();
  EXPECT_EQ(installed.home, target);
  EXPECT_EQ(installed.java_exe, target / "bin" / "java");
  EXPECT_EQ(installed.version.major, major);
  EXPECT_EQ(installed.vendor, "Eclipse Adoptium");
  EXPECT_EQ(installed.source, java::JavaSource::explicit_);
  EXPECT_THAT(testing::folder_names(runtimes), ElementsAre("temurin-" + semver_of(major)));
  // The listing starts from the folder alone, yet has to give an installation equal to the one the
  // install returned.
  EXPECT_THAT(list_managed_runtimes(runtimes), ElementsAre(installed));

  // locating; downloading 0; a record per chunk; verifying; installing; checking.
  const auto size = fs::file_size(archive);
  // Two records come before the chunks and three after them, so six means at least one chunk was
  // reported; the indexing below relies on that minimum.
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[0], (JavaProgress{JavaStage::locating, 0, std::nullopt}));
  EXPECT_EQ(seen[1], (JavaProgress{JavaStage::downloading, 0, std::nullopt}));
  // Writing i + 3 < size instead of subtracting keeps the unsigned arithmetic from wrapping. With
  // eight records the loop visits 2, 3 and 4, leaving 5, 6 and 7 for the closing stages.
  for (std::size_t i = 2; i + 3 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].stage, JavaStage::downloading);
    EXPECT_EQ(seen[i].bytes_total, size);
  }
  EXPECT_EQ(seen[seen.size() - 3], (JavaProgress{JavaStage::verifying, size, size}));
  EXPECT_EQ(seen[seen.size() - 2], (JavaProgress{JavaStage::installing, 0, std::nullopt}));
  EXPECT_EQ(seen[seen.size() - 1], (JavaProgress{JavaStage::checking, 0, std::nullopt}));

  auto started = logs.find("installing a managed Java runtime");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "varn_runtime");
  EXPECT_EQ(*started[0].field("major"), std::to_string(major));
  EXPECT_EQ(*started[0].field("version"), semver_of(major));
  EXPECT_EQ(*started[0].field("url"), java.package_url(archive.filename().string()));
  EXPECT_EQ(*started[0].field("size"), std::to_string(size));
  auto done = logs.find("managed Java runtime installed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*done[0].field("home"), target.string());
  // For major 21 the closing record carries 21.0.9 where the opening one carries 21.0.9+9: the
  // build suffix belongs to the service's semver, while this value agrees with the package's
  // release file.
  EXPECT_EQ(*done[0].field("version"), std::to_string(major) + ".0.9");
}

TEST_F(InstallRuntime, APackageWithItsFilesAtTheTopInstallsTheStagingFolderItself) {
  // An empty top gives entries such as bin/java with no folder around them, so there is no inner
  // folder to move into place.
  java.publish(major, package(testing::wrapped_jdk_runtime(""), Format::zip), semver_of(major));
  auto result = install(major);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result.value().home, runtimes / ("temurin-" + semver_of(major)));
  EXPECT_TRUE(fs::exists(result.value().home / "lib" / "modules"));
  EXPECT_THAT(testing::folder_names(runtimes), ElementsAre("temurin-" + semver_of(major)));
}

TEST_F(InstallRuntime, AReleaseAlreadyPresentIsAnsweredWithoutFetchingThePackage) {
  fs::path archive = package(testing::wrapped_jdk_runtime(""));
  java.publish(major, archive, semver_of(major));
  const fs::path target = runtimes / ("temurin-" + semver_of(major));
  // The unpack call returns a value that tests true on failure, so ASSERT_FALSE means the archive
  // was unpacked.
  ASSERT_FALSE(unpack_runtime_archive(archive, target));
  // Unpacking again would rewrite the release file, so an unchanged write time shows the folder
  // was left alone.
  const auto before = fs::last_write_time(target / "release");

  auto result = install(major);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result.value().home, target);
  // The service is still asked for its newest release, hence the locating record: the name of the
  // folder to look for depends on that answer.
  EXPECT_THAT(seen, ElementsAre(JavaProgress{JavaStage::locating, 0, std::nullopt}));
  EXPECT_EQ(java.package_requests(), 0u);
  EXPECT_EQ(fs::last_write_time(target / "release"), before);
  EXPECT_EQ(logs.find("runtime already installed").size(), 1u);
  EXPECT_TRUE(logs.find("managed Java runtime installed").empty());
}

// The service may answer a request for one major with a release of another; the runtime of
// that release already in place is then refused like a fresh one would be, and kept.
TEST_F(InstallRuntime, AReleaseAlreadyPresentOfAnotherMajorIsRefusedAndKept) {
  const std::uint32_t other = major + 4;
  fs::path archive = package(testing::wrapped_jdk_runtime(""));
  java.publish(major, archive, semver_of(major));
  ASSERT_TRUE(install(major));
  // The same semver is published under the other major, so both requests lead to one folder. On a
  // machine with Java 21, the request for 25 is answered with 21.0.9+9 and finds temurin-21.0.9+9
  // in place.
  java.publish(other, archive, semver_of(major));
  seen.clear();

  auto result = install(other);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RuntimeError::Kind::WrongMajor);
  EXPECT_EQ(result.error().message(), "the unpacked runtime reports Java " + std::to_string(major) + ", but Java " +
                                          std::to_string(other) + " was requested");
  EXPECT_THAT(seen, ElementsAre(JavaProgress{JavaStage::locating, 0, std::nullopt}));
  // This one request comes from the first install; the refused one ended before a download.
  EXPECT_EQ(java.package_requests(), 1u);
  EXPECT_THAT(list_managed_runtimes(runtimes), ::testing::SizeIs(1));
}

// A package that unpacks to far more than its size is stopped there, and what it wrote is gone.
TEST_F(InstallRuntime, APackageThatUnpacksFarBeyondItsSizeIsStoppedAndCleanedUp) {
  auto entries = testing::wrapped_jdk_runtime("jdk");
  // 64 MiB of one repeated byte compresses to a small fraction of itself, so the package stays
  // under the 1 MiB checked below while its content is four times the 16777216 bytes allowed for
  // it.
  entries.push_back(testing::file("jdk/lib/padding", std::string(64u << 20, '\0')));
  fs::path archive = package(entries);
  ASSERT_LT(fs::file_size(archive), 1u << 20);
  java.publish(major, archive, semver_of(major));

  auto result = install(major);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RuntimeError::Kind::Unpack);
  EXPECT_EQ(result.error().message(),
            "the downloaded archive could not be unpacked: the archive unpacks to more "
            "than 16777216 bytes, far more than a package of its size holds");
  EXPECT_THAT(testing::folder_names(runtimes), ::testing::IsEmpty());
}

TEST_F(InstallRuntime, AnUnreachableServiceTouchesNothingAndLogsNothing) {
  auto result = install(major);  // nothing is routed: the service answers 404
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RuntimeError::Kind::Unreachable);
  EXPECT_THAT(seen, ElementsAre(JavaProgress{JavaStage::locating, 0, std::nullopt}));
  // The failure comes before a release is known, so the runtimes folder must not even be created.
  EXPECT_FALSE(fs::exists(runtimes));
  EXPECT_TRUE(logs.find("managed Java install failed").empty());
}

// Every failure from the download on leaves the runtimes folder as it found it: no package,
// no staging folder, no lock and no half-installed runtime.
TEST_F(InstallRuntime, EveryFailureAfterTheQueryCleansUpAfterItself) {
  const std::uint32_t other = major + 4;
  // Supplies the release file that scripted runtimes lack. Its folder is fixed as jdk, so the
  // entries it joins must use the same top.
  auto release_only = [](std::uint32_t m, const std::string& arch) {
    return testing::file("jdk/release", "JAVA_VERSION=\"" + std::to_string(m) + ".0.1\"\nOS_ARCH=\"" + arch + "\"\n");
  };
  auto with = [](std::vector<Entry> entries, std::vector<Entry> more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  };
  // One failing install. The requested major is also the one the package is published under and
  // named after.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::uint32_t requested;
    RuntimeError::Kind kind;
    std::string message;  // checked when not empty
    // The published digest is replaced, while the archive itself stays whole.
    bool corrupt_checksum = false;
    // The release document still gives the full size and digest; the transfer alone ends halfway.
    bool cut_short = false;
    bool not_an_archive = false;
    bool file_at_target = false;
  };
  // The two wrong-major rows separate the two sources of the version. With Java 21 on the machine,
  // the first asks for 21 and the release file says 25; the second asks for 25, which the release
  // file confirms, but bin/java runs the machine's JDK and answers 21. The 32-bit rows are split
  // the same way, between release file and java. Rows with a scripted java ask for a fixed 21, as
  // their answers do not depend on the machine's JDK.
  std::vector<Case> cases = {
      {"checksum differs", testing::wrapped_jdk_runtime("jdk"), major, RuntimeError::Kind::ChecksumMismatch, "", true},
      {"download cut short", testing::wrapped_jdk_runtime("jdk"), major, RuntimeError::Kind::Io, "", false, true},
      {"not an archive", {}, major, RuntimeError::Kind::Unpack, "", false, false, true},
      {"unsafe entry", with(testing::wrapped_jdk_runtime("jdk"), {testing::file("../escaped", "x")}), major,
       RuntimeError::Kind::UnsafeArchive, "the archive contains an entry that would write outside the runtime folder"},
      {"two top folders", with(testing::wrapped_jdk_runtime("a"), testing::wrapped_jdk_runtime("b")), major,
       RuntimeError::Kind::NotJava, "the unpacked runtime is not a working Java installation"},
      {"release file names another major", testing::wrapped_jdk_runtime("jdk", other), major,
       RuntimeError::Kind::WrongMajor,
       "the unpacked runtime reports Java " + std::to_string(other) + ", but Java " + std::to_string(major) +
           " was requested"},
      {"its own java answers another major", testing::wrapped_jdk_runtime("jdk", other), other,
       RuntimeError::Kind::WrongMajor,
       "the unpacked runtime reports Java " + std::to_string(major) + ", but Java " + std::to_string(other) +
           " was requested"},
      {"release file names a 32-bit runtime", testing::wrapped_jdk_runtime("jdk", 0, "x86"), major,
       RuntimeError::Kind::NotJava, ""},
      {"its own java answers 32-bit",
       with(testing::scripted_runtime("jdk", "21.0.5", "i386"), {release_only(21, "amd64")}), 21,
       RuntimeError::Kind::NotJava, ""},
      {"its own java does not answer",
       {testing::file("jdk/bin/java", "#!/bin/sh\nexit 1\n", 0755), release_only(21, "amd64")},
       21,
       RuntimeError::Kind::NotJava,
       ""},
      {"a file where the runtime goes", testing::wrapped_jdk_runtime("jdk"), major, RuntimeError::Kind::Io, "", false,
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new peer for each case starts with no routes, so a truncated package cannot be served to
    // the next one.
    JavaServicePeer peer;
    fs::path archive = temp.path() / "packages" / "OpenJDK-jre.tar.gz";
    fs::create_directories(archive.parent_path());
    if (c.not_an_archive) {
      std::ofstream(archive) << "<html>not a package</html>";
    } else {
      testing::write_archive(archive, c.entries, Format::tar_gz);
    }
    const std::string semver = semver_of(c.requested);
    // Without a checksum, publish computes the real digest of the file. The text that is not an
    // archive therefore passes verification and fails at unpacking, as its row expects.
    peer.publish(c.requested, archive, semver,
                 c.corrupt_checksum ? std::optional<std::string>(std::string(64, '0')) : std::nullopt);
    // This must follow publish, which routes the whole archive under the same path and would
    // otherwise replace the short reply.
    if (c.cut_short) {
      https_peer::Reply reply = https_peer::Reply::from_file(archive);
      reply.stop_after = fs::file_size(archive) / 2;
      peer.peer.route("files.localhost", "/packages/OpenJDK-jre.tar.gz", reply);
    }
    if (c.file_at_target) {
      fs::create_directories(runtimes);
      std::ofstream(runtimes / ("temurin-" + semver)) << "in the way";
    }
    // Records of earlier cases would otherwise count towards the single failure expected below.
    logs.clear();

    auto result = install_runtime(c.requested, runtimes, nullptr, peer.service);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_THAT(testing::folder_names(runtimes), ::testing::IsEmpty());
    // An entry climbing one level out of the runtimes folder would land here, since that folder is
    // data/runtimes.
    EXPECT_FALSE(fs::exists(temp.path() / "data" / "escaped"));
    auto failed = logs.find("managed Java install failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("error"), result.error().message());
  }
}

TEST_F(InstallRuntime, ASecondInstallOfTheSameReleaseWaitsAndFindsTheFirstOnesRuntime) {
  fs::path archive = package(testing::wrapped_jdk_runtime("jdk"));
  java.publish(major, archive, semver_of(major));
  // A slow package keeps the first install busy while the second arrives.
  https_peer::Reply slow = https_peer::Reply::from_file(archive);
  // Pieces of 128 bytes sent 10 ms apart make a package of 6400 bytes take 50 pieces, or about
  // half a second.
  slow.piece_size = 128;
  slow.pace = std::chrono::milliseconds(10);
  java.peer.route("files.localhost", "/packages/" + archive.filename().string(), slow);

  std::optional<RuntimeResult<java::JavaInstallation>> first, second;
  // Both threads call install_runtime without a progress callback, because install() would append
  // to seen from two threads at once. Each thread fills its own optional, and these are read after
  // both joins.
  std::thread a([&] { first.emplace(install_runtime(major, runtimes, nullptr, java.service)); });
  std::thread b([&] { second.emplace(install_runtime(major, runtimes, nullptr, java.service)); });
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error().message();
  ASSERT_TRUE(*second) << second->error().message();
  EXPECT_EQ(first->value(), second->value());
  EXPECT_EQ(java.package_requests(), 1u);
  // Which thread gets there first is not fixed, so the checks count one fresh install and one
  // reuse without saying whose is whose.
  EXPECT_EQ(logs.find("managed Java runtime installed").size(), 1u);
  EXPECT_EQ(logs.find("runtime already installed").size(), 1u);
  EXPECT_THAT(testing::folder_names(runtimes), ElementsAre("temurin-" + semver_of(major)));
}

TEST(ListManagedRuntimes, ListsRealSubfoldersThatHoldARuntimeWhateverTheirName) {
  TempDir temp;
  const fs::path runtimes = temp.path() / "runtimes";
  // The folder does not exist yet; that has to read as an empty list.
  EXPECT_TRUE(list_managed_runtimes(runtimes).empty());

  fs::path archive = temp.path() / "runtime.tar.gz";
  testing::write_archive(archive, testing::wrapped_jdk_runtime(""), Format::tar_gz);
  ASSERT_FALSE(unpack_runtime_archive(archive, runtimes / "temurin-17.0.9+9"));
  ASSERT_FALSE(unpack_runtime_archive(archive, runtimes / "my own java"));
  // A staging folder holds its Java home one level deeper and does not count.
  ASSERT_FALSE(unpack_runtime_archive(archive, runtimes / ".installing-21.0.1" / "jdk"));
  // This folder gets a release file and a bin folder but no java, so a listing that went by the
  // release file alone would include it.
  fs::create_directories(runtimes / "broken" / "bin");
  std::ofstream(runtimes / "broken" / "release") << "JAVA_VERSION=\"17\"\n";
  std::ofstream(runtimes / "notes.txt") << "a plain file";
  // The link leads to a real runtime, so following it would list the same installation twice.
  fs::create_directory_symlink(runtimes / "temurin-17.0.9+9", runtimes / "link-to-runtime");

  std::vector<fs::path> homes;
  for (const auto& runtime : list_managed_runtimes(runtimes)) {
    EXPECT_EQ(runtime.source, java::JavaSource::explicit_);
    homes.push_back(runtime.home);
  }
  EXPECT_THAT(homes, ::testing::UnorderedElementsAre(runtimes / "temurin-17.0.9+9", runtimes / "my own java"));
}

TEST(RuntimesDir, IsTheRuntimesFolderOfTheDataFolder) {
  TempDir temp;
  ::setenv("LOCALAPPDATA", temp.path().c_str(), 1);
  // LOCALAPPDATA is set for the whole process, so the test removes it at the end to keep later
  // tests from inheriting this folder.
  EXPECT_EQ(runtimes_dir(), temp.path() / "VARN" / "runtimes");
  // Asking for the path must not create it.
  EXPECT_FALSE(fs::exists(temp.path() / "VARN"));
  ::unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace varn::runtime
