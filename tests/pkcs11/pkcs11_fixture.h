// SPDX-License-Identifier: Apache-2.0
// The PKCS #11 module under test as an application meets it: loaded with dlopen, over a
// kavu-softtoken daemon reached through the library's real POSIX backend, with a configuration
// file of the test's own. Tokens are prepared and inspected through the SKF library itself
// (the same library the module loads), not through the module.
#pragma once

#include "kavu_pkcs11.h"
#include "posix_test_support.h"
#include "skf_binding.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

#ifndef KAVU_PKCS11_MODULE_PATH
#define KAVU_PKCS11_MODULE_PATH ""
#define KAVU_SKF_LIBRARY_PATH ""
#define KAVU_SOFTTOKEN_PATH ""
#endif

namespace kavu::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kModulePath = KAVU_PKCS11_MODULE_PATH;
inline constexpr const char* kSkfLibraryPath = KAVU_SKF_LIBRARY_PATH;
inline constexpr const char* kSoftTokenPath = KAVU_SOFTTOKEN_PATH;

// PINs of the applications the tests prepare.
inline constexpr const char* kSoPin = "12345678";
inline constexpr const char* kUserPin = "1234";

// What a command run through the shell left: its exit code and its output (standard error
// joined to standard output).
struct CommandRun {
  int exitCode = -1;
  std::string output;
};
CommandRun RunCommand(const std::string& command);

// A kavu-softtoken daemon serving one token on a Unix socket until stopped.
class TokenDaemon {
public:
  TokenDaemon() = default;
  TokenDaemon(const TokenDaemon&) = delete;
  TokenDaemon& operator=(const TokenDaemon&) = delete;
  ~TokenDaemon() { stop(); }
  // `serve --socket SOCKET` with `more` arguments; true once it listens.
  bool start(const std::string& socket, const std::vector<std::string>& more);
  // Stops it with `signal` and waits for it.
  void stop(int signal = SIGTERM);

private:
  pid_t pid_ = -1;
};

// The module as applications load it.
class LoadedModule {
public:
  LoadedModule() = default;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule();
  bool load(const char* path);
  CK_FUNCTION_LIST* operator->() const { return functions_; }
  CK_FUNCTION_LIST* functions() const { return functions_; }
  void* symbol(const char* name) const;

private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
};

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A template attribute over a value the caller keeps.
template <class T>
requires std::is_trivially_copyable_v<T> CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, T& value) {
  return {type, &value, sizeof value};
}
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const std::string& value) {
  return {type, const_cast<char*>(value.data()), value.size()};
}
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  return {type, const_cast<std::uint8_t*>(value.data()), value.size()};
}

// OpenSSL's RSA PKCS #1 v1.5 encryption of `plain` under `key`; empty when OpenSSL refuses.
Bytes OpenSslRsaEncrypt(EVP_PKEY* key, const Bytes& plain);

// One token on drive E, served by a daemon; the module loaded and configured, not initialised.
class Pkcs11Test : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  std::string socketPath(char drive) const { return dir / (std::string(1, drive) + ".sock"); }
  // Starts the daemon of `drive` (serial P11-TEST-<drive>).
  bool startToken(char drive, const std::vector<std::string>& more = {});
  // The drive table the library reads: E and `more`.
  void useDrives(const std::string& drives);
  // Replaces the module's configuration: the SKF library line and `lines`.
  void writeConfig(const std::string& lines = "");

  CK_RV initialize();
  void finalize();

  // An application made through SKF (device authentication with OpenSSL's SM4).
  void createApplication(const std::string& name, ULONG userRetries = 10, char drive = 'E');

  // The one slot with a token.
  CK_SLOT_ID tokenSlot();
  CK_SESSION_HANDLE openSession(CK_SLOT_ID slot, bool readWrite = true);
  // A session on the token's one application, the user logged in.
  CK_SESSION_HANDLE userSession();
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> t);
  CK_OBJECT_HANDLE findOne(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                           const std::string& label);
  Bytes attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
  // A key pair made by the token; the handles of its private and public key.
  void generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                       const std::string& label, CK_OBJECT_HANDLE* priv, CK_OBJECT_HANDLE* pub,
                       CK_ULONG bits = 1024);
  // OpenSSL's key from the public key object's SubjectPublicKeyInfo.
  PKey openSslKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey);
  Bytes sign(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key,
             const Bytes& data);

  // Containers and files of an application, as SKF lists them.
  std::vector<std::string> containers(const std::string& app, char drive = 'E');

  TempDir dir;
  std::string configPath = dir / "pkcs11.conf";
  std::unique_ptr<TokenDaemon> daemons[4];
  std::unique_ptr<ScopedEnv> drivesEnv, configEnv;
  LoadedModule module;
  p11::SkfLibrary skf;
  bool initialized = false;
};

} // namespace kavu::test
