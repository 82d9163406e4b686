// SPDX-License-Identifier: Apache-2.0
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/support/LoopbackServer.h"

namespace zarnith::testing {
namespace {

// One deleter serves all three OpenSSL types, so each unique_ptr frees its object with the
// matching free function.
struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;

// Each OpenSSL failure becomes an exception naming the step, failing the test that asked for
// certificates.
void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
    // A fresh P-256 elliptic-curve key on every call.
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "key generation");
    return key;
}

// The context is given issuer and subject because the "hash" subject key identifier is computed
// from them. X509_add_ext stores its own copy, so the local extension is freed.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// `issuer` null: self-signed with `key`.
Certificate issue(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
    Certificate certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    // Version value 2 means X.509 v3, the version that carries extensions.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the serial below 2^63, so its DER encoding fits in eight bytes.
    serial[0] &= 0x7f;
    std::uint64_t serialNumber = 0;
    // Packs the bytes big-endian: bytes 0x01, 0x02 and so on give 0x0102….
    for (unsigned char byte : serial)
        serialNumber = (serialNumber << 8) | byte;
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serialNumber);
    // Valid from one hour back until seven days on (7 × 24 × 3600 = 604800 seconds).
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // With no issuer, the certificate is its own signer, so its issuer name equals its subject
    // name.
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    // The self-signed certificate becomes a CA that may sign others. The issued one is a TLS
    // server leaf valid for localhost and 127.0.0.1.
    if (!issuer) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    // Signed with SHA-256 using the issuer's key when one is given, else its own key.
    require(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return certificate;
}

// `write` puts PEM text into a memory BIO; BIO_ctrl_pending gives the waiting byte count, and
// exactly that many must be read back.
std::string pemOf(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr && write(bio.get()) == 1, "PEM");
    std::string pem(BIO_ctrl_pending(bio.get()), '\0');
    require(BIO_read(bio.get(), pem.data(), static_cast<int>(pem.size())) == static_cast<int>(pem.size()), "PEM read");
    return pem;
}

}  // namespace

// The CA is made first so the server certificate can be signed by it; caPem is what a client
// trusts, and the other two are what the server presents.
TestCertificates makeTestCertificates() {
    Key caKey = newKey();
    Certificate ca = issue(caKey.get(), "zarnith test CA", nullptr, nullptr);
    Key serverKey = newKey();
    Certificate server = issue(serverKey.get(), "localhost", ca.get(), caKey.get());
    TestCertificates result;
    result.caPem = pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    result.serverCertificatePem = pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
    result.serverKeyPem = pemOf([&](BIO* bio) {
        // A null cipher writes the key unencrypted, so it loads without a passphrase.
        return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return result;
}

}  // namespace zarnith::testing
