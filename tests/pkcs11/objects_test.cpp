// SPDX-License-Identifier: Apache-2.0
// Objects: certificates go into the container whose key they certify, data objects are the
// application's files, keys go with their container; what SKF then holds is read through SKF.
#include "pkcs11_fixture.h"

#include <openssl/x509.h>

namespace kavu::test {
namespace {

// Drives the module's C_ calls and compares the answers with what OpenSSL computes and what a
// separate SKF connection reads. The fixture class prepares a token application and a logged-in
// session, which its create helpers and the test bodies share. Statements inside a test depend on
// their order, because later counts and dead handles follow from objects made, hidden or destroyed
// earlier.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// With a null output pointer OpenSSL allocates the buffer itself, so it is copied into Bytes and
// freed here. The result is the whole encoded Name, the form in which CKA_SUBJECT and CKA_ISSUER
// are compared.
Bytes DerOf(X509_NAME* name) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// A certificate for `subjectKey`, issued by a key of the host.
Bytes Certificate(EVP_PKEY* subjectKey, const char* subject, long serial) {
  PKey issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // X.509 counts versions from zero, so 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("host CA"), -1, -1, 0);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  // Everything the signature covers, this key included, has to be set before X509_sign.
  X509_set_pubkey(cert.get(), subjectKey);
  X509_sign(cert.get(), issuer.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

class ObjectsTest : public Pkcs11Test {
protected:
  // A skip in the base SetUp returns from that function alone, hence the IsSkipped check. The
  // application is made over SKF before the module starts, so it is in place when the session
  // opens.
  void SetUp() override {
    Pkcs11Test::SetUp();
    if (IsSkipped()) return;
    createApplication("objects");
    ASSERT_EQ(initialize(), CKR_OK);
    session = userSession();
  }
  // Passes no label, ID or subject, so the module has to take those from the certificate or its
  // container. The values are named locals because CK_ATTRIBUTE holds pointers, which must stay
  // valid during the call.
  CK_RV createCertificate(const Bytes& der, CK_OBJECT_HANDLE* out) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, cls), Attr(CKA_CERTIFICATE_TYPE, type),
                                   Attr(CKA_TOKEN, yes), Attr(CKA_VALUE, der)};
    return module->C_CreateObject(session, t.data(), t.size(), out);
  }
  // The label serves as the file name, so skfFile(label) reads the same object from the other
  // side. The result code is returned unchecked because some callers expect a refusal.
  CK_RV createData(const std::string& label, const Bytes& value, bool isPrivate,
                   CK_OBJECT_HANDLE* out) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, cls), Attr(CKA_TOKEN, yes),
                                   Attr(CKA_PRIVATE, priv), Attr(CKA_LABEL, label),
                                   Attr(CKA_VALUE, value)};
    return module->C_CreateObject(session, t.data(), t.size(), out);
  }
  // The file's contents as SKF reads them.
  Bytes skfFile(const std::string& name) {
    const p11::SkfApi& api = skf.api();
    // SKF takes non-const char pointers, so the names are copied into local strings. The serial is
    // the one startToken('E') gives the daemon.
    std::string serial = "P11-TEST-E", app = "objects", file = name;
    DEVHANDLE dev = nullptr;
    HAPPLICATION h = nullptr;
    Bytes out(4096);
    ULONG size = 0;
    ULONG tries = 0;
    std::string pin = kUserPin;
    // The chain stops at the first failure and leaves later handles null, so the cleanup closes
    // just what was opened.
    bool ok = api.SKF_ConnectDev(serial.data(), &dev) == SAR_OK &&
              api.SKF_OpenApplication(dev, app.data(), &h) == SAR_OK &&
              api.SKF_VerifyPIN(h, USER_TYPE, pin.data(), &tries) == SAR_OK &&
              api.SKF_ReadFile(h, file.data(), 0, out.size(), out.data(), &size) == SAR_OK;
    if (h != nullptr) api.SKF_CloseApplication(h);
    if (dev != nullptr) api.SKF_DisConnectDev(dev);
    // A failed step gives an empty result, the same as an empty file.
    out.resize(ok ? size : 0);
    return out;
  }
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

// The certificate is built around the public key read from the token. That key is the one link to
// the container, since the template names none.
TEST_F(ObjectsTest, CertificatesGoIntoTheContainerOfTheirKey) {
  CK_OBJECT_HANDLE priv, pub;
  generateKeyPair(session, CKM_RSA_PKCS_KEY_PAIR_GEN, "signer", &priv, &pub);
  PKey key = openSslKey(session, pub);
  Bytes der = Certificate(key.get(), "token user", 4242);

  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(createCertificate(der, &cert), CKR_OK);
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_EQ(attribute(session, cert, CKA_VALUE), der);
  EXPECT_EQ(attribute(session, cert, CKA_SUBJECT), DerOf(X509_get_subject_name(parsed.get())));
  EXPECT_EQ(attribute(session, cert, CKA_ISSUER), DerOf(X509_get_issuer_name(parsed.get())));
  // 4242 is 0x1092, and the attribute holds the DER INTEGER: tag 02, length 02, bytes 10 92.
  EXPECT_EQ(attribute(session, cert, CKA_SERIAL_NUMBER), (Bytes{0x02, 0x02, 0x10, 0x92}));
  // ID and label flow from the key to the certificate, while the subject flows the other way, to
  // the private key.
  EXPECT_EQ(attribute(session, cert, CKA_ID), attribute(session, priv, CKA_ID));
  EXPECT_EQ(attribute(session, cert, CKA_LABEL), attribute(session, priv, CKA_LABEL));
  EXPECT_EQ(attribute(session, priv, CKA_SUBJECT), attribute(session, cert, CKA_SUBJECT));

  // SKF hands out the same bytes from the container.
  {
    const p11::SkfApi& api = skf.api();
    std::string serial = "P11-TEST-E", app = "objects", name = "signer";
    DEVHANDLE dev = nullptr;
    HAPPLICATION h = nullptr;
    HCONTAINER c = nullptr;
    ASSERT_EQ(api.SKF_ConnectDev(serial.data(), &dev), SAR_OK);
    ASSERT_EQ(api.SKF_OpenApplication(dev, app.data(), &h), SAR_OK);
    ASSERT_EQ(api.SKF_OpenContainer(h, name.data(), &c), SAR_OK);
    Bytes exported(der.size());
    ULONG size = exported.size();
    // TRUE selects the signing certificate.
    EXPECT_EQ(api.SKF_ExportCertificate(c, TRUE, exported.data(), &size), SAR_OK);
    EXPECT_EQ(exported, der);
    api.SKF_CloseContainer(c);
    api.SKF_CloseApplication(h);
    api.SKF_DisConnectDev(dev);
  }

  // No key of the token, nothing to put it with.
  PKey stranger(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  CK_OBJECT_HANDLE other = 0;
  EXPECT_EQ(createCertificate(Certificate(stranger.get(), "stranger", 1), &other),
            CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(createCertificate(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, &other),
            CKR_ATTRIBUTE_VALUE_INVALID);

  // SKF removes no certificate alone; a key goes with its container.
  EXPECT_EQ(module->C_DestroyObject(session, cert), CKR_ACTION_PROHIBITED);
  ASSERT_EQ(module->C_DestroyObject(session, priv), CKR_OK);
  EXPECT_TRUE(containers("objects").empty());
  CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(module->C_GetAttributeValue(session, pub, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  // An empty template matches every visible object, so this also shows that the certificate went
  // along with the keys.
  EXPECT_TRUE(find(session, {}).empty());
}

TEST_F(ObjectsTest, DataObjectsAreTheApplicationsFiles) {
  // The zero byte before the end shows that values travel by length and not as C strings.
  const Bytes value = {'h', 'e', 'l', 'l', 'o', 0, 0xFF};
  CK_OBJECT_HANDLE open = 0, hidden = 0, longest = 0, tooLong = 0;
  ASSERT_EQ(createData("notes", value, false, &open), CKR_OK);
  ASSERT_EQ(createData("secrets", value, true, &hidden), CKR_OK);
  EXPECT_EQ(skfFile("notes"), value);
  EXPECT_EQ(attribute(session, open, CKA_VALUE), value);
  // File names are at most 32 bytes.
  EXPECT_EQ(createData(std::string(32, 'n'), value, false, &longest), CKR_OK);
  EXPECT_EQ(createData(std::string(33, 'n'), value, false, &tooLong), CKR_ATTRIBUTE_VALUE_INVALID);

  CK_OBJECT_CLASS data = CKO_DATA;
  std::string label = "notes";
  // All three files hold the same value, so the label is what narrows this to one.
  EXPECT_EQ(find(session, {Attr(CKA_CLASS, data), Attr(CKA_VALUE, value), Attr(CKA_LABEL, label)}),
            std::vector<CK_OBJECT_HANDLE>{open});
  // These are notes, secrets and the 32-byte name; the refused 33-byte name left nothing behind.
  EXPECT_EQ(find(session, {Attr(CKA_CLASS, data)}).size(), 3u);
  // Private files are seen only by the user.
  ASSERT_EQ(module->C_Logout(session), CKR_OK);
  EXPECT_EQ(find(session, {Attr(CKA_CLASS, data)}).size(), 2u);
  CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(module->C_GetAttributeValue(session, hidden, &a, 1), CKR_OBJECT_HANDLE_INVALID);

  // Removing a file is the user's.
  EXPECT_EQ(module->C_DestroyObject(session, open), CKR_USER_NOT_LOGGED_IN);
  // The session itself outlives the logout, so it can log in again, and the handle of the public
  // file is still good for the destroy below.
  std::string pin = kUserPin;
  ASSERT_EQ(
      module->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
      CKR_OK);
  ASSERT_EQ(module->C_DestroyObject(session, open), CKR_OK);
  EXPECT_TRUE(skfFile("notes").empty());
  EXPECT_EQ(module->C_GetAttributeValue(session, open, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectsTest, AttributesAreReadThePkcs11Way) {
  CK_OBJECT_HANDLE priv, pub;
  generateKeyPair(session, CKM_EC_KEY_PAIR_GEN, "ec", &priv, &pub);
  CK_KEY_TYPE type = 0;
  CK_BBOOL sensitive = CK_FALSE;
  // Two bytes cannot hold the point: uncompressed on P-192 it takes 1 + 24 + 24 = 49 bytes, plus
  // the DER header.
  Bytes point(2);
  CK_ATTRIBUTE t[] = {Attr(CKA_KEY_TYPE, type),
                      Attr(CKA_SENSITIVE, sensitive),
                      {CKA_VALUE, nullptr, 0},
                      {CKA_EC_POINT, point.data(), point.size()},
                      {CKA_MODULUS, nullptr, 0}};
  // Each attribute gets its answer; the call reports the last failure.
  const CK_RV rv = module->C_GetAttributeValue(session, priv, t, std::size(t));
  // Three attributes fail for three reasons, and PKCS #11 leaves open which of the codes is
  // returned.
  EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_BUFFER_TOO_SMALL ||
              rv == CKR_ATTRIBUTE_TYPE_INVALID);
  // Both variables started with other values, so these checks prove that the readable attributes
  // were written although the call failed.
  EXPECT_EQ(type, CKK_EC);
  EXPECT_EQ(sensitive, CK_TRUE);
  EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "the private value is sensitive";
  EXPECT_EQ(t[3].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "a buffer too small";
  EXPECT_EQ(t[4].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "no modulus for an EC key";

  // CKA_EC_POINT is the DER OCTET STRING of the uncompressed point OpenSSL has.
  PKey key = openSslKey(session, pub);
  unsigned char encoded[64];
  std::size_t n = 0;
  ASSERT_EQ(
      EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key", encoded, sizeof encoded, &n),
      1);
  // Tag 04, then one length byte, here 49 or 0x31. This short form reaches 127 bytes, so a P-521
  // point of 133 bytes would need a longer header.
  Bytes expected = {0x04, static_cast<std::uint8_t>(n)};
  expected.insert(expected.end(), encoded, encoded + n);
  EXPECT_EQ(attribute(session, pub, CKA_EC_POINT), expected);

  // Token objects are what the token says; private objects are hidden without the user.
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE change = Attr(CKA_SIGN, no);
  EXPECT_EQ(module->C_SetAttributeValue(session, priv, &change, 1), CKR_ACTION_PROHIBITED);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  ASSERT_EQ(module->C_Logout(session), CKR_OK);
  EXPECT_TRUE(find(session, {Attr(CKA_CLASS, cls)}).empty());
  EXPECT_EQ(find(session, {}).size(), 1u) << "the public key";
}

} // namespace
} // namespace kavu::test
