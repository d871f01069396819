// SPDX-License-Identifier: Apache-2.0
// Objects that families make: session SM4 keys and private keys imported into containers.
#pragma once

#include "module.h"

namespace kavu::p11 {

// A session SM4 key from a template: its value is the template's CKA_VALUE, or `generated`.
CK_RV NewSecretKey(Module& m, Slot& slot, Session& session, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                   const Secret* generated, CK_OBJECT_HANDLE* out);

// A private key (RSA, or SM2 as a container's encryption pair) imported into the container
// named by CKA_LABEL.
CK_RV ImportPrivateKey(Module& m, Slot& slot, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                       CK_OBJECT_HANDLE* out);

} // namespace kavu::p11

namespace kavu::p11 {

// The container of a new key pair: the template's CKA_LABEL (the private template's first),
// or a new name when neither has one. CKR_ATTRIBUTE_VALUE_INVALID for a name SKF cannot take.
CK_RV KeyContainerName(Module& m, Slot& slot, CK_ATTRIBUTE_PTR privateTemplate,
                       CK_ULONG privateCount, CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                       std::string* name);

// Makes the container `name` for new keys, or takes an existing one that holds none; `made`
// says which, for UndoContainer.
CK_RV OpenKeyContainer(Module& m, Slot& slot, const std::string& name, bool* made, HCONTAINER* out);
// Removes a container this call made, after a failure.
void UndoContainer(Module& m, Slot& slot, const std::string& name, bool made);

} // namespace kavu::p11
