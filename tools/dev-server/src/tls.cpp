// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost, made
// at every start so that no key ever lives on disk.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal.hpp"

namespace kronvik::dev {
namespace {

// Lets unique_ptr free each OpenSSL object with its own free function, so every early return below
// releases what was made.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Appends the text of the oldest queued OpenSSL error, if there is one, then clears the queue so a
// later failure does not report this one.
std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// A P-256 EC key, or nullptr on failure, which make_tls_material() checks.
KeyPtr make_key() { return KeyPtr(EVP_EC_gen("P-256")); }

// The context names both issuer and subject so that "hash" and "keyid:always" values can be
// computed from their keys; returns false when the value cannot be built or added.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` signed by `issuer_key`; `issuer` null makes it self-signed.
std::expected<CertPtr, std::string> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer,
                                              EVP_PKEY* issuer_key,
                                              const std::vector<std::pair<int, const char*>>& ext) {
  CertPtr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  // Version value 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return std::unexpected(openssl_error("RAND_bytes"));
  }
  // Clearing the top bit keeps the 16-byte big-endian serial positive.
  serial_bytes[0] &= 0x7f;  // a positive serial
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  const bool serial_ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  if (!serial_ok) return std::unexpected(openssl_error("serial number"));
  // An hour of slack for clocks that differ a little; a week is longer than any test or demo.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Kronvik dev-server"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer name and is signed with
  // `issuer_key`, which the caller then passes as the certificate's own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : ext) {
    if (!add_extension(cert.get(), signer, nid, value)) {
      return std::unexpected(openssl_error("certificate extension"));
    }
  }
  // X509_sign returns the signature size, so 0 means failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("X509_sign"));
  }
  return cert;
}

// Reads the PEM text back out of a memory BIO; the string is copied before the BIO is freed.
std::string pem_of(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::expected<TlsMaterial, std::string> make_tls_material() {
  KeyPtr ca_key = make_key();
  KeyPtr server_key = make_key();
  if (!ca_key || !server_key) return std::unexpected(openssl_error("EC key generation"));

  auto ca = make_cert(ca_key.get(), "Kronvik dev-server CA (throw-away)", nullptr, ca_key.get(),
                      {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());
  auto server = make_cert(server_key.get(), "127.0.0.1", ca->get(), ca_key.get(),
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                           {NID_subject_key_identifier, "hash"},
                           {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return std::unexpected(server.error());

  TlsMaterial material;
  material.ca_pem = pem_of(ca->get());
  material.cert_pem = pem_of(server->get()) + material.ca_pem;
  material.key_pem = pem_of(server_key.get());
  return material;
}

// Reads the leaf, then the CA from the same BIO, then the key; any missing piece returns false.
// Requires TLS 1.2 or later, turns off compression and renegotiation, sends the CA as a chain
// certificate, and ends by checking that the key matches the leaf.
bool configure_tls_context(SSL_CTX& context, const TlsMaterial& material) {
  BioPtr cert_bio(
      BIO_new_mem_buf(material.cert_pem.data(), static_cast<int>(material.cert_pem.size())));
  BioPtr key_bio(
      BIO_new_mem_buf(material.key_pem.data(), static_cast<int>(material.key_pem.size())));
  CertPtr leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  CertPtr chain(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf || !chain || !key) return false;
  SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
  SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate(&context, leaf.get()) != 1) return false;
  if (SSL_CTX_add1_chain_cert(&context, chain.get()) != 1) return false;
  if (SSL_CTX_use_PrivateKey(&context, key.get()) != 1) return false;
  return SSL_CTX_check_private_key(&context) == 1;
}

}  // namespace kronvik::dev
