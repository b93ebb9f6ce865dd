// The library fed bad stored data: a credential store that is corrupt,
// foreign or locked, a secret.key of the wrong size, a home that is missing
// or a file, and certificates that cannot sign. Each ends in a status with a
// message, sends nothing, and leaves the stored files as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/TQCloudAuthLib.h"
#include "auth/azure/TQCloudAuthAzureLib.h"
#include "auth/azure/internal/ProviderState.h"
#include "internal/cache/TokenCache.h"
#include "platform/AppMessages.h"
#include "platform/CredentialMgrHelper.h"
#include "platform/TQPassword.h"
#include "platform/internal/AzureCredentialRecord.h"
#include "tests/auth/azure/AzureTestCredentials.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestPki.h"
#include "tools/idp/IdpServer.h"
#include "util/Base64Codec.h"

namespace {

using tqtest::RandomBytes;

using tqtest::AzureCredential;
using tqtest::SnapshotTree;

const char kSecret[] = "SECRET-SENTINEL-7f3a";
const char kCertPassword[] = "CERT-SENTINEL-9c1e";
const char kScope[] = "https://vault.azure.net/.default";
TQCloudAuthLib* const kUntouched = reinterpret_cast<TQCloudAuthLib*>(0x1);

class OpenLib : public TQCloudAuthAzureLib {
 public:
  using TQCloudAuthAzureLib::azureParams;
};

// The application's certificate, made once: key generation is the slow part.
const tqtest::ClientCertificate& AppCertificate() {
  static const tqtest::ClientCertificate client =
      tqtest::MakeClientCertificate("bad input application", kCertPassword);
  return client;
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.WriteConfig("[Http]\nCAFile=" + tqtest::SharedPki().caFile() +
                     "\n[CredentialStore]\nBusyTimeoutMs=200\n");
    ASSERT_EQ(::mkdir((home.path() + "/certificates").c_str(), 0700), 0);
    idp = tqtest::StartTestEndpoint(kSecret, client->certificatePem);
    ASSERT_TRUE(idp);
  }

  AzureCredential SecretCredential() {
    AzureCredential c;
    c.authType = tqtest::AuthType::kClientSecret;
    c.clientId = "client-1";
    c.loginEndpoint = idp->LoginEndpoint();
    EXPECT_TRUE(TQPassword().encrypt(kSecret, c.storedPassword));
    return c;
  }

  AzureCredential CertificateCredential(const std::string& fileBytes,
                                        const std::string& name = "app") {
    AzureCredential c;
    c.authType = tqtest::AuthType::kCertificate;
    c.clientId = "client-2";
    c.loginEndpoint = idp->LoginEndpoint();
    c.certificateName = name;
    c.certificateBase64 = tqtest::Base64Of(fileBytes);
    c.thumbprintHex = client->thumbprintHex;
    EXPECT_TRUE(TQPassword().encrypt(kCertPassword, c.storedPassword));
    return c;
  }

  // One token request that must fail before anything is sent, with ret
  // and the cache as they were.
  void ExpectTokenRefused(OpenLib& lib, const std::string& message) {
    TQCloudAuth::GetAuthTokenArgs args;
    args.azureArgs = std::make_unique<TQCloudAuth::GetAzureAuthTokenArgs>();
    args.azureArgs->scope = kScope;
    TQCloudAuth::GetAuthTokenRet ret;
    ret.accessToken = "unchanged";
    const size_t before = idp->RequestCount();
    const CKoError st = lib.getAuthToken(&args, &ret);
    ASSERT_TRUE(st.IsError());
    EXPECT_EQ(st.GetWin32Code(), 774u);
    EXPECT_EQ(st.GetMessage(), message);
    EXPECT_EQ(ret.accessToken, "unchanged");
    EXPECT_EQ(AzureProviderAccess::Cache(lib).Size(), 0u);
    EXPECT_EQ(idp->RequestCount(), before) << "nothing may be sent";
    EXPECT_EQ(st.ToString().find("SENTINEL"), std::string::npos);
  }

  const tqtest::ClientCertificate* const client = &AppCertificate();
  tqtest::ScopedTqHome home;
  std::unique_ptr<tqidp::IdpServer> idp;
};

TEST_F(BadInputTest, FactoryOverAStoreThatCannotBeRead) {
  StoredCredential stored;
  stored.assocId = 7;
  stored.credentialType = AzureCredentialRecord::kCredentialType;
  stored.additionalInfo = "{}";
  const std::string db = home.path() + "/credentials.db";
  // A store made as the library makes it, then changed by hand.
  auto altered = [&](const char* sql) {
    ASSERT_TRUE(CredentialMgrHelper().addCredential(stored, false));
    sqlite3* other = nullptr;
    sqlite3_open(db.c_str(), &other);
    ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  };
  const struct {
    const char* name;
    std::function<void()> spoil;
    const char* problem;  // after "credential store <db>: "
  } cases[] = {
      {"random bytes", [&] { tqtest::WriteFile(db, RandomBytes(8192, 1)); },
       "file is not a database"},
      {"foreign schema",
       [&] {
         sqlite3* other = nullptr;
         sqlite3_open(db.c_str(), &other);
         sqlite3_exec(other, "CREATE TABLE credentials (x TEXT)", nullptr,
                      nullptr, nullptr);
         sqlite3_close(other);
         ::chmod(db.c_str(), 0600);
       },
       "no such column: credential_type"},
      {"no columns it needs",
       [&] {
         sqlite3* other = nullptr;
         sqlite3_open(db.c_str(), &other);
         sqlite3_exec(other,
                      "CREATE TABLE credentials (assoc_id, entity);"
                      "INSERT INTO credentials VALUES (7, 0)",
                      nullptr, nullptr, nullptr);
         sqlite3_close(other);
         ::chmod(db.c_str(), 0600);
       },
       "no such column: credential_type"},
      {"a column renamed",
       [&] {
         altered("ALTER TABLE credentials RENAME COLUMN password TO secret");
       },
       "no such column: password"},
      {"a newer schema", [&] { altered("PRAGMA user_version = 2"); },
       "schema version 2 is newer than version 1, the one this library "
       "reads; use the tqcloudauth that wrote it"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    std::filesystem::remove_all(db, ec);
    c.spoil();
    const auto before = SnapshotTree(home.path());
    TQCloudAuthLib* lib = kUntouched;
    const CKoError st =
        TQCloudAuthLib::getTQCloudAuthLibInstance(7, 0, false, lib);
    // Not "no credential": the store's own problem, and its reason.
    EXPECT_EQ(st.GetMessage(),
              "Failed to get credential info from Hubmaster: credential "
              "store " +
                  db + ": " + c.problem)
        << c.name;
    EXPECT_EQ(st.GetReason(), TqFailureReason::kStoreFailed) << c.name;
    EXPECT_EQ(lib, kUntouched) << c.name;
    EXPECT_TRUE(SnapshotTree(home.path()) == before) << c.name;
  }

  // Locked by another writer: the same, and the data is still there after.
  std::error_code ec;
  std::filesystem::remove_all(db, ec);
  ASSERT_TRUE(CredentialMgrHelper().addCredential(stored, false));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  TQCloudAuthLib* lib = kUntouched;
  const CKoError locked =
      TQCloudAuthLib::getTQCloudAuthLibInstance(7, 0, false, lib);
  EXPECT_EQ(locked.GetMessage(),
            "Failed to get credential info from Hubmaster: credential store " +
                db + ": database is locked");
  EXPECT_EQ(locked.GetReason(), TqFailureReason::kStoreFailed);
  EXPECT_EQ(lib, kUntouched);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  int type = 0;
  std::string user, password, info;
  int extra = 0;
  EXPECT_EQ(CredentialMgrHelper().getCredentialsFromAssocIdForEntity(
                7, 0, type, user, password, info, extra, nullptr),
            0);
  EXPECT_EQ(info, "{}");
}

TEST_F(BadInputTest, SecretKeyOfTheWrongSize) {
  const std::string keyPath = home.path() + "/secret.key";
  const AzureCredential secret = SecretCredential();
  const AzureCredential certificate =
      CertificateCredential(client->certificatePem + client->keyPem);
  const std::string key = tqtest::ReadFile(keyPath);
  ASSERT_EQ(key.size(), 32u);
  {
    OpenLib stage;  // the certificate is staged before the key is spoilt
    ASSERT_FALSE(stage.Init(tqtest::MakeAzureArgs(certificate)).IsError());
  }
  const std::string failed = "Failed to decrypt password";
  const std::vector<std::pair<std::function<void()>, std::string>> spoil = {
      {[&] { tqtest::WriteFile(keyPath, ""); }, failed},
      {[&] { tqtest::WriteFile(keyPath, key.substr(0, 31)); }, failed},
      {[&] { tqtest::WriteFile(keyPath, key + "x"); }, failed},
      {[&] {
         ::unlink(keyPath.c_str());
         ::mkdir(keyPath.c_str(), 0700);
       },
       "unsafe file " + keyPath + ": a folder, not a regular file"},
      {[&] { ::rmdir(keyPath.c_str()); }, failed},  // no key at all
  };
  for (const auto& [s, message] : spoil) {
    s();
    const auto before = SnapshotTree(home.path());
    for (const AzureCredential& c : {secret, certificate}) {
      OpenLib lib;
      ASSERT_FALSE(lib.Init(tqtest::MakeAzureArgs(c)).IsError());
      ExpectTokenRefused(lib, message);
    }
    EXPECT_TRUE(SnapshotTree(home.path()) == before);
  }
  struct stat st {};
  EXPECT_NE(::stat(keyPath.c_str(), &st), 0) << "no key was made up";
}

TEST_F(BadInputTest, CertificatesThatCannotSign) {
  const std::string pem = client->certificatePem + client->keyPem;
  const size_t keyAt = pem.find("-----BEGIN ENCRYPTED PRIVATE KEY");
  ASSERT_NE(keyAt, std::string::npos);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut in the certificate", pem.substr(0, keyAt / 2)},
      {"cut in the key", pem.substr(0, keyAt + (pem.size() - keyAt) / 2)},
      {"no private key", client->certificatePem},
      {"an EC key", client->ecPem},
      {"text", "not a certificate at all\n"},
      {"binary", RandomBytes(2000, 9)},
      {"PKCS#12 cut short",
       client->pkcs12.substr(0, client->pkcs12.size() / 2)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "bad" + std::to_string(n++);
    OpenLib lib;
    const CKoError init =
        lib.Init(tqtest::MakeAzureArgs(CertificateCredential(c.bytes, name)));
    ASSERT_FALSE(init.IsError()) << c.name << ": " << init.ToString();
    const std::string staged =
        home.path() + "/certificates/Azure_" + name + ".crt";
    const auto before = SnapshotTree(home.path());
    ExpectTokenRefused(lib, "Failed to sign jwt assertion");
    EXPECT_TRUE(SnapshotTree(home.path()) == before) << c.name;
    EXPECT_EQ(tqtest::ReadFile(staged), c.bytes) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u) << c.name;
  }

  // Nothing to decode: refused before any file is written.
  OpenLib empty;
  AzureCredential none = CertificateCredential("", "none");
  const CKoError st = empty.Init(tqtest::MakeAzureArgs(none));
  EXPECT_EQ(st.GetMessage(), "Failed to decode certificate");
  EXPECT_NE(
      ::access((home.path() + "/certificates/Azure_none.crt").c_str(), F_OK),
      0);
}

TEST_F(BadInputTest, HomeThatIsAFileOrMissing) {
  const AzureCredential secret = SecretCredential();
  const AzureCredential certificate =
      CertificateCredential(client->certificatePem + client->keyPem);
  for (bool asFile : {true, false}) {
    const std::string other = home.path() + (asFile ? "/file" : "/missing");
    if (asFile) {
      tqtest::WriteFile(other, "a file");
    }
    ::setenv("TQ_HOME", other.c_str(), 1);

    // Staging has nowhere to go: a status that says so.
    OpenLib staged;
    const CKoError st = staged.Init(tqtest::MakeAzureArgs(certificate));
    ASSERT_TRUE(st.IsError());
    EXPECT_NE(st.GetMessage().find(other), std::string::npos) << st.ToString();
    // A home that is a file holds no configuration to read: Init says so.
    // A missing one has none, and the stored secret's key is elsewhere: it
    // cannot be decrypted.
    OpenLib lib;
    const CKoError init = lib.Init(tqtest::MakeAzureArgs(secret));
    if (asFile) {
      EXPECT_EQ(init.GetMessage(),
                "unsafe folder " + other + ": a regular file, not a folder");
      ExpectTokenRefused(lib, "TQCloudAuthLib is not initialized");
    } else {
      ASSERT_FALSE(init.IsError()) << init.ToString();
      ExpectTokenRefused(lib, "Failed to decrypt password");
    }

    if (asFile) {
      EXPECT_EQ(tqtest::ReadFile(other), "a file");
    } else {
      EXPECT_NE(::access(other.c_str(), F_OK), 0) << "created by a read";
    }
  }
}

}  // namespace
