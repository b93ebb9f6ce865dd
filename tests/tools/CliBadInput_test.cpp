// The tqcloudauth command fed bad input: missing, empty, huge and binary
// arguments and standard input; a home that is missing, not a folder or not
// writable; a secret.key of the wrong size; a credential store that is
// corrupt or locked; certificate files that cannot serve. Each must end in
// exit status 2 (the command line) or 1 (the operation) with a message, and
// leave what is stored as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/CliRunner.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestPki.h"
#include "tools/idp/IdpServer.h"

namespace {

using tqtest::RandomBytes;

using tqtest::RunCli;
using Result = tqtest::CliResult;

using tqtest::SnapshotTree;

const char kSecret[] = "SECRET-SENTINEL-7f3a";
const char kCertPassword[] = "CERT-SENTINEL-9c1e";
const char kScope[] = "https://vault.azure.net/.default";

std::string Describe(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    line += (a.size() > 40 ? a.substr(0, 40) + "...(" +
                                 std::to_string(a.size()) + " bytes)"
                           : a) +
            " ";
  }
  return line;
}

// The application's certificate, made once: key generation is the slow part.
struct ClientFiles : tqtest::ClientCertificate {
  tqtest::TempDir dir;
  std::string file = dir.path() + "/app.pem";  // certificate + key

  ClientFiles()
      : ClientCertificate(tqtest::MakeClientCertificate("bad input application",
                                                        kCertPassword)) {
    tqtest::WriteFile(file, certificatePem + keyPem);
  }
};

const ClientFiles& Files() {
  static const ClientFiles files;
  return files;
}

class CliBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.WriteConfig("[Http]\nCAFile=" + pki->caFile() +
                     "\n[CredentialStore]\nBusyTimeoutMs=200\n");
    idp = tqtest::StartTestEndpoint(kSecret, files->certificatePem);
    ASSERT_TRUE(idp);
  }

  std::vector<std::string> AddSecretArgs(int assocId) const {
    return {"credential",        "add",
            "--assoc-id",        std::to_string(assocId),
            "--tenant",          "tenant-1",
            "--client-id",       "client-1",
            "--secret-stdin",    "--login-endpoint",
            idp->LoginEndpoint()};
  }

  std::vector<std::string> AddCertificateArgs(int assocId,
                                              const std::string& file) const {
    return {"credential",
            "add",
            "--assoc-id",
            std::to_string(assocId),
            "--tenant",
            "tenant-1",
            "--client-id",
            "client-2",
            "--certificate",
            file,
            "--certificate-name",
            "app" + std::to_string(assocId),
            "--certificate-password-stdin",
            "--login-endpoint",
            idp->LoginEndpoint()};
  }

  static std::vector<std::string> TokenArgs(int assocId) {
    return {"token", "--assoc-id", std::to_string(assocId), "--scope", kScope};
  }

  // Two credentials, a secret (7) and a certificate (8), with a token each
  // so the certificate is staged.
  void StoreTwo() {
    ASSERT_EQ(RunCli(AddSecretArgs(7), kSecret).status, 0);
    ASSERT_EQ(RunCli(AddCertificateArgs(8, files->file), kCertPassword).status,
              0);
    ASSERT_EQ(RunCli(TokenArgs(7)).status, 0);
    ASSERT_EQ(RunCli(TokenArgs(8)).status, 0);
  }

  struct Command {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string reason;  // part of the message
  };

  // Runs each command; each must fail as stated, print nothing on standard
  // output, and leave the home as it was.
  void ExpectRefused(const std::string& what,
                     const std::vector<Command>& commands) {
    const auto before = SnapshotTree(home.path());
    for (const Command& c : commands) {
      const Result r = RunCli(c.args, c.input);
      const std::string line = what + ": " + Describe(c.args);
      EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
      EXPECT_EQ(r.out, "") << line;
      EXPECT_EQ(r.err.rfind("tqcloudauth: ", 0), 0u) << line << "\n" << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos)
          << line << "\n"
          << r.err.substr(0, 500);
      EXPECT_EQ(r.err.find("SENTINEL"), std::string::npos) << line;
    }
    EXPECT_TRUE(SnapshotTree(home.path()) == before) << what;
  }

  tqtest::TestPki* const pki = &tqtest::SharedPki();
  const ClientFiles* const files = &Files();
  tqtest::ScopedTqHome home;
  std::unique_ptr<tqidp::IdpServer> idp;
};

TEST_F(CliBadInputTest, ArgumentsAndInputAreRefusedAsUsage) {
  StoreTwo();
  const std::string mib(1024 * 1024, 'a');
  const std::string binaryMib = RandomBytes(1024 * 1024, 7);
  auto addWith = [this](const std::string& option, const std::string& value) {
    std::vector<std::string> args = AddSecretArgs(9);
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == option) {
        args[i + 1] = value;
        return args;
      }
    }
    args.push_back(option);
    args.push_back(value);
    return args;
  };
  auto tokenWith = [](const std::string& scope) {
    return std::vector<std::string>{"token", "--assoc-id", "7", "--scope",
                                    scope};
  };
  std::vector<std::string> hugeName = AddCertificateArgs(9, files->file);
  hugeName[11] = mib;            // --certificate-name
  const std::string usage = "";  // any message will do; status 2 is the point
  ExpectRefused(
      "usage",
      {
          // missing
          {{"token", "--assoc-id"}, "", 2, usage},
          {{"token", "--assoc-id", "7"}, "", 2, "--scope"},
          {{"credential", "add"}, kSecret, 2, usage},
          {{"credential", "remove"}, "", 2, "--assoc-id"},
          {{"secret"}, "", 2, usage},
          // empty
          {addWith("--tenant", ""), kSecret, 2, "--tenant"},
          {addWith("--client-id", ""), kSecret, 2, "--client-id"},
          {addWith("--assoc-id", ""), kSecret, 2, "not a number"},
          {addWith("--entity", ""), kSecret, 2, "not a number"},
          {tokenWith(""), "", 2, "--scope"},
          {AddSecretArgs(9), "", 2, "empty"},
          {AddSecretArgs(9), "\r\n", 2, "empty"},
          {{"secret", "encrypt"}, "", 2, "empty"},
          // huge
          {addWith("--tenant", mib), kSecret, 2, "8192"},
          {addWith("--client-id", mib), kSecret, 2, "8192"},
          {addWith("--login-endpoint", "https://" + mib), kSecret, 2, "8192"},
          {addWith("--assoc-id", std::string(1024 * 1024, '9')), kSecret, 2,
           usage},
          {tokenWith(mib), "", 2, "8192"},
          {hugeName, kCertPassword, 2, "--certificate-name"},
          {AddSecretArgs(9), std::string(1024 * 1024, 's'), 2, "larger"},
          {AddSecretArgs(9), binaryMib, 2, "standard input"},
          {{"secret", "encrypt"}, binaryMib, 2, "standard input"},
          // binary
          {addWith("--tenant", "\xff\xfe"), kSecret, 2, "UTF-8"},
          {addWith("--client-id", "client-\xc3"), kSecret, 2, "UTF-8"},
          {addWith("--login-endpoint", "https://\xed\xa0\x80/"), kSecret, 2,
           "UTF-8"},
          {addWith("--tenant", "\xc0\xaf"), kSecret, 2, "UTF-8"},  // overlong
          {addWith("--tenant", "tenant\x1b[2J"), kSecret, 2, "--tenant"},
          {addWith("--assoc-id", "7\x01"), kSecret, 2, usage},
          {tokenWith("\xff"), "", 2, "--scope"},
          {tokenWith("scope\x7f"), "", 2, "--scope"},
          {AddSecretArgs(9), std::string("a\0b", 3), 2, "NUL"},
          {{"secret", "encrypt"}, std::string("\0", 1), 2, "NUL"},
      });
  // Printable UTF-8 beyond ASCII is text like any other.
  const Result accented =
      RunCli(addWith("--login-endpoint", "https://l\xc3\xa9gin.example/"), "s");
  EXPECT_EQ(accented.status, 0) << accented.err;
}

TEST_F(CliBadInputTest, SecretKeyOfTheWrongSize) {
  StoreTwo();
  const std::string keyPath = home.path() + "/secret.key";
  const std::string key = tqtest::ReadFile(keyPath);
  ASSERT_EQ(key.size(), 32u);
  const std::vector<Command> commands = {
      {AddSecretArgs(9), kSecret, 1,
       "secret.key is not a key: it must hold exactly 32 bytes"},
      {AddCertificateArgs(9, files->file), kCertPassword, 1,
       "secret.key is not a key: it must hold exactly 32 bytes"},
      {{"secret", "encrypt"},
       "x",
       1,
       "secret.key is not a key: it must hold exactly 32 bytes"},
      {TokenArgs(7), "", 1, "Failed to decrypt password"},
      {TokenArgs(8), "", 1, "Failed to decrypt password"},
  };
  for (const std::string& bad :
       {std::string(), key.substr(0, 31), key + "x", key + key}) {
    tqtest::WriteFile(keyPath, bad);
    // The token cache lives in the provider: each command asks afresh.
    ExpectRefused(std::to_string(bad.size()) + "-byte key", commands);
  }
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  ASSERT_EQ(::mkdir(keyPath.c_str(), 0700), 0);
  std::vector<Command> folder = commands;
  for (Command& c : folder) {
    c.reason = "secret.key: a folder, not a regular file";
  }
  ExpectRefused("key is a folder", folder);
}

TEST_F(CliBadInputTest, CorruptOrForeignStore) {
  StoreTwo();
  const std::string db = home.path() + "/credentials.db";
  const std::string good = tqtest::ReadFile(db);
  ASSERT_GT(good.size(), 1024u);
  const std::vector<Command> commands = {
      {AddSecretArgs(9), kSecret, 1, "credential store"},
      {{"credential", "list"}, "", 1, "credential store"},
      {{"credential", "remove", "--assoc-id", "7"}, "", 1, "credential store"},
      {TokenArgs(7), "", 1, "Failed to get credential info from Hubmaster"},
  };
  tqtest::WriteFile(db, RandomBytes(4096, 3));
  ExpectRefused("random bytes", commands);
  std::string damaged = good;
  for (size_t i = 100; i < damaged.size(); i += 7) {
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);  // header kept
  }
  tqtest::WriteFile(db, damaged);
  ExpectRefused("damaged pages", commands);

  ASSERT_EQ(::unlink(db.c_str()), 0);
  sqlite3* foreign = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &foreign), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(foreign, "CREATE TABLE credentials (x TEXT)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(foreign);
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  ExpectRefused("foreign schema", commands);

  ASSERT_EQ(::unlink(db.c_str()), 0);
  ASSERT_EQ(::mkdir(db.c_str(), 0700), 0);
  const std::string folder = "credentials.db: a folder, not a regular file";
  ExpectRefused("store is a folder",
                {{AddSecretArgs(9), kSecret, 1, folder},
                 {{"credential", "remove", "--assoc-id", "7"}, "", 1, folder},
                 {TokenArgs(7), "", 1, folder}});
}

TEST_F(CliBadInputTest, LockedStore) {
  StoreTwo();
  const std::string db = home.path() + "/credentials.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ExpectRefused(
      "locked",
      {{AddSecretArgs(9), kSecret, 1, "locked"},
       {{"credential", "list"}, "", 1, "locked"},
       {{"credential", "remove", "--assoc-id", "7"}, "", 1, "locked"},
       {TokenArgs(7), "", 1, "Failed to get credential info from Hubmaster"}});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(RunCli(TokenArgs(7)).status, 0) << "the data survived";
}

TEST_F(CliBadInputTest, HomeThatIsAFile) {
  ::setenv("TQ_HOME", (home.path() + "/file-home").c_str(), 1);
  tqtest::WriteFile(home.path() + "/file-home", "not a folder");
  const std::string notAFolder = "file-home: a regular file, not a folder";
  ExpectRefused(
      "home is a file",
      {{AddSecretArgs(9), kSecret, 1, notAFolder},
       {{"secret", "encrypt"}, "x", 1, notAFolder},
       {TokenArgs(7), "", 1, notAFolder},
       {{"credential", "remove", "--assoc-id", "7"}, "", 1, notAFolder}});
  EXPECT_EQ(tqtest::ReadFile(home.path() + "/file-home"), "not a folder");
}

// Every command refuses a home that others may write, naming the fix, and
// touches nothing in it.
TEST_F(CliBadInputTest, HomeOthersMayWrite) {
  StoreTwo();
  ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
  const std::string fix =
      "group or others may write to it (mode 0777); run "
      "chmod 700 " +
      home.path();
  ExpectRefused("home others may write",
                {{AddSecretArgs(9), kSecret, 1, fix},
                 {{"credential", "list"}, "", 1, fix},
                 {{"credential", "remove", "--assoc-id", "7"}, "", 1, fix},
                 {TokenArgs(8), "", 1, fix},
                 {{"secret", "encrypt"}, "x", 1, fix}});
  ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
}

TEST_F(CliBadInputTest, HomeThatIsNotWritable) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root: permission bits do not stop root (the "
                    "unusable home is covered by HomeThatIsAFile)";
  }
  StoreTwo();
  ASSERT_EQ(::chmod((home.path() + "/credentials.db").c_str(), 0400), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0500), 0);
  ExpectRefused("read-only home",
                {{AddSecretArgs(9), kSecret, 1, "Permission denied"},
                 {{"credential", "remove", "--assoc-id", "7"},
                  "",
                  1,
                  "Permission denied"}});
  const Result token = RunCli(TokenArgs(7));
  EXPECT_EQ(token.status, 0) << "reading still works: " << token.err;
  ::chmod(home.path().c_str(), 0700);
}

TEST_F(CliBadInputTest, MissingHomeIsCreatedOnlyByWrites) {
  const std::string fresh = home.path() + "/a/b/home";
  ::setenv("TQ_HOME", fresh.c_str(), 1);
  ExpectRefused("missing home",
                {{TokenArgs(7), "", 1, "Failed to get credential info"},
                 {{"credential", "remove", "--assoc-id", "7"},
                  "",
                  1,
                  "no credential for association id 7"}});
  EXPECT_EQ(RunCli({"credential", "list"}).status, 0);
  struct stat st {};
  EXPECT_NE(::stat(fresh.c_str(), &st), 0) << "reading created the home";

  // The first write makes it private: home 0700, key and store 0600.
  ASSERT_EQ(RunCli(AddSecretArgs(9), kSecret).status, 0);
  for (const auto& [path, mode] : std::vector<std::pair<std::string, unsigned>>{
           {fresh, 0700},
           {fresh + "/secret.key", 0600},
           {fresh + "/credentials.db", 0600},
           {fresh + "/certificates", 0700}}) {
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

TEST_F(CliBadInputTest, CertificateFilesThatCannotServe) {
  StoreTwo();
  const std::string pem = files->certificatePem + files->keyPem;
  const size_t keyAt = pem.find("-----BEGIN ENCRYPTED PRIVATE KEY");
  ASSERT_NE(keyAt, std::string::npos);
  const struct {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
      {"empty", "", "no certificate found"},
      {"cut in the certificate", pem.substr(0, keyAt / 2),
       "no certificate found"},
      {"cut in the key", pem.substr(0, keyAt + (pem.size() - keyAt) / 2),
       "no private key"},
      {"certificate only", files->certificatePem, "no private key"},
      {"key only", files->keyPem, "no certificate found"},
      {"EC key", files->ecPem, "not an RSA key"},
      {"text", "hello, I am not a certificate\n", "no certificate found"},
      {"binary", RandomBytes(3000, 11), "no certificate found"},
      {"PKCS#12 cut short", files->pkcs12.substr(0, files->pkcs12.size() / 2),
       "no certificate found"},
      {"PEM markers around garbage",
       "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       "no certificate found"},
  };
  const std::string file = files->dir.path() + "/bad.pem";
  for (const auto& c : cases) {
    tqtest::WriteFile(file, c.content);
    ExpectRefused(c.name,
                  {{AddCertificateArgs(9, file), kCertPassword, 1, c.reason}});
  }
  // Never waited on: a FIFO no one writes to is refused at once.
  const std::string fifo = files->dir.path() + "/fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ExpectRefused("not files",
                {{AddCertificateArgs(9, files->dir.path()), kCertPassword, 1,
                  "is a folder, not a regular file"},
                 {AddCertificateArgs(9, fifo), kCertPassword, 1,
                  "is a FIFO, not a regular file"},
                 {AddCertificateArgs(9, file + ".none"), kCertPassword, 1,
                  "cannot open"}});
}

TEST_F(CliBadInputTest, StagedCertificateDamagedAfterwardsIsStagedAgain) {
  StoreTwo();
  const std::string staged = home.path() + "/certificates/Azure_app8.crt";
  const std::string original = tqtest::ReadFile(staged);
  ASSERT_FALSE(original.empty());
  for (const std::string& bad :
       {original.substr(0, original.size() / 2), std::string("garbage")}) {
    tqtest::WriteFile(staged, bad, 0400);
    const Result r = RunCli(TokenArgs(8));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tqtest::ReadFile(staged), original);
  }
}

TEST_F(CliBadInputTest, ReplyTextCannotDriveTheTerminal) {
  StoreTwo();
  tqidp::IdpFault fault;
  fault.status = 400;
  fault.body =
      "{\"error\":\"x\x1b]0;owned\x07\",\"error_description\":"
      "\"\x1b[2J\rhidden\"}";
  fault.contentType = "application/json";
  idp->SetFault(fault);
  for (bool verbose : {false, true}) {
    std::vector<std::string> args = TokenArgs(7);
    if (verbose) {
      args.insert(args.begin(), "--verbose");
    }
    const Result r = RunCli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_NE(r.err.find("\\x1b[2J\\rhidden"), std::string::npos) << r.err;
  }
}

// The program itself, for the inputs that once ended it with a signal.
TEST_F(CliBadInputTest, TheProgramExitsWithAStatus) {
  const std::string program = TQ_CLI_PROGRAM;
  const std::string input = files->dir.path() + "/input.bin";
  tqtest::WriteFile(input, RandomBytes(1024 * 1024, 5));
  const struct {
    std::string command;
    int status;
  } cases[] = {
      {"echo s | " + program +
           " credential add --assoc-id 1 --tenant $(printf '\\377') "
           "--client-id c --secret-stdin",
       2},
      {program + " secret encrypt < " + input, 2},
      {program + " token --assoc-id 1 --scope $(printf 'a%.0s' $(seq 1 "
                 "9000))",
       2},
      // The home is checked before standard input is read.
      {"TQ_HOME=" + input + " " + program + " secret encrypt < /dev/null", 1},
      {"echo s | TQ_HOME=" + input + " " + program + " secret encrypt", 1},
  };
  for (const auto& c : cases) {
    const int raw = std::system((c.command + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << c.command;
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << c.command;
  }
}

}  // namespace
