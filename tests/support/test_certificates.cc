/*
 * Makes X.509 certificates in memory with P-256 keys and writes them as PEM files.
 * make_certificate builds both kinds: TestCa's constructor calls it without an issuer for a
 * self-signed CA, and issue calls it with the CA's certificate and key. A step that fails is
 * recorded as a test failure and does not stop the caller; issue returns its file paths either
 * way.
 */
#include "test_certificates.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace kestrune::test {
namespace {

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

// Writes the certificate when one is given, else the key, unencrypted.
bool write_pem(const std::string& path, X509* certificate, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = certificate != nullptr ? PEM_write_X509(file, certificate) == 1
                                              : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first so that the file is closed even after a failed write; its result counts
  // because buffered data may fail only when it is flushed.
  return std::fclose(file) == 0 && written;
}

bool add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so this extension is freed whatever the result.
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate of `key` signed by issuer_key (issuer null: self-signed).
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, const std::string& alt_names, bool ca,
                       X509* issuer, EVP_PKEY* issuer_key, long from_s, long to_s) {
  static long serial = 1;
  X509* certificate = X509_new();
  // The version field counts from 0: 2 means X.509 v3, which extensions need.
  bool made = certificate != nullptr && X509_set_version(certificate, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(certificate), from_s) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate), to_s) != nullptr &&
              X509_set_pubkey(certificate, key) == 1;
  X509_NAME* name = made ? X509_get_subject_name(certificate) : nullptr;
  if (made && !common_name.empty()) {
    made = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1;
  }
  // A self-signed certificate is its own signer, so its subject must be complete before it is
  // copied as the issuer.
  X509* signer = issuer != nullptr ? issuer : certificate;
  made = made && X509_set_issuer_name(certificate, X509_get_subject_name(signer)) == 1;
  made = made && add_extension(certificate, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (made && ca) made = add_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (made && !alt_names.empty()) made = add_extension(certificate, signer, NID_subject_alt_name, alt_names);
  // Signing comes last because the signature covers the fields and extensions set above.
  made = made && X509_sign(certificate, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
  if (!made) {
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

}  // namespace

TestCa::TestCa(const std::string& dir, const std::string& name) : dir_(dir), file_(dir + "/" + name + ".crt") {
  key_ = new_key();
  certificate_ = key_ != nullptr ? make_certificate(key_, name, "", true, nullptr, nullptr, -3600, 86400) : nullptr;
  if (certificate_ == nullptr || !write_pem(file_, certificate_, nullptr)) ADD_FAILURE() << "cannot make CA " << name;
}

TestCa::~TestCa() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

CertificateFiles TestCa::issue(const std::string& file, const std::string& common_name, const std::string& alt_names,
                               long from_s, long to_s) const {
  CertificateFiles files{dir_ + "/" + file + ".crt", dir_ + "/" + file + ".key"};
  EVP_PKEY* key = new_key();
  X509* certificate =
      key != nullptr ? make_certificate(key, common_name, alt_names, false, certificate_, key_, from_s, to_s) : nullptr;
  if (certificate == nullptr || !write_pem(files.certificate, certificate, nullptr) ||
      !write_pem(files.key, nullptr, key)) {
    ADD_FAILURE() << "cannot make certificate " << file;
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
  return files;
}

// ca is declared first in TestTls, so it exists before the two calls to issue. The client's CN
// differs from its default DNS name, so a test can tell which of the two the server took.
TestTls::TestTls(const std::string& dir, const std::string& client_name)
    : ca(dir, "test-ca"),
      server(ca.issue("server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1")),
      client(ca.issue("client", "client-cn", "DNS:" + client_name)) {}

}  // namespace kestrune::test
