/*
 * Runs the key commands of norvask-admin through run() and checks exit status, output and error
 * text, using libsodium directly to recompute addresses and verify signatures. Tests that need a
 * key call makeKey, which runs keygen in the test's own directory and keeps the printed public key
 * in pub_ for later comparison. Refused commands must leave the output empty and name the cause in
 * the error text. Wrong command lines end with kExitUsage, while files that cannot be used end
 * with kExitFailure.
 */
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/cli.h"
#include "admin_test_util.h"
#include "admin/key.h"
#include "base/base64.h"
#include "test_dir.h"

namespace norvask::admin {
namespace {

using testing::TempDir;

using testutil::Outcome;
using testutil::run;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of the "name: value" line of keygen's or show-key's output.
std::string field(const std::string& out, const std::string& name) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The name must start the line, and the 2 skips the colon and space: for "pub_key: AbC=" the
    // value begins at 7 + 2 = 9. The first matching line wins, and no match gives an empty string.
    if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
  }
  return "";
}

std::string b64(std::string_view bytes) { return Base64Std(bytes); }

class AdminTest : public ::testing::Test {
 protected:
  // A failed assertion here makes the framework skip the test body, so no test goes on without
  // working crypto.
  void SetUp() override { ASSERT_TRUE(InitCrypto()); }

  // A fresh key file; its public key (base64) in pub_.
  std::string makeKey(const std::string& name = "admin.key") {
    // The name must be new within the test: keygen refuses an existing file and prints nothing,
    // which would leave pub_ empty.
    std::string path = dir_ / name;
    Outcome o = run({"keygen", "--out", path});
    EXPECT_EQ(o.status, 0) << o.err;
    pub_ = field(o.out, "pub_key");
    return path;
  }

  TempDir dir_;
  std::string pub_;
};

TEST_F(AdminTest, KeygenWritesAPrivateFileAndNeverOverwrites) {
  // A permissive umask must not widen the file's mode.
  mode_t old = ::umask(0);
  std::string path = dir_ / "admin.key";
  Outcome o = run({"keygen", "--out", path});
  ::umask(old);
  ASSERT_EQ(o.status, 0) << o.err;

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too. With the umask at 0, the mode seen here is the one keygen itself asked for.
  EXPECT_EQ(st.st_mode & 07777, 0600);

  // The printed public key is 32 bytes in padded base64; the address is the first 20 bytes of
  // its SHA-256 digest in upper-case hex.
  std::string pub = field(o.out, "pub_key");
  // 32 bytes make 11 groups of up to 3, and 11 * 4 = 44 characters including one padding sign.
  ASSERT_EQ(pub.size(), 44u) << o.out;
  auto raw = DecodeBase64Std(pub);
  ASSERT_TRUE(raw);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  // Two digits for each of 20 bytes, plus the terminating null that sodium_bin2hex writes.
  char hex[41];
  sodium_bin2hex(hex, sizeof hex, digest, 20);
  std::string upper(hex);
  // sodium_bin2hex writes lower case. The inner cast is needed because toupper is undefined for
  // negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(field(o.out, "address"), upper);

  // show-key reads the same public forms back.
  Outcome shown = run({"show-key", "--key", path});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, o.out);

  const std::string before = readFile(path);
  // Also covers the --out=VALUE spelling of the option.
  Outcome again = run({"keygen", "--out=" + path});
  EXPECT_EQ(again.status, kExitFailure);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(readFile(path), before);

  // keygen does not create missing parent directories.
  Outcome nowhere = run({"keygen", "--out", dir_ / "missing/admin.key"});
  EXPECT_EQ(nowhere.status, kExitFailure);
  EXPECT_NE(nowhere.err.find("no such file or directory"), std::string::npos) << nowhere.err;
}

TEST_F(AdminTest, SignValidatorPrintsABodyWhoseSignatureVerifies) {
  std::string key = makeKey();
  std::string validator = b64(std::string(32, '\x07'));
  struct Case {
    // Kept as text so the same digits go into the arguments and the expected body. The cases cover
    // power 0, which is allowed, and 2^63 - 1, the largest 64-bit integer, for both values.
    std::string power, seq;
  } cases[] = {{"10", "1"}, {"0", "7"}, {"9223372036854775807", "9223372036854775807"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.power + "/" + c.seq);
    Outcome o = run({"sign-validator", "--key", key, "--validator-pub-key", validator, "--power",
                     c.power, "--seq=" + c.seq});
    ASSERT_EQ(o.status, 0) << o.err;
    // The node signs nothing itself: it checks the signature over exactly these bytes.
    const std::string signed_ = "{\"validator_pub_key\":\"" + validator +
                                "\",\"validator_power\":" + c.power + ",\"seq\":" + c.seq + "}";
    // The printed body is the signed text with its closing brace replaced by a signature member,
    // so power 10 and sequence 1 give ...,"validator_power":10,"seq":1,"signature":" as the head.
    const std::string head = signed_.substr(0, signed_.size() - 1) + ",\"signature\":\"";
    ASSERT_TRUE(o.out.starts_with(head)) << o.out;
    ASSERT_TRUE(o.out.ends_with("\"}\n")) << o.out;
    // The 3 is the length of the tail checked above: quote, brace and newline.
    std::string sigText = o.out.substr(head.size(), o.out.size() - head.size() - 3);
    auto sig = DecodeBase64Std(sigText);
    ASSERT_TRUE(sig) << sigText;
    ASSERT_EQ(sig->size(), 64u);
    auto pub = DecodeBase64Std(pub_);
    ASSERT_TRUE(pub);
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // Returns 0 only if the signature matches, so a change in spacing or member order of the
    // signed text would fail here.
    EXPECT_EQ(crypto_sign_verify_detached(u(*sig), u(signed_), signed_.size(), u(*pub)), 0);
    // A signature over other values (here another power) does not verify.
    const std::string other = "{\"validator_pub_key\":\"" + validator +
                              "\",\"validator_power\":" + c.power + "1,\"seq\":" + c.seq + "}";
    // Appending a digit turns power 10 into 101. For the largest power the result no longer fits
    // 64 bits, which does not matter because only the bytes are verified.
    EXPECT_NE(crypto_sign_verify_detached(u(*sig), u(other), other.size(), u(*pub)), 0);
  }
}

TEST_F(AdminTest, BadCommandLinesAreRefusedWithoutOutput) {
  std::string key = makeKey();
  std::string validator = b64(std::string(32, 'v'));
  // Puts the command and a good key file in front, so that a case fails for its own options and
  // not for the key.
  auto sign = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"sign-validator", "--key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // err is a part of the expected message, not all of it. The range case uses 2^63, one more than
  // the largest accepted power.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no command", {}, "Usage: norvask-admin <command>"},
      {"unknown command", {"rotate"}, "unknown command \"rotate\""},
      {"unknown option", {"keygen", "--out", dir_ / "x", "--force"}, "unknown option --force"},
      {"missing option", sign({"--power", "1", "--seq", "1"}), "--validator-pub-key is required"},
      {"option without value", {"keygen", "--out"}, "--out needs a value"},
      {"positional argument", {"keygen", "--out", dir_ / "y", "extra"}, "unexpected argument"},
      {"option twice", sign({"--power", "1", "--power", "2", "--seq", "1", "--validator-pub-key",
                             validator}),
       "--power given more than once"},
      {"power not a number", sign({"--validator-pub-key", validator, "--power", "1e3", "--seq",
                                   "1"}),
       "--power \"1e3\" is not a 64-bit integer"},
      {"power out of range", sign({"--validator-pub-key", validator, "--power",
                                   "9223372036854775808", "--seq", "1"}),
       "is not a 64-bit integer"},
      {"negative power", sign({"--validator-pub-key", validator, "--power", "-1", "--seq", "1"}),
       "power -1 is negative"},
      {"sequence 0", sign({"--validator-pub-key", validator, "--power", "1", "--seq", "0"}),
       "sequence number 0 is not positive"},
      {"key not base64", sign({"--validator-pub-key", "not base64!", "--power", "1", "--seq",
                               "1"}),
       "not base64"},
      {"31-byte key", sign({"--validator-pub-key", b64(std::string(31, 'v')), "--power", "1",
                            "--seq", "1"}),
       "has 31 bytes, want 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, kExitUsage);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
}

TEST_F(AdminTest, KeyFilesThatDoNotHoldAKeyAreRefused) {
  std::string good = readFile(makeKey());
  // Calls keygen directly because makeKey would overwrite pub_, which the next lines need as the
  // first key's public half.
  std::string otherPub = field(run({"keygen", "--out", dir_ / "other.key"}).out, "pub_key");
  std::string swapped = good;
  // Both keys have the same length in base64, so the file stays well formed and only the match
  // between its halves is broken.
  swapped.replace(swapped.find(pub_), pub_.size(), otherPub);
  struct Case {
    std::string name, text, err;
  } cases[] = {
      {"halves of two keys", swapped, "pub_key does not belong to priv_key"},
      {"not JSON", "pub_key: x\n", "not a key file"},
      {"short secret", "{\"pub_key\":\"" + pub_ + "\",\"priv_key\":\"" + pub_ + "\"}",
       "priv_key has 32 bytes, want 64"},
  };
  std::string validator = b64(std::string(32, 'v'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / "bad.key";
    // The same path is reused, so the old text is truncated, and the unnamed stream is closed
    // before the command reads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    Outcome o = run({"sign-validator", "--key", path, "--validator-pub-key", validator, "--power",
                     "1", "--seq", "1"});
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
  Outcome missing = run({"show-key", "--key", dir_ / "absent.key"});
  EXPECT_EQ(missing.status, kExitFailure);
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;
}

TEST_F(AdminTest, HelpListsEveryCommandAndItsOptions) {
  Outcome tool = run({"--help"});
  EXPECT_EQ(tool.status, 0);
  EXPECT_EQ(tool.err, "");
  // Walks the command table itself, so a command added there is checked without a change here.
  for (const Command& cmd : Commands()) {
    SCOPED_TRACE(std::string(cmd.name));
    // The spaces on both sides make the whole name match, not just the start of a longer one.
    EXPECT_NE(tool.out.find("  " + std::string(cmd.name) + " "), std::string::npos) << tool.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{std::string(cmd.name), "--help"},
          std::vector<std::string>{"help", std::string(cmd.name)}}) {
      Outcome o = run(args);
      EXPECT_EQ(o.status, 0);
      EXPECT_TRUE(o.out.starts_with("Usage: norvask-admin " + std::string(cmd.name))) << o.out;
      for (const Option& opt : cmd.options) {
        EXPECT_NE(o.out.find("--" + std::string(opt.name) + " "), std::string::npos) << o.out;
      }
    }
  }
  // Asking for help runs nothing, whatever else the line holds.
  std::string path = dir_ / "never.key";
  EXPECT_EQ(run({"keygen", "--out", path, "--help"}).status, 0);
  // A nonzero result means the path does not exist, so keygen wrote no key although --out was
  // valid and came before --help.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace norvask::admin
