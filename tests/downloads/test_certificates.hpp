#pragma once
// A certificate authority made for one test, and a server certificate for
// 127.0.0.1 signed by it.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quorvel::testing {

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

class TestCertificates {
public:
    // Writes the authority's certificate to `folder`/`name`.pem.
    TestCertificates(const std::filesystem::path& folder, const std::string& name = "test-ca");

    // The file a client is given to trust this authority.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    X509* server_certificate() const { return server_certificate_.get(); }
    EVP_PKEY* server_key() const { return server_key_.get(); }

private:
    std::unique_ptr<EVP_PKEY, KeyDeleter> ca_key_, server_key_;
    std::unique_ptr<X509, X509Deleter> ca_certificate_, server_certificate_;
    std::filesystem::path ca_file_;
};

}  // namespace quorvel::testing
