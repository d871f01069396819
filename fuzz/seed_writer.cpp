// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of the fuzz targets into <folder>/<target>/ (default fuzz/corpus):
// for the software token's targets, sessions of the library against a software token, recorded
// command by command and written in each target's input format (sealed commands are opened
// again and written as "seal this" operations, so that they carry a valid MAC when replayed);
// for the answer targets, each action alone with the token answering for itself; for the relay
// handler, an open, the recorded commands and a close. Run by scripts/fuzz-seeds.sh.
#include "frame/bytes.h"
#include "fuzz_support.h"
#include "socket_protocol.h"
#include "softtoken_harness.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <kavu_settings.h>

namespace {

using kavu::fuzz::Bytes;
using kavu::fuzz::KeyOf;
using kavu::fuzz::PinKey;
namespace fs = std::filesystem;
using kavu::test::ScsiReply;
using kavu::test::ScsiRequest;

fs::path root = "fuzz/corpus";

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// An answer target's input: the script only, the token answering for itself.
Bytes Scripted(const Bytes& script) {
  Bytes out = {static_cast<std::uint8_t>(script.size()),
               static_cast<std::uint8_t>(script.size() >> 8)};
  out.insert(out.end(), script.begin(), script.end());
  return out;
}

// One SCSI command of a recorded session, with the answer it got.
struct Record {
  Bytes cdb;
  bool dataIn = false;
  std::uint32_t transfer = 0;
  Bytes dataOut;
  Bytes answer;
};

// A session of library calls against a fresh software token, every SCSI command recorded.
std::vector<Record> RecordSession(const std::function<void(DEVHANDLE)>& calls) {
  std::vector<Record> records;
  kavu::fuzz::ResetLibraryState();
  {
    kavu::test::FakePlatformScope fake;
    auto token = std::make_shared<kavu::softtoken::SoftToken>(
        kavu::softtoken::TokenOptions{.serial = "FUZZ"});
    kavu::test::Responder real = kavu::test::SoftTokenResponder(token);
    kavu::test::FakeDrive drive;
    drive.type = kavu::platform::kDriveCdRom;
    drive.responder = [&records, real](const ScsiRequest& request) {
      ScsiReply reply = real(request);
      records.push_back(Record{request.cdb, request.dataIn == kavu::platform::kDataIn,
                               request.transferLength, request.dataOut, reply.dataIn});
      return reply;
    };
    fake->drives['E'] = drive;
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(const_cast<char*>("FUZZ"), &dev) == SAR_OK) {
      calls(dev);
      SKF_DisConnectDev(dev);
    }
  }
  kavu::fuzz::ResetLibraryState();
  return records;
}

// The plain command behind a sealed one, with the key choice and seal form of the families
// target's operation 3; false when no known key seals it to the bytes recorded.
bool OpenSealed(const Bytes& sealed, const Bytes& challenge, Bytes* plain, int* keyChoice,
                bool* secretBlock) {
  const kavu::softtoken::Key keys[4] = {
      KeyOf(kavu::settings::kInitialTransportKey), KeyOf(kavu::settings::kDefaultDevAuthKey),
      PinKey(kavu::fuzz::kAdminPin), PinKey(kavu::fuzz::kUserPin)};
  if (sealed.size() < 12) return false;
  Bytes data(sealed.begin() + 8, sealed.end() - 4);
  for (int k = 0; k < 4; ++k) {
    for (bool secret : {true, false}) {
      Bytes open = data;
      if (secret && open.size() >= 18) {
        Bytes block = kavu::softtoken::Sm4EcbDecrypt(keys[k], std::span(open).subspan(2, 16));
        std::copy(block.begin(), block.end(), open.begin() + 2);
      } else if (!secret && open.size() % 16 == 0 && !open.empty()) {
        open = kavu::softtoken::Sm4EcbDecrypt(keys[k], open);
      }
      Bytes apdu = kavu::test::Apdu(sealed[0], sealed[1], sealed[2], sealed[3], open,
                                    static_cast<std::uint16_t>(sealed[6] | sealed[7] << 8));
      if (kavu::test::SealApdu(apdu, keys[k], challenge, secret) == sealed) {
        apdu[0] = 0x80;
        *plain = apdu;
        *keyChoice = k;
        *secretBlock = secret;
        return true;
      }
    }
  }
  return false;
}

// The ids the token handed out, as the families target keeps them: the last eight.
class IdPool {
public:
  // The selector of `id` in the pool (1 + its place), or 0 when it is not there.
  std::uint8_t selector(const std::uint8_t* id) const {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i][0] == id[0] && ids_[i][1] == id[1]) return static_cast<std::uint8_t>(i + 1);
    }
    return 0;
  }
  void saw(std::uint8_t ins, const Bytes& answer) {
    auto id = kavu::fuzz::IdHandedOut(ins, answer);
    if (!id) return;
    if (ids_.size() == 8) ids_.erase(ids_.begin());
    ids_.push_back(*id);
  }

private:
  std::vector<std::array<std::uint8_t, 2>> ids_;
};

// An id in the families target's form: its selector, or 0 and the two bytes.
void PutId(kavu::ByteWriter& out, const IdPool& pool, const std::uint8_t* id) {
  std::uint8_t selector = pool.selector(id);
  out.u8(selector);
  if (selector == 0) out.u8(id[0]).u8(id[1]);
}

// A command in the families target's form: INS index, P1 and P2 (or an id when they are one the
// token handed out, either way round), Le, the flags, the first three two-byte slots of the data
// when any of them is an id, then the rest of the data.
void PutCommand(kavu::ByteWriter& out, const Bytes& apdu, const IdPool& pool) {
  std::uint8_t flags = 0;
  unsigned slots = 0;
  for (unsigned slot = 0; slot < 3 && 8 + 2 * slot + 2 <= apdu.size(); ++slot) {
    if (pool.selector(&apdu[8 + 2 * slot]) == 0) continue;
    flags |= static_cast<std::uint8_t>(1u << slot);
    slots = slot + 1;
  }
  flags |= static_cast<std::uint8_t>(slots << kavu::fuzz::kSlotCountShift);
  const std::uint8_t swapped[2] = {apdu[3], apdu[2]};
  if (pool.selector(&apdu[2]) != 0) {
    flags |= kavu::fuzz::kIdInParameters;
  } else if (pool.selector(swapped) != 0) {
    flags |= kavu::fuzz::kSwappedIdInParameters;
  }
  const std::uint8_t* at = std::find(std::begin(kavu::fuzz::kTokenInstructions),
                                     std::end(kavu::fuzz::kTokenInstructions), apdu[1]);
  out.u8(static_cast<std::uint8_t>(at - std::begin(kavu::fuzz::kTokenInstructions)))
      .u8(apdu[2])
      .u8(apdu[3])
      .u8(apdu[6])
      .u8(apdu[7])
      .u8(flags);
  if ((flags & kavu::fuzz::kIdInParameters) != 0) PutId(out, pool, &apdu[2]);
  if ((flags & kavu::fuzz::kSwappedIdInParameters) != 0) PutId(out, pool, swapped);
  for (unsigned slot = 0; slot < slots; ++slot) {
    const std::uint8_t* two = &apdu[8 + 2 * slot];
    if ((flags >> slot & 1) != 0) {
      PutId(out, pool, two);
    } else {
      out.u8(two[0]).u8(two[1]);
    }
  }
  const std::size_t from = 8 + 2 * slots;
  out.u16(static_cast<std::uint16_t>(apdu.size() - from))
      .raw(apdu.data() + from, apdu.size() - from);
}

// The commands (header and data) of a recorded session, in order, with the challenge the token
// gave out last before each.
struct Command {
  Bytes apdu;
  Bytes challenge;
  Bytes answer; // status first
};
std::vector<Command> Commands(const std::vector<Record>& records) {
  std::vector<Command> out;
  Bytes challenge;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.cdb.size() < 10 || r.cdb[0] != 0xEF || r.cdb[1] != 0x01) continue;
    Bytes apdu(r.cdb.begin() + 2, r.cdb.begin() + 10);
    apdu.insert(apdu.end(), r.dataOut.begin(), r.dataOut.end());
    Bytes answer = i + 1 < records.size() ? records[i + 1].answer : Bytes{};
    out.push_back(Command{apdu, challenge, answer});
    if (apdu[1] == 0x50 && answer.size() >= 10)
      challenge.assign(answer.begin() + 2, answer.begin() + 10);
  }
  return out;
}

Bytes FamiliesInput(const std::vector<Record>& records) {
  Bytes input = {0x3F}; // pieces of 1009 bytes
  kavu::ByteWriter out(&input);
  IdPool pool;
  for (const Command& c : Commands(records)) {
    const Bytes& apdu = c.apdu;
    if (apdu[1] == 0x50) continue; // each operation that needs a challenge asks for its own
    if (apdu[1] == 0x10) {
      out.u8(1).u8(0);
    } else if (apdu[1] == 0x18 && apdu.size() >= 10) {
      out.u8(2);
      PutId(out, pool, &apdu[8]);
      out.u8(apdu[3]).u8(0);
    } else if ((apdu[0] & 0x04) != 0) {
      Bytes plain;
      int key = 0;
      bool secret = false;
      if (!OpenSealed(apdu, c.challenge, &plain, &key, &secret)) continue;
      out.u8(3).u8(static_cast<std::uint8_t>(key)).u8(secret ? 1 : 0);
      PutCommand(out, plain, pool);
    } else {
      out.u8(0);
      PutCommand(out, apdu, pool);
    }
    pool.saw(apdu[1], c.answer);
  }
  return input;
}

// Every recorded SCSI command as a socket request frame.
Bytes SocketInput(const std::vector<Record>& records) {
  Bytes input = {0x3F}; // pieces of 64 bytes
  for (const Record& r : records) {
    kavu::softtoken::SocketRequest request{r.cdb,
                                           r.dataIn ? kavu::softtoken::ScsiDirection::kDataIn
                                                    : kavu::softtoken::ScsiDirection::kDataOut,
                                           r.transfer, r.dataIn ? Bytes{} : r.dataOut};
    Bytes frame = kavu::softtoken::EncodeRequest(request);
    input.insert(input.end(), frame.begin(), frame.end());
  }
  return input;
}

// The SCSI target's "send command, then receive" operation for every recorded command.
Bytes ScsiInput(const std::vector<Record>& records) {
  Bytes input;
  kavu::ByteWriter out(&input);
  for (const Command& c : Commands(records)) {
    std::uint16_t le = static_cast<std::uint16_t>(c.apdu[6] | c.apdu[7] << 8);
    out.u8(1).raw(c.apdu.data(), 8).u16(static_cast<std::uint16_t>(c.apdu.size() - 8));
    out.raw(c.apdu.data() + 8, c.apdu.size() - 8).u16(static_cast<std::uint16_t>(le + 290));
  }
  return input;
}

// kavu-relay's handler: an open, every recorded command, a close.
Bytes RelayRequestInput(const std::vector<Record>& records) {
  Bytes script;
  kavu::ByteWriter out(&script);
  out.u32(0).u8(0).u8(0).u8(1); // open token 0, not spoilt
  for (const Command& c : Commands(records)) {
    if (c.apdu.size() - 8 > 3000) continue;
    out.u8(1).u8(0).u8(1).raw(c.apdu.data(), 8);
    out.u16(static_cast<std::uint16_t>(c.apdu.size() - 8))
        .raw(c.apdu.data() + 8, c.apdu.size() - 8);
    out.u8(1);
  }
  out.u8(1).u8(0).u8(2).u8(1); // close it
  return Scripted(script);
}

// Sessions of library calls, one per family, small enough for the fuzzers' input limit.
struct Session {
  const char* name;
  std::function<void(DEVHANDLE)> calls;
};

HAPPLICATION CreateApp(DEVHANDLE dev) {
  ExterAuth(dev, nullptr);
  HAPPLICATION app = nullptr;
  SKF_CreateApplication(dev, const_cast<char*>("APP"), const_cast<char*>(kavu::fuzz::kAdminPin), 5,
                        const_cast<char*>(kavu::fuzz::kUserPin), 5, SECURE_ANYONE_ACCOUNT, &app);
  return app;
}

HCONTAINER CreateContainer(HAPPLICATION app) {
  ULONG retries = 0;
  SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kavu::fuzz::kUserPin), &retries);
  HCONTAINER container = nullptr;
  SKF_CreateContainer(app, const_cast<char*>("CON"), &container);
  return container;
}

void Close(HAPPLICATION app, HCONTAINER container) {
  if (container != nullptr) SKF_CloseContainer(container);
  if (app != nullptr) SKF_CloseApplication(app);
}

const Session kSessions[] = {
    {"device",
     [](DEVHANDLE dev) {
       DEVINFO info;
       SKF_GetDevInfo(dev, &info);
       SKF_SetLabel(dev, const_cast<char*>("seed label"));
       BYTE random[32];
       SKF_GenRandom(dev, random, sizeof random);
       ExterAuth(dev, nullptr);
       BYTE key[16];
       std::memcpy(key, kavu::settings::kDefaultDevAuthKey, 16);
       SKF_ChangeDevAuthKey(dev, key, 16);
       BYTE serial[32];
       KV_ReadChipSN(dev, serial);
       BYTE prime[16];
       KAVU_GenPrime(dev, prime, sizeof prime);
       KV_TestAlg(dev);
     }},
    {"application_pin",
     [](DEVHANDLE dev) {
       HAPPLICATION app = CreateApp(dev);
       ULONG max = 0, remain = 0, retries = 0;
       BOOL isDefault = 0;
       SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &isDefault);
       SKF_VerifyPIN(app, ADMIN_TYPE, const_cast<char*>(kavu::fuzz::kAdminPin), &retries);
       SKF_ChangePIN(app, ADMIN_TYPE, const_cast<char*>(kavu::fuzz::kAdminPin),
                     const_cast<char*>(kavu::fuzz::kAdminPin), &retries);
       SKF_UnblockPIN(app, const_cast<char*>(kavu::fuzz::kAdminPin),
                      const_cast<char*>(kavu::fuzz::kUserPin), &retries);
       SKF_ClearSecureState(app);
       char names[256];
       ULONG len = sizeof names;
       SKF_EnumApplication(dev, names, &len);
       Close(app, nullptr);
     }},
    {"file",
     [](DEVHANDLE dev) {
       HAPPLICATION app = CreateApp(dev);
       SKF_CreateFile(app, const_cast<char*>("F"), 64, SECURE_ANYONE_ACCOUNT,
                      SECURE_ANYONE_ACCOUNT);
       BYTE data[40] = {1, 2, 3, 4};
       SKF_WriteFile(app, const_cast<char*>("F"), 0, data, sizeof data);
       FILEATTRIBUTE attribute;
       SKF_GetFileInfo(app, const_cast<char*>("F"), &attribute);
       BYTE out[64];
       ULONG len = sizeof out;
       SKF_ReadFile(app, const_cast<char*>("F"), 0, sizeof out, out, &len);
       char names[256];
       len = sizeof names;
       SKF_EnumFiles(app, names, &len);
       SKF_DeleteFile(app, const_cast<char*>("F"));
       Close(app, nullptr);
     }},
    {"container_certificate",
     [](DEVHANDLE dev) {
       HAPPLICATION app = CreateApp(dev);
       HCONTAINER container = CreateContainer(app);
       BYTE cert[300];
       std::fill(std::begin(cert), std::end(cert), 0x30);
       SKF_ImportCertificate(container, TRUE, cert, sizeof cert);
       ULONG len = sizeof cert;
       SKF_ExportCertificate(container, TRUE, cert, &len);
       ULONG type = 0;
       SKF_GetContainerType(container, &type);
       char names[256];
       len = sizeof names;
       SKF_EnumContainer(app, names, &len);
       Close(app, container);
     }},
    {"ecc",
     [](DEVHANDLE dev) {
       HAPPLICATION app = CreateApp(dev);
       HCONTAINER container = CreateContainer(app);
       ECCPUBLICKEYBLOB pub{};
       SKF_GenECCKeyPair(container, SGD_SM2_1, &pub);
       BYTE digest[32] = {7};
       ECCSIGNATUREBLOB signature{};
       SKF_ECCSignData(container, digest, sizeof digest, &signature);
       SKF_ECCVerify(dev, &pub, digest, sizeof digest, &signature);
       std::vector<std::uint8_t> blob(sizeof(ECCCIPHERBLOB) + 32);
       auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
       SKF_ExtECCEncrypt(dev, &pub, digest, 16, cipher);
       std::vector<std::uint8_t> session(sizeof(ECCCIPHERBLOB) + 32);
       HANDLE key = nullptr;
       SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &pub,
                               reinterpret_cast<ECCCIPHERBLOB*>(session.data()), &key);
       if (key != nullptr) SKF_CloseHandle(key);
       ECCPUBLICKEYBLOB temp{};
       HANDLE agreement = nullptr;
       BYTE id[16] = {'1'};
       SKF_GenerateAgreementDataWithECC(container, SGD_SM2_3, &temp, id, sizeof id, &agreement);
       if (agreement != nullptr) SKF_CloseHandle(agreement);
       BYTE blobOut[sizeof(RSAPUBLICKEYBLOB)];
       ULONG len = sizeof blobOut;
       SKF_ExportPublicKey(container, TRUE, blobOut, &len);
       Close(app, container);
     }},
    {"rsa",
     [](DEVHANDLE dev) {
       HAPPLICATION app = CreateApp(dev);
       HCONTAINER container = CreateContainer(app);
       RSAPUBLICKEYBLOB pub{};
       SKF_GenRSAKeyPair(container, 1024, &pub);
       BYTE data[20] = {9};
       BYTE signature[256];
       ULONG len = sizeof signature;
       SKF_RSASignData(container, data, sizeof data, signature, &len);
       SKF_RSAVerify(dev, &pub, data, sizeof data, signature, len);
       BYTE wrapped[256];
       len = sizeof wrapped;
       HANDLE key = nullptr;
       SKF_RSAExportSessionKey(container, SGD_SM4_ECB, &pub, wrapped, &len, &key);
       if (key != nullptr) SKF_CloseHandle(key);
       Close(app, container);
     }},
    {"symmetric",
     [](DEVHANDLE dev) {
       BYTE value[16] = {1, 2, 3};
       HANDLE key = nullptr;
       SKF_SetSymmKey(dev, value, SGD_SM4_CBC, &key);
       BLOCKCIPHERPARAM param{};
       param.IVLen = 16;
       param.PaddingType = PKCS5_PADDING;
       BYTE plain[40] = {5}, cipher[64], back[64];
       ULONG len = sizeof cipher;
       SKF_EncryptInit(key, param);
       SKF_Encrypt(key, plain, sizeof plain, cipher, &len);
       ULONG backLen = sizeof back;
       SKF_DecryptInit(key, param);
       SKF_Decrypt(key, cipher, len, back, &backLen);
       HANDLE mac = nullptr;
       SKF_MacInit(key, &param, &mac);
       BYTE out[16];
       len = sizeof out;
       if (mac != nullptr) {
         SKF_Mac(mac, plain, 32, out, &len);
         SKF_CloseHandle(mac);
       }
       SKF_CloseHandle(key);
       HANDLE hash = nullptr;
       SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash);
       BYTE digest[32];
       len = sizeof digest;
       SKF_Digest(hash, plain, sizeof plain, digest, &len);
       SKF_CloseHandle(hash);
     }},
};

// Seeds of the targets whose input is a script of actions: each action alone, and a run of
// all of them.
void WriteScripts(const std::string& target, int actions) {
  for (int i = 0; i < actions; ++i) {
    Write(target, "action" + std::to_string(i), Scripted({static_cast<std::uint8_t>(i)}));
  }
  Bytes all;
  for (int i = 0; i < actions; ++i)
    all.push_back(static_cast<std::uint8_t>(i));
  Write(target, "all", Scripted(all));
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1) root = argv[1];
  for (const Session& s : kSessions) {
    std::vector<Record> records = RecordSession(s.calls);
    Write("softtoken_families_fuzzer", s.name, FamiliesInput(records));
    Write("softtoken_socket_fuzzer", s.name, SocketInput(records));
    Write("softtoken_scsi_fuzzer", s.name, ScsiInput(records));
    Write("relay_request_fuzzer", s.name, RelayRequestInput(records));
  }
  // The action counts of the answer targets (more actions than a target has wrap around).
  WriteScripts("library_answers_fuzzer", 16);
  WriteScripts("container_answers_fuzzer", 8);
  WriteScripts("rsa_answers_fuzzer", 12);
  WriteScripts("ecc_answers_fuzzer", 13);
  WriteScripts("symmetric_answers_fuzzer", 9);
  WriteScripts("relay_reply_fuzzer", 8);
  // A data-in exchange with a well-made reply, and a data-out one.
  Write("socket_drive_reply_fuzzer", "data_in", {0, 1, 1, 0x20, 0, 1, 0x10, 0, 1, 1, 1, 0});
  Write("socket_drive_reply_fuzzer", "data_out", {0, 0, 1, 0x20, 0, 1, 0, 0, 1, 1, 1, 0});
  std::cout << "seeds written to " << root << "\n";
  return 0;
}
