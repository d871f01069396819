// SPDX-License-Identifier: Apache-2.0
// Containers and certificates end to end: the exported calls against the software token, with
// the token's store looked at directly where the calls cannot show what it kept.
#include "app_e2e_fixture.h"
#include "container_store.h"
#include "skf/container_record.h"

#include <openssl/evp.h>

namespace kavu::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test starts with a fresh application on which the user PIN is already verified. Handles
// passed to Hold are closed after the test. Row and Count read the token's store directly, so a
// test can compare what the exported calls report with what was really kept.
class ContainerServicesTest : public TokenE2eTest {
protected:
  // The base constructor has already connected and authenticated the device, which Create depends
  // on. The PIN comes next because creating containers and importing certificates are refused
  // without it.
  ContainerServicesTest() {
    app = Create();
    EXPECT_EQ(Verify(app, USER_TYPE, kUserPin), SAR_OK);
  }
  // Runs before the base destructor, so containers are closed while their application handles and
  // the device connection are still open.
  ~ContainerServicesTest() override {
    for (HCONTAINER container : containers_)
      SKF_CloseContainer(container);
  }

  // A null `in` means the fixture's own application. If creation fails, the null handle is
  // returned but not held.
  HCONTAINER NewContainer(const char* name, HAPPLICATION in = nullptr) {
    HCONTAINER container = nullptr;
    EXPECT_EQ(SKF_CreateContainer(in ? in : app, const_cast<char*>(name), &container), SAR_OK);
    Hold(container);
    return container;
  }
  void Hold(HCONTAINER container) {
    if (container != nullptr) containers_.push_back(container);
  }

  // Asks for the size first, then for the list. The extra byte keeps data() non-null for a size of
  // 0, since a null buffer would only ask for the size again, and it leaves a NUL after the last
  // byte.
  std::vector<std::string> ContainerNames(HAPPLICATION in) {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumContainer(in, nullptr, &size), SAR_OK);
    std::vector<char> list(size + 1, '\0');
    EXPECT_EQ(SKF_EnumContainer(in, list.data(), &size), SAR_OK);
    return Names(list.data(), size);
  }

  // `result` receives the first failing status, or SAR_OK. The second call is made only if the
  // length query succeeded; a missing certificate reports length 0 and so gives empty bytes.
  Bytes Export(HCONTAINER container, BOOL sign, ULONG* result = nullptr) {
    ULONG length = 0;
    ULONG r = SKF_ExportCertificate(container, sign, nullptr, &length);
    Bytes out(length);
    if (r == SAR_OK) r = SKF_ExportCertificate(container, sign, out.data(), &length);
    if (result != nullptr) *result = r;
    out.resize(length);
    return out;
  }

  // Filler bytes, not a parsable certificate. Different seeds differ at every position: seed 1
  // starts 1, 14, 27 and seed 2 starts 2, 15, 28.
  static Bytes Certificate(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
      out[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return out;
  }

  // The token's view of a container the library holds a handle to.
  softtoken::ContainerRow Row(HCONTAINER container) {
    const auto& record = *static_cast<const skf::ContainerRecord*>(container);
    // Swaps the two bytes, as TokenId does: a recorded 0x0100 becomes 0x0001.
    auto id = [](std::uint16_t arrival) {
      return static_cast<std::uint16_t>((arrival >> 8) | (arrival << 8));
    };
    std::optional<softtoken::ContainerRow> row = softtoken::FindContainer(
        tokens.token('E').store(), {id(record.applicationId), id(record.containerId)});
    EXPECT_TRUE(row.has_value());
    // A missing row fails the expectation above but still returns a default row, so the empty
    // optional is never dereferenced.
    return row.value_or(softtoken::ContainerRow{});
  }

  // Counts rows over the whole token, not per application. The table name is pasted into the SQL,
  // so pass only literals. COUNT(*) yields one row even for an empty table, hence the single step.
  std::int64_t Count(const char* table) {
    softtoken::Statement q =
        tokens.token('E').store().prepare(std::string("SELECT COUNT(*) FROM ") + table);
    q.step();
    return q.integer(0);
  }

  HAPPLICATION app = nullptr;

private:
  std::vector<HCONTAINER> containers_;
};

TEST_F(ContainerServicesTest, CreateListOpenAndDelete) {
  HCONTAINER sign = NewContainer("sign");
  NewContainer("exchange");
  HCONTAINER again = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>("sign"), &again), SAR_FILE_ALREADY_EXIST);
  EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>(""), &again), SAR_NAMELENERR);
  EXPECT_EQ(again, nullptr);
  // The order is that of creation, not alphabetical, and the two refused creations added nothing.
  EXPECT_THAT(ContainerNames(app), ElementsAre("sign", "exchange"));

  HCONTAINER opened = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app, const_cast<char*>("sign"), &opened), SAR_OK);
  Hold(opened);
  EXPECT_EQ(static_cast<skf::ContainerRecord*>(opened)->containerId,
            static_cast<skf::ContainerRecord*>(sign)->containerId);
  // 99 shows that the call really writes its answer. Type 0 is a container without key pairs;
  // KeyPairsAreKeptWhole sees 1 for RSA and 2 for elliptic curves.
  ULONG type = 99;
  EXPECT_EQ(SKF_GetContainerType(opened, &type), SAR_OK);
  EXPECT_EQ(type, 0u);

  ASSERT_EQ(SKF_DeleteContainer(app, const_cast<char*>("sign")), SAR_OK);
  EXPECT_THAT(ContainerNames(app), ElementsAre("exchange"));
  EXPECT_EQ(SKF_OpenContainer(app, const_cast<char*>("sign"), &again), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_DeleteContainer(app, const_cast<char*>("sign")), SAR_FILE_NOT_EXIST);
  // Handles on the deleted container stay open and reach a token that no longer knows it.
  EXPECT_EQ(SKF_GetContainerType(sign, &type), SAR_INVALIDHANDLEERR);
}

TEST_F(ContainerServicesTest, CreatingAndDeletingNeedTheUserPin) {
  NewContainer("kept");
  // Ends the login made by the fixture's constructor, so "kept" has to be created before this.
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  HCONTAINER container = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>("new"), &container), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_DeleteContainer(app, const_cast<char*>("kept")), SAR_USER_NOT_LOGGED_IN);
  // Reading needs no PIN.
  EXPECT_THAT(ContainerNames(app), ElementsAre("kept"));
  ASSERT_EQ(SKF_OpenContainer(app, const_cast<char*>("kept"), &container), SAR_OK);
  Hold(container);
}

TEST_F(ContainerServicesTest, TheListStaysWithinWhatTheHostReads) {
  // 256-byte names: three fit in the 1024 bytes of the list, the fourth does not.
  for (char c : {'a', 'b', 'c'})
    NewContainer(std::string(256, c).c_str());
  // Each name takes 257 bytes with its NUL, and the list ends with one more: three names need 3 *
  // 257 + 1 = 772 bytes, four would need 1029.
  HCONTAINER container = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app, const_cast<char*>(std::string(256, 'd').c_str()), &container),
            SAR_NO_ROOM);
  EXPECT_EQ(ContainerNames(app).size(), 3u);
}

TEST_F(ContainerServicesTest, CertificatesRoundTripPerUsage) {
  HCONTAINER container = NewContainer("certs");
  ULONG result = 0;
  EXPECT_THAT(Export(container, TRUE, &result), IsEmpty());
  EXPECT_EQ(result, SAR_CERTNOTFOUNTERR);

  // Sizes around both chunk lengths, and the largest the 16-bit length can report.
  for (std::size_t size : {std::size_t{1}, std::size_t{1025}, std::size_t{1537}, std::size_t{3000},
                           std::size_t{65535}}) {
    SCOPED_TRACE(size);
    const Bytes signature = Certificate(size, 1);
    // Differs from the signature certificate in seed, and in length for every size but 1, so
    // mixed-up usages would show.
    const Bytes encryption = Certificate(size / 2 + 1, 2);
    ASSERT_EQ(SKF_ImportCertificate(container, TRUE, const_cast<BYTE*>(signature.data()),
                                    static_cast<ULONG>(signature.size())),
              SAR_OK);
    ASSERT_EQ(SKF_ImportCertificate(container, FALSE, const_cast<BYTE*>(encryption.data()),
                                    static_cast<ULONG>(encryption.size())),
              SAR_OK);
    // Both are read only after both imports, so an import that overwrote the other usage would be
    // caught.
    EXPECT_EQ(Export(container, TRUE), signature);
    EXPECT_EQ(Export(container, FALSE), encryption);
  }

  // An empty certificate removes the stored one of that usage, and only that one.
  BYTE none = 0;
  EXPECT_EQ(SKF_ImportCertificate(container, TRUE, &none, 0), SAR_OK);
  // Starts at 1 to show that the failing call sets the length to 0.
  ULONG length = 1;
  EXPECT_EQ(SKF_ExportCertificate(container, TRUE, nullptr, &length), SAR_CERTNOTFOUNTERR);
  EXPECT_EQ(length, 0u);
  // Left from the last pass of the loop: 65535 / 2 + 1 = 32768 bytes.
  EXPECT_EQ(Export(container, FALSE), Certificate(65535 / 2 + 1, 2));
  EXPECT_EQ(SKF_ImportCertificate(container, TRUE, &none, 0), SAR_CERTNOTFOUNTERR);
}

TEST_F(ContainerServicesTest, AnUnfinishedImportKeepsThePreviousCertificate) {
  HCONTAINER container = NewContainer("certs");
  const Bytes old = Certificate(1500, 3);
  ASSERT_EQ(SKF_ImportCertificate(container, TRUE, const_cast<BYTE*>(old.data()), 1500), SAR_OK);

  // The begin command and the first of two chunks, then nothing more.
  const auto& record = *static_cast<const skf::ContainerRecord*>(container);
  // High byte first undoes the order in the record, so the token gets its identifiers as it sent
  // them.
  Bytes address = {static_cast<std::uint8_t>(record.applicationId >> 8),
                   static_cast<std::uint8_t>(record.applicationId),
                   static_cast<std::uint8_t>(record.containerId >> 8),
                   static_cast<std::uint8_t>(record.containerId)};
  Bytes begin = address;
  // The length is least significant byte first: 00 08 00 00 is 0x0800.
  begin.insert(begin.end(), {1, 0x00, 0x08, 0, 0}); // 2048 bytes
  Bytes chunk = address;
  // Offset 0 and length 0x0400, both least significant byte first, followed by the 1024 bytes
  // themselves.
  chunk.insert(chunk.end(), {1, 0, 0, 0x00, 0x04});
  chunk.insert(chunk.end(), 1024, 0xAB);
  softtoken::SoftToken& token = tokens.token('E');
  // Sent straight to the token, because SKF_ImportCertificate takes the whole certificate and
  // offers no way to stop halfway.
  EXPECT_EQ(token.transmit(Apdu(0x80, 0x3C, 0, 0, begin)), (Bytes{0, 0}));
  EXPECT_EQ(token.transmit(Apdu(0x80, 0x4C, 0, 0, chunk)), (Bytes{0, 0}));
  EXPECT_EQ(Export(container, TRUE), old);

  // A chunk out of order is no part of the import.
  Bytes skipped = address;
  // Claims offset 0x0800 although only 1024 bytes have arrived, so the next chunk would start at
  // 0x0400. The refusal is status 0x0006, low byte first.
  skipped.insert(skipped.end(), {1, 0x00, 0x08, 0x00, 0x04});
  skipped.insert(skipped.end(), 1024, 0xCD);
  EXPECT_EQ(token.transmit(Apdu(0x80, 0x4C, 0, 0, skipped)), (Bytes{0x06, 0}));
  EXPECT_EQ(Export(container, TRUE), old);
}

TEST_F(ContainerServicesTest, ImportNeedsTheUserPinExportDoesNot) {
  HCONTAINER container = NewContainer("certs");
  const Bytes cert = Certificate(100, 4);
  ASSERT_EQ(SKF_ImportCertificate(container, FALSE, const_cast<BYTE*>(cert.data()), 100), SAR_OK);
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_EQ(SKF_ImportCertificate(container, FALSE, const_cast<BYTE*>(cert.data()), 100),
            SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Export(container, FALSE), cert);
}

TEST_F(ContainerServicesTest, KeyPairsAreKeptWhole) {
  HCONTAINER container = NewContainer("keys");
  // Looked up once for all cases: the loop changes only the container's keys, not its identity.
  softtoken::ContainerRow row = Row(container);
  softtoken::Store& store = tokens.token('E').store();
  struct Case {
    const char* name;
    EVP_PKEY* key;
    ULONG type;
    const char* kind;
  } cases[] = {
      {"SM2", EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), 2, "SM2"},
      {"RSA-1024", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}), 1, "RSA"},
      {"secp192r1", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime192v1"), 2, "EC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the key at the end of the pass. SetContainerKeyPair does not take it over, and c.key
    // is used again after each call.
    softtoken::PKey owned(c.key);
    ASSERT_NE(c.key, nullptr);
    for (auto usage : {softtoken::KeyUsage::kSignature, softtoken::KeyUsage::kEncryption}) {
      softtoken::SetContainerKeyPair(store, row, usage, c.key);
      softtoken::PKey back = softtoken::ContainerKeyPair(store, row, usage);
      ASSERT_NE(back, nullptr);
      // EVP_PKEY_eq compares only the public parts and parameters, so the private part needs its
      // own check below.
      EXPECT_EQ(EVP_PKEY_eq(back.get(), c.key), 1);
      EXPECT_TRUE(EVP_PKEY_is_a(back.get(), c.kind));
      // The private part came back too.
      BIGNUM* secret = nullptr;
      // OpenSSL names the private value "d" for RSA and "priv" for curve keys. Because `secret`
      // starts null, the call allocates the number and the test must free it.
      EXPECT_EQ(EVP_PKEY_get_bn_param(back.get(), c.type == 1 ? "d" : "priv", &secret), 1);
      BN_free(secret);
    }
    ULONG type = 0;
    EXPECT_EQ(SKF_GetContainerType(container, &type), SAR_OK);
    EXPECT_EQ(type, c.type);
  }
  // Three cases stored two pairs each, but every pair replaced the previous one of its usage,
  // leaving 2 rows rather than 6.
  EXPECT_EQ(Count("container_key"), 2);
  ASSERT_EQ(SKF_DeleteContainer(app, const_cast<char*>("keys")), SAR_OK);
  EXPECT_EQ(Count("container_key"), 0);
}

TEST_F(ContainerServicesTest, DeletingTheApplicationTakesItsContainersWithIt) {
  HAPPLICATION other = Create("OTHER");
  // Each application has its own login. "mine" is created after this one, so the test also relies
  // on APP's login outlasting it.
  ASSERT_EQ(Verify(other, USER_TYPE, kUserPin), SAR_OK);
  NewContainer("theirs", other);
  HCONTAINER mine = NewContainer("mine");
  const Bytes cert = Certificate(200, 5);
  ASSERT_EQ(SKF_ImportCertificate(mine, TRUE, const_cast<BYTE*>(cert.data()), 200), SAR_OK);
  softtoken::SetContainerKeyPair(tokens.token('E').store(), Row(mine),
                                 softtoken::KeyUsage::kSignature,
                                 softtoken::PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")).get());

  // Deletes by name while the handles `app` and `mine` are still open; the fixture closes them
  // afterwards.
  ASSERT_EQ(SKF_DeleteApplication(device, const_cast<char*>("APP")), SAR_OK);
  // The remaining row is "theirs". The certificate and the key pair both belonged to "mine", so
  // those tables end up empty.
  EXPECT_EQ(Count("container"), 1);
  EXPECT_EQ(Count("certificate"), 0);
  EXPECT_EQ(Count("container_key"), 0);

  // Reusing the name must not bring back the old containers. Listing needs no PIN, so none is
  // verified here.
  HAPPLICATION recreated = Create("APP");
  EXPECT_THAT(ContainerNames(recreated), IsEmpty());
  EXPECT_THAT(ContainerNames(other), ElementsAre("theirs"));
}

} // namespace
} // namespace kavu::test
