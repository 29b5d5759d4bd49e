/*
 * Generates two P-256 keys, a self-signed CA certificate and a server certificate that the CA
 * signs, then writes them as PEM files. makeCert builds either certificate, addExt adds each X.509
 * v3 extension with the issuer in context, and writePEM writes a certificate, a key or both. Any
 * OpenSSL failure that check sees becomes a runtime_error.
 */
#include "test/support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace tn::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The context names both issuer and subject so that extensions referring to either can be
// resolved. The extension object is freed after it is added to the certificate.
void addExt(X509* cert, X509* issuer, int nid, const char* text) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, text);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed CA when issuer is null, else a server certificate it signs.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* c = X509_new();
  // Version value 2 means X.509 v3, which the extensions need. Validity starts an hour back so
  // small clock differences do not make the certificate not yet valid, and it ends after 86400
  // seconds, one day.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer, the subject name is also the issuer name and the certificate is its own
  // issuer, which makes it self-signed.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (!issuer) {
    addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, iss, NID_key_usage, "critical,digitalSignature");
    addExt(c, iss, NID_ext_key_usage, "serverAuth");
    addExt(c, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // The server certificate is signed with the CA key; the CA certificate is signed with its own
  // key.
  check(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return c;
}

void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "cannot write a PEM file");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

// The key is written to a file apart from the certificate, and the CA file holds only the CA
// certificate for clients to trust.
TestCA MakeTestCA(const std::string& dir) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(ca_key && key, "key");
  X509* ca = makeCert(ca_key, "tandrel test CA", nullptr, nullptr, 1);
  X509* cert = makeCert(key, "127.0.0.1", ca, ca_key, 2);
  TestCA out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writePEM(out.caFile, ca, nullptr);
  writePEM(out.certFile, cert, nullptr);
  writePEM(out.keyFile, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace tn::testing
