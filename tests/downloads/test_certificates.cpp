/*
 * Generates two P-256 keys, makes a self-signed authority certificate with the first, signs a
 * server certificate for the second with it, and writes the authority's certificate to disk as
 * PEM. One function builds both certificates and branches on whether an issuer is given. The
 * authority has to come first, because the server certificate takes its issuer name, authority key
 * identifier and signature from it.
 */
#include "test_certificates.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace quorvel::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer goes before the subject here: "hash" reads the subject's public key, "keyid" the
    // issuer's key identifier.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, value);
    check(X509_add_ext(certificate, extension, -1) == 1, value);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`; self-signed when `issuer` is null.
X509* make_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    X509* certificate = X509_new();
    check(certificate != nullptr, "X509_new");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Starting an hour in the past tolerates a clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    // A self-signed certificate is its own signer, so its subject name must be filled in by now.
    X509* signer = issuer ? issuer : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    add_extension(certificate, signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        add_extension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(certificate, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(certificate, signer, NID_ext_key_usage, "serverAuth");
        add_extension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field above; success returns the
    // signature's length, not 1.
    check(X509_sign(certificate, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& folder, const std::string& name) {
    ca_key_.reset(EVP_EC_gen("P-256"));
    server_key_.reset(EVP_EC_gen("P-256"));
    check(ca_key_ && server_key_, "EVP_EC_gen");
    const std::string ca_name = "Quorvel test authority " + name;
    ca_certificate_.reset(make_certificate(ca_key_.get(), ca_name.c_str(), 1, nullptr, nullptr));
    server_certificate_.reset(make_certificate(server_key_.get(), "127.0.0.1", 2, ca_certificate_.get(), ca_key_.get()));

    ca_file_ = folder / (name + ".pem");
    FILE* file = std::fopen(ca_file_.c_str(), "w");
    check(file != nullptr, "writing the authority's file");
    // The result is kept so that the file is closed before a failure throws.
    const bool written = PEM_write_X509(file, ca_certificate_.get()) == 1;
    std::fclose(file);
    check(written, "PEM_write_X509");
}

}  // namespace quorvel::testing
