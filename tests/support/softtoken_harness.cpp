// Built only where the software token is (the test support library links it when it exists).
#if __has_include("soft_token.h")

#include "softtoken_harness.h"

namespace kavu::test {

Responder SoftTokenResponder(std::shared_ptr<softtoken::SoftToken> token) {
  return [token](const ScsiRequest& request) {
    softtoken::ScsiRequest scsi;
    scsi.cdb = request.cdb;
    scsi.direction = request.dataIn == platform::kDataIn ? softtoken::ScsiDirection::kDataIn
                                                         : softtoken::ScsiDirection::kDataOut;
    scsi.transferLength = request.transferLength;
    scsi.dataOut = request.dataOut;
    softtoken::ScsiResult result = token->execute(scsi);
    return ScsiReply{result.success, result.scsiStatus, std::move(result.dataIn)};
  };
}

softtoken::SoftToken& SoftTokenHarness::insert(char letter, softtoken::TokenOptions options) {
  if (!options.serial) options.serial = std::string("SOFT-") + letter;
  return insert(letter, std::make_shared<softtoken::SoftToken>(std::move(options)));
}

softtoken::SoftToken& SoftTokenHarness::insert(char letter,
                                               std::shared_ptr<softtoken::SoftToken> token) {
  token->powerCycle();
  FakeDrive drive;
  drive.type = platform::kDriveCdRom;
  drive.responder = SoftTokenResponder(token);
  fake_.drives[letter] = std::move(drive);
  tokens_[letter] = token;
  return *token;
}

std::shared_ptr<softtoken::SoftToken> SoftTokenHarness::remove(char letter) {
  auto it = tokens_.find(letter);
  if (it == tokens_.end()) return nullptr;
  std::shared_ptr<softtoken::SoftToken> token = it->second;
  tokens_.erase(it);
  // The letter stays in the table as an empty slot, so that handles still open to it fail
  // their pass-through instead of finding a default drive.
  FakeDrive gone;
  gone.type = platform::kDriveNoRootDir;
  gone.open = platform::DriveOpen::kFailed;
  fake_.drives[letter] = std::move(gone);
  token->powerCycle();
  return token;
}

}  // namespace kavu::test

#endif
