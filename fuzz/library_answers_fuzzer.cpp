// Hostile token answers for the library: a fake drive answers INQUIRY as a token and every
// command with bytes from the input, while a sequence of exports chosen by the input runs
// against it. Output buffers are sized as the interface says callers size them; the library
// must never write past them, whatever the token sends.
#include "fake_platform.h"

#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <skf.h>
#include <vector>

namespace {

using kavu::test::FakePlatform;
using kavu::test::ScsiReply;
using kavu::test::ScsiRequest;

// An answer for an EF 02: mostly a success status with hostile data, sometimes a refusal or
// a failed pass-through, sometimes nothing useful at all.
ScsiReply HostileAnswer(FuzzedDataProvider& in, const ScsiRequest& request) {
  std::vector<std::uint8_t> data;
  // Cases 0 and 1 put a two-byte status in front, zero or hostile; case 2 fails the pass-through
  // itself; case 3 adds no status, so the first hostile bytes land where the status belongs.
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
  case 0:
    data = {0, 0};
    break;
  case 1:
    data = in.ConsumeBytes<std::uint8_t>(2);
    break;
  case 2:
    return ScsiReply{false, 0, {}};
  default:
    break;
  }
  // The answer may run up to 8 bytes past the requested length, plus the status: a request for 16
  // can get 26 bytes back. Short answers, down to none, come from the same range.
  std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, request.transferLength + 8);
  std::vector<std::uint8_t> rest = in.ConsumeBytes<std::uint8_t>(n);
  data.insert(data.end(), rest.begin(), rest.end());
  return ScsiReply{true, 0, data};
}

// Up to 40 characters, so a name can exceed the 32 bytes of MAX_FILE_NAME_SIZE. The terminator is
// copied too, and a zero inside the input simply ends the C string early. The result is a mutable
// buffer because LPSTR isn't const.
std::vector<char> Name(FuzzedDataProvider& in) {
  std::string s = in.ConsumeRandomLengthString(40);
  return std::vector<char>(s.c_str(), s.c_str() + s.size() + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  kavu::test::FakePlatformScope fake;
  kavu::test::FakeDrive drive;
  // The responder draws from the same input as the step loop, so the two interleave. `in` is
  // captured by reference and must be declared before the platform that holds the responder.
  drive.responder = [&in](const ScsiRequest& r) {
    // 0x12 is the SCSI INQUIRY, whose vendor field starts at byte 8; the drive has to look like a
    // token there or the open below finds nothing to test.
    if (!r.cdb.empty() && r.cdb[0] == 0x12) {
      std::vector<std::uint8_t> inquiry(64, 0);
      std::memcpy(inquiry.data() + 8, "Kavu", 4);
      return ScsiReply{true, 0, inquiry};
    }
    // EF 02 collects an answer and gets hostile data. Other commands, the EF 01 sends among them,
    // succeed with no data, so the library goes on to ask for the answer.
    if (r.cdb.size() >= 2 && r.cdb[0] == 0xEF && r.cdb[1] == 0x02) return HostileAnswer(in, r);
    return ScsiReply{true, 0, {}};
  };
  fake->drives['E'] = drive;

  DEVHANDLE dev = nullptr;
  if (SKF_OpenUKey('E', &dev) != SAR_OK) return 0;
  HAPPLICATION app = nullptr;
  // Room for the list exports, which are handed this full size as their limit.
  std::vector<char> big(65536);
  // The step limit bounds the run, and an exhausted input ends it early, since from then on every
  // choice would be the same.
  for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
    ULONG len = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 13)) {
    case 0: {
      DEVINFO info;
      SKF_GetDevInfo(dev, &info);
      break;
    }
    case 1: {
      std::vector<std::uint8_t> command =
          in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(8, 64));
      // ConsumeBytes returns fewer bytes than asked when the input runs out, so the minimum of 8
      // has to be checked again.
      if (command.size() < 8) break;
      // The last two bytes give the answer size, low byte first: 10 01 makes 0x0110, or 272 bytes.
      // The buffer gets exactly that, so a write one byte too far is visible to a memory checker.
      std::size_t answerSize = command[command.size() - 2] | command.back() << 8;
      std::vector<std::uint8_t> answer(answerSize);
      SKF_Transmit(dev, command.data(), static_cast<ULONG>(command.size()),
                   answer.empty() ? nullptr : answer.data(), &len);
      break;
    }
    case 2: {
      std::vector<std::uint8_t> out(in.ConsumeIntegralInRange<std::size_t>(1, 600));
      SKF_GenRandom(dev, out.data(), static_cast<ULONG>(out.size()));
      break;
    }
    case 3:
      ExterAuth(dev, nullptr);
      break;
    case 4: {
      BYTE key[16] = {};
      SKF_ChangeDevAuthKey(dev, key, 16);
      BYTE record[228] = {};
      DevInit(dev, record);
      break;
    }
    case 5:
      len = 0;
      SKF_EnumDev(TRUE, big.data(), &len);
      break;
    case 6:
      len = static_cast<ULONG>(big.size());
      SKF_EnumApplication(dev, big.data(), &len);
      break;
    case 7: {
      // The previous application is closed first, so at most one is open and no handle is lost.
      if (app != nullptr) SKF_CloseApplication(app);
      app = nullptr;
      std::vector<char> name = Name(in);
      // Clearing the handle on failure keeps cases 8 to 10 and the final close away from whatever
      // the failed call left in it.
      if (SKF_OpenApplication(dev, name.data(), &app) != SAR_OK) app = nullptr;
      break;
    }
    case 8: {
      if (app == nullptr) break;
      ULONG max = 0, remain = 0;
      BOOL isDefault = 0;
      // The range 0 to 1 covers ADMIN_TYPE and USER_TYPE.
      SKF_GetPINInfo(app, in.ConsumeIntegralInRange<ULONG>(0, 1), &max, &remain, &isDefault);
      std::vector<char> pin = Name(in);
      SKF_VerifyPIN(app, in.ConsumeIntegralInRange<ULONG>(0, 1), pin.data(), &len);
      break;
    }
    case 9:
      if (app == nullptr) break;
      len = static_cast<ULONG>(big.size());
      SKF_EnumFiles(app, big.data(), &len);
      break;
    case 10: {
      if (app == nullptr) break;
      std::vector<char> name = Name(in);
      FILEATTRIBUTE attribute;
      SKF_GetFileInfo(app, name.data(), &attribute);
      std::vector<std::uint8_t> out(in.ConsumeIntegralInRange<std::size_t>(1, 3000));
      len = static_cast<ULONG>(out.size());
      // The offset can be anything up to 65535, but the size matches the buffer, so only the
      // token's answer can push a write beyond it.
      SKF_ReadFile(app, name.data(), in.ConsumeIntegral<std::uint16_t>(),
                   static_cast<ULONG>(out.size()), out.data(), &len);
      break;
    }
    case 11: {
      // Exactly the 32 bytes the interface promises are enough.
      BYTE serial[32];
      KV_ReadChipSN(dev, serial);
      break;
    }
    case 12: {
      std::vector<std::uint8_t> prime(in.ConsumeIntegralInRange<std::size_t>(1, 300));
      KAVU_GenPrime(dev, prime.data(), static_cast<ULONG>(prime.size()));
      break;
    }
    default: {
      std::vector<char> name = Name(in);
      DEVHANDLE other = nullptr;
      if (SKF_ConnectDev(name.data(), &other) == SAR_OK) SKF_DisConnectDev(other);
      break;
    }
    }
  }
  // The application is closed while its device is still connected, then the device goes, so no
  // state carries over from here to the next input.
  if (app != nullptr) SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return 0;
}
