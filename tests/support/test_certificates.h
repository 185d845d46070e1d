// Certificates made for a test, in its own folder: a CA, and certificates
// it issues with the names and validity a test asks for (an expired one, a
// client named only by its CN, one of another CA). Made with OpenSSL's API,
// so that no test depends on what the openssl command can express.
#ifndef KESTRUNE_TESTS_SUPPORT_TEST_CERTIFICATES_H
#define KESTRUNE_TESTS_SUPPORT_TEST_CERTIFICATES_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace kestrune::test {

// A certificate and its private key, as PEM files.
struct CertificateFiles {
  std::string certificate;
  std::string key;
};

class TestCa {
 public:
  // A self-signed CA named `name`, written to DIR/NAME.crt (its key stays
  // in memory). Fails the test (gtest ADD_FAILURE) when OpenSSL cannot.
  TestCa(const std::string& dir, const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificate_file() const { return file_; }
  // Issues a certificate with subject CN `common_name` ("" for none) and
  // the subjectAltNames `alt_names` in openssl's notation ("DNS:a,email:b",
  // "" for none), valid from `from_s` to `to_s` seconds from now, written
  // to DIR/FILE.crt and DIR/FILE.key.
  CertificateFiles issue(const std::string& file, const std::string& common_name, const std::string& alt_names,
                         long from_s = -3600, long to_s = 86400) const;

 private:
  std::string dir_;
  std::string file_;
  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
};

// The usual set: a CA, a server certificate for localhost / 127.0.0.1 /
// ::1, and a client certificate whose DNS subjectAltName `client_name` is
// its principal.
struct TestTls {
  TestTls(const std::string& dir, const std::string& client_name = "client.test");
  TestCa ca;
  CertificateFiles server;
  CertificateFiles client;
};

}  // namespace kestrune::test

#endif
