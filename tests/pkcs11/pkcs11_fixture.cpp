// SPDX-License-Identifier: Apache-2.0
#include "pkcs11_fixture.h"

#include <dlfcn.h>
#include <fstream>
#include <kavu_settings.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs soft tokens as child processes, points the SKF library at them through a drive table in the
// environment, and wraps module calls for the tests. SetUp starts the daemon and sets the
// environment and config before it loads the two libraries. C_Initialize is left to the test,
// which can first prepare the token over SKF; TearDown finalizes what was initialized. Wrappers
// such as find and attribute report failures as expectations and still return, so the calling test
// goes on.
extern char** environ;

namespace kavu::test {

CommandRun RunCommand(const std::string& command) {
  CommandRun run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  // Output is drained before pclose, since a command blocked on a full pipe would not end.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool TokenDaemon::start(const std::string& socket, const std::vector<std::string>& more) {
  std::vector<std::string> words = {kSoftTokenPath, "serve", "--socket", socket};
  words.insert(words.end(), more.begin(), more.end());
  // argv points into the strings of words, so words must be complete before this and unchanged
  // until the spawn.
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int spawned = posix_spawn(&pid_, kSoftTokenPath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end; otherwise a daemon that dies early would not give
  // end-of-file and the loop would wait for the time limit.
  close(out[1]);
  std::string seen;
  if (spawned == 0) {
    // The first line says the socket is ready; the time limit only guards against a hang.
    pollfd p{out[0], POLLIN, 0};
    char buffer[256];
    // A read can end in the middle of the line, so the pieces collect in seen. The limit applies
    // to each wait, not to the whole start.
    while (seen.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  } else {
    pid_ = -1;
  }
  close(out[0]);
  return seen.find("listening on") != std::string::npos;
}

void TokenDaemon::stop(int signal) {
  // kill with 0 or -1 would signal the process group or nearly every process, so only a real child
  // passes. waitpid then blocks until the child ends, which the signal must bring about.
  if (pid_ <= 0) return;
  kill(pid_, signal);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool LoadedModule::load(const char* path) {
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
  handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) return false;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(symbol("C_GetFunctionList"));
  return get != nullptr && get(&functions_) == CKR_OK;
}

void* LoadedModule::symbol(const char* name) const {
  return dlsym(handle_, name);
}

void Pkcs11Test::SetUp() {
  if (std::string(kModulePath).empty() || access(kSoftTokenPath, X_OK) != 0)
    GTEST_SKIP() << "the module or kavu-softtoken is not built";
  ASSERT_TRUE(startToken('E'));
  useDrives("");
  writeConfig();
  configEnv = std::make_unique<ScopedEnv>("KAVU_PKCS11_CONF", configPath.c_str());
  ASSERT_TRUE(module.load(kModulePath)) << dlerror();
  ASSERT_TRUE(skf.load(kSkfLibraryPath));
}

void Pkcs11Test::TearDown() {
  finalize();
}

bool Pkcs11Test::startToken(char drive, const std::vector<std::string>& more) {
  std::vector<std::string> args = {"--serial", std::string("P11-TEST-") + drive};
  args.insert(args.end(), more.begin(), more.end());
  // The index counts from 'E', so drive 'F' is entry 1. A second start for a letter replaces its
  // old daemon object first.
  auto& daemon = daemons[drive - 'E'];
  daemon = std::make_unique<TokenDaemon>();
  return daemon->start(socketPath(drive), args);
}

void Pkcs11Test::useDrives(const std::string& drives) {
  std::string table = "E=unix:" + socketPath('E') + (drives.empty() ? "" : "," + drives);
  // Assigning directly would build the new ScopedEnv while the old one still exists and run the
  // old destructor last, after the variable was set.
  drivesEnv.reset();
  drivesEnv = std::make_unique<ScopedEnv>("KAVU_SKF_DRIVES", table.c_str());
}

void Pkcs11Test::writeConfig(const std::string& lines) {
  // Opening truncates, so each call replaces the whole file.
  std::ofstream out(configPath);
  out << "# written by the test\nlibrary = " << kSkfLibraryPath << "\n" << lines;
}

CK_RV Pkcs11Test::initialize() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = module->C_Initialize(&args);
  // A second C_Initialize returns an error while the module stays initialized, so a failure must
  // not clear the flag.
  initialized = initialized || rv == CKR_OK;
  return rv;
}

void Pkcs11Test::finalize() {
  if (initialized) module->C_Finalize(nullptr);
  initialized = false;
}

void Pkcs11Test::createApplication(const std::string& name, ULONG userRetries, char drive) {
  const p11::SkfApi& api = skf.api();
  std::string serial = std::string("P11-TEST-") + drive;
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(api.SKF_ConnectDev(serial.data(), &dev), SAR_OK);
  // Device authentication the way a client computes it: the challenge, padded, in SM4.
  BYTE challenge[16] = {};
  // The 8 random bytes fill the first half, and the zeros of the array pad them to one 16-byte SM4
  // block.
  ASSERT_EQ(api.SKF_GenRandom(dev, challenge, 8), SAR_OK);
  BYTE auth[16];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, settings::kDefaultDevAuthKey, nullptr);
  // One full block needs no cipher padding, so EncryptUpdate yields all 16 bytes and no final call
  // is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, auth, &n, challenge, sizeof challenge);
  EVP_CIPHER_CTX_free(ctx);
  ASSERT_EQ(api.SKF_DevAuth(dev, auth, sizeof auth), SAR_OK);
  std::string app = name, so = kSoPin, user = kUserPin;
  HAPPLICATION h = nullptr;
  ASSERT_EQ(api.SKF_CreateApplication(dev, app.data(), so.data(), 10, user.data(), userRetries,
                                      SECURE_ANYONE_ACCOUNT, &h),
            SAR_OK);
  api.SKF_CloseApplication(h);
  api.SKF_DisConnectDev(dev);
}

// A failure to connect, open or list also gives an empty vector.
std::vector<std::string> Pkcs11Test::containers(const std::string& app, char drive) {
  const p11::SkfApi& api = skf.api();
  std::string serial = std::string("P11-TEST-") + drive, name = app;
  DEVHANDLE dev = nullptr;
  HAPPLICATION h = nullptr;
  std::vector<std::string> names;
  if (api.SKF_ConnectDev(serial.data(), &dev) != SAR_OK) return names;
  if (api.SKF_OpenApplication(dev, name.data(), &h) == SAR_OK) {
    char list[1024] = {};
    ULONG size = sizeof list;
    if (api.SKF_EnumContainer(h, list, &size) == SAR_OK) {
      // The list is zero-terminated names closed by an empty one: after "signer" the step is 6 + 1
      // = 7 bytes, to the next name or the end.
      for (const char* p = list; *p != '\0' && p < list + sizeof list; p += std::strlen(p) + 1)
        names.emplace_back(p);
    }
    api.SKF_CloseApplication(h);
  }
  api.SKF_DisConnectDev(dev);
  return names;
}

CK_SLOT_ID Pkcs11Test::tokenSlot() {
  CK_SLOT_ID slots[8];
  // On input count is the room in slots, on output the number of slots with a token. Exactly one
  // is expected, so a test with more tokens has to pick its slot itself.
  CK_ULONG count = 8;
  EXPECT_EQ(module->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  return count > 0 ? slots[0] : CK_UNAVAILABLE_INFORMATION;
}

CK_SESSION_HANDLE Pkcs11Test::openSession(CK_SLOT_ID slot, bool readWrite) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
  EXPECT_EQ(module->C_OpenSession(slot, flags, nullptr, nullptr, &session), CKR_OK);
  return session;
}

// Login counts for all sessions with the token, so a second call without a logout in between would
// fail its CKR_OK expectation.
CK_SESSION_HANDLE Pkcs11Test::userSession() {
  CK_SESSION_HANDLE session = openSession(tokenSlot());
  std::string pin = kUserPin;
  EXPECT_EQ(
      module->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
      CKR_OK);
  return session;
}

std::vector<CK_OBJECT_HANDLE> Pkcs11Test::find(CK_SESSION_HANDLE session,
                                               std::vector<CK_ATTRIBUTE> t) {
  std::vector<CK_OBJECT_HANDLE> found;
  EXPECT_EQ(module->C_FindObjectsInit(session, t.data(), t.size()), CKR_OK);
  CK_OBJECT_HANDLE batch[4];
  CK_ULONG n = 0;
  // Five matches arrive as 4, 1 and then 0, which ends the loop. The Final call below frees the
  // session for the next search.
  while (module->C_FindObjects(session, batch, 4, &n) == CKR_OK && n > 0)
    found.insert(found.end(), batch, batch + n);
  EXPECT_EQ(module->C_FindObjectsFinal(session), CKR_OK);
  return found;
}

CK_OBJECT_HANDLE Pkcs11Test::findOne(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                                     const std::string& label) {
  std::vector<CK_OBJECT_HANDLE> found =
      find(session, {Attr(CKA_CLASS, cls), Attr(CKA_LABEL, label)});
  EXPECT_EQ(found.size(), 1u) << label;
  return found.empty() ? CK_INVALID_HANDLE : found[0];
}

Bytes Pkcs11Test::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  EXPECT_EQ(module->C_GetAttributeValue(session, object, &a, 1), CKR_OK) << std::hex << type;
  // The first call, with a null pointer, only asks for the length. The unavailable mark is the
  // largest CK_ULONG and must not reach the vector as a size.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
  Bytes value(a.ulValueLen);
  a.pValue = value.data();
  EXPECT_EQ(module->C_GetAttributeValue(session, object, &a, 1), CKR_OK);
  return value;
}

void Pkcs11Test::generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                                 const std::string& label, CK_OBJECT_HANDLE* priv,
                                 CK_OBJECT_HANDLE* pub, CK_ULONG bits) {
  static const Bytes kP192 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
  CK_BBOOL yes = CK_TRUE;
  CK_MECHANISM m{mechanism, nullptr, 0};
  std::vector<CK_ATTRIBUTE> publicTemplate = {Attr(CKA_TOKEN, yes), Attr(CKA_VERIFY, yes)};
  if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
    publicTemplate.push_back(Attr(CKA_MODULUS_BITS, bits));
  if (mechanism == CKM_EC_KEY_PAIR_GEN) publicTemplate.push_back(Attr(CKA_EC_PARAMS, kP192));
  std::vector<CK_ATTRIBUTE> privateTemplate = {Attr(CKA_TOKEN, yes), Attr(CKA_SIGN, yes),
                                               Attr(CKA_LABEL, label)};
  // PKCS #11 takes the public handle before the private one, the reverse of this helper's own
  // parameters.
  ASSERT_EQ(module->C_GenerateKeyPair(session, &m, publicTemplate.data(), publicTemplate.size(),
                                      privateTemplate.data(), privateTemplate.size(), pub, priv),
            CKR_OK);
}

PKey Pkcs11Test::openSslKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey) {
  // The encoding names its own algorithm, so RSA and EC keys take the same path.
  Bytes spki = attribute(session, publicKey, CKA_PUBLIC_KEY_INFO);
  const unsigned char* p = spki.data();
  return PKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

Bytes OpenSslRsaEncrypt(EVP_PKEY* key, const Bytes& plain) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // PKCS #1 v1.5 padding takes at least 11 bytes, so a 1024-bit key accepts at most 128 - 11 = 117
  // bytes; longer input gives the empty result.
  Bytes cipher(EVP_PKEY_get_size(key));
  std::size_t size = cipher.size();
  if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), cipher.data(), &size, plain.data(), plain.size()) != 1) {
    return {};
  }
  cipher.resize(size);
  return cipher;
}

Bytes Pkcs11Test::sign(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key,
                       const Bytes& data) {
  Bytes in = data;
  EXPECT_EQ(module->C_SignInit(session, &mechanism, key), CKR_OK);
  CK_ULONG size = 0;
  // With a null buffer C_Sign only reports the length and leaves the operation active, so the
  // second call needs no new C_SignInit. That length may be an upper bound, hence the final
  // resize.
  EXPECT_EQ(module->C_Sign(session, in.data(), in.size(), nullptr, &size), CKR_OK);
  Bytes signature(size);
  EXPECT_EQ(module->C_Sign(session, in.data(), in.size(), signature.data(), &size), CKR_OK);
  signature.resize(size);
  return signature;
}

} // namespace kavu::test
