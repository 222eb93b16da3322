// Signatures made here with keys made here (no private key lives in the repository), checked
// by our verifier and, when the machine has it, by the minisign tool itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "signing.hpp"
#include "varn/update/minisign.hpp"

#include "varn/test_support/temp_folder.hpp"

namespace varn::update {
namespace {

namespace fs = std::filesystem;
using signing::SigningKey;
using signing::Signed;
using signing::signature_file;

using TempDir = varn::test_support::TempFolder;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before a verifier or the signing tool opens it. Opening also empties an existing
// file, which lets a test replace the package in place.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// The explicit length 29 takes in the 28 characters and the literal's closing NUL, so the data
// also holds a zero byte. With the run of x after it the package is 70029 bytes long.
const std::string kPackage = std::string("PK\x03\x04 a package of some bytes", 29) + std::string(70000, 'x');

// Members are built in the order they are declared: package needs tmp, and public_key needs key.
// Moving one above what it depends on would read an object that is not built yet.
class MinisignTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path package = tmp.path() / "varn.zip";
  SigningKey key{"\x01\x02\x03\x04\x05\x06\x07\x08"};
  // Encodes the whole key file, comment line included, and not just its key line. The accepting
  // test below also parses the plain text of the file, so both forms have to read.
  PublicKey public_key = parse_public_key(base64_encode(key.public_key_file())).value();
  void SetUp() override { write(package, kPackage); }
};

// The comment comes back without its "trusted comment: " label, tabs kept, so signed_version can
// take it as it is.
TEST_F(MinisignTest, AcceptsAPreHashedSignatureAndGivesItsTrustedComment) {
  auto comment = verify_file_signature(package, signature_file(key, kPackage), public_key);
  ASSERT_TRUE(comment.ok()) << comment.error().message();
  EXPECT_EQ(comment.value(), "timestamp:1700000000\tfile:varn.zip\tversion:0.2.0");
  EXPECT_EQ(signed_version(comment.value()), "0.2.0");
  // The key file itself reads too.
  EXPECT_TRUE(parse_public_key(key.public_key_file()).ok());
}

TEST_F(MinisignTest, RefusesEveryTamperingAndEveryOtherKey) {
  const std::string good = signature_file(key, kPackage);
  std::string flipped = kPackage;
  // Index 40 lies in the run of x, which starts at 29. The length stays the same, so only the
  // content can give the change away.
  flipped[40] ^= 1;
  // The constructor makes a new key pair each time, so this key shares the id but not the key. The
  // id comparison passes and the signature check itself has to refuse it.
  SigningKey foreign_same_id{key.key_id};
  SigningKey foreign_other_id{"\x09\x09\x09\x09\x09\x09\x09\x09"};
  std::string tampered_comment = good;
  // 13 is the length of "version:0.2.0", and the new text is just as long. Both signatures stay as
  // they were, so only the second one, which covers the comment, can fail.
  tampered_comment.replace(tampered_comment.find("version:0.2.0"), 13, "version:9.9.9");
  struct Row {
    const char* what;
    std::string data;
    std::string signature;
    const char* message;
  };
  // The message tells which check refused the row. Key ids are printed last byte first: the bytes
  // 01 to 08 read 0807060504030201. For "three lines" the search starts before the final newline,
  // so it finds the one that ends the comment line and the cut drops the last signature.
  const Row rows[] = {
      {"a flipped byte", flipped, good, "the package does not match its signature"},
      {"a truncated package", kPackage.substr(0, kPackage.size() - 1), good,
       "the package does not match its signature"},
      {"a foreign key under our key id", kPackage, signature_file(foreign_same_id, kPackage),
       "the package does not match its signature"},
      {"another key id", kPackage, signature_file(foreign_other_id, kPackage),
       "signed with another key (key id 0909090909090909, expected 0807060504030201)"},
      {"a tampered trusted comment", kPackage, tampered_comment, "the trusted comment does not match its signature"},
      {"a signature over the whole file", kPackage, signature_file(key, kPackage, {.algorithm = "Ed"}),
       "only pre-hashed (BLAKE2b-512) signatures are accepted"},
      {"three lines", kPackage, good.substr(0, good.rfind('\n', good.size() - 2)),
       "the signature does not have its four lines"},
      {"not base64", kPackage, "untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n",
       "the signature line cannot be read"},
  };
  for (const auto& row : rows) {
    // Each row writes the package anew, so a flipped or shortened one does not carry over to the
    // next row.
    write(package, row.data);
    auto result = verify_file_signature(package, row.signature, public_key);
    ASSERT_FALSE(result.ok()) << row.what;
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::bad_signature) << row.what;
    EXPECT_EQ(result.error().message(), row.message) << row.what;
  }
}

// The last input has two lines and valid base64, but four characters give only 3 bytes, where a
// key line carries 2 + 8 + 32 = 42.
TEST(PublicKeyParse, RefusesWhatIsNotAnEd25519KeyFile) {
  for (const char* bad : {"", "not base64 at all", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK",  // one line only
                          "untrusted comment: x\nAAAA\n"})
    EXPECT_EQ(parse_public_key(bad).error().kind(), UpdateError::Kind::bad_key) << bad;
}

// A field ends at a tab or a space and has to start with "version:". In "file:version:2.0.0" the
// field starts with "file:", so it gives no version.
TEST(SignedVersion, IsTheVersionFieldOfTheTrustedComment) {
  EXPECT_EQ(signed_version("timestamp:1\tversion:0.2.0-beta.1\tfile:x"), "0.2.0-beta.1");
  EXPECT_EQ(signed_version("version:1.0.0 file:x"), "1.0.0");
  EXPECT_EQ(signed_version("timestamp:1\tfile:version:2.0.0"), std::nullopt);
  EXPECT_EQ(signed_version(""), std::nullopt);
}

#ifdef VARN_MINISIGN
// Our signatures are ones the signing tool itself accepts, and it refuses a changed file too.
TEST_F(MinisignTest, TheSigningToolAgreesWithOurSignatureAndRefusesAChangedFile) {
  write(tmp.path() / "varn.zip.minisig", signature_file(key, kPackage));
  write(tmp.path() / "key.pub", key.public_key_file());
  // The single quotes keep each path one shell word even when the temporary folder's name holds a
  // space.
  const std::string verify = std::string(VARN_MINISIGN) + " -V -q -p '" + (tmp.path() / "key.pub").string() + "' -m '" +
                             package.string() + "' -x '" + (tmp.path() / "varn.zip.minisig").string() + "'";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  std::string flipped = kPackage;
  flipped[1000] ^= 1;
  write(package, flipped);
  // The tool's complaint is expected here, so its error output is dropped to keep the test log
  // readable.
  EXPECT_NE(std::system((verify + " 2>/dev/null").c_str()), 0);
}
#endif

}  // namespace
}  // namespace varn::update
