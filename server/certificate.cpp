/*
 * Makes a P-256 key and a certificate signed with that same key, and stores both as PEM.
 * writeSelfSignedCertificate builds both objects in memory first, so a failure there touches no
 * file, then sends each through writePem. That function gets the object as void* together with a
 * small function that casts it back and writes it, so the two arguments must belong together.
 */
#include "server/certificate.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/local_files.hpp"

namespace server {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate stands as both issuer and subject. The key identifier "hash" is worked out
  // from the subject's public key, so that key has to be set before this is called.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  // X509_add_ext stores a copy, so the local extension is still freed here.
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

CertPtr makeCertificate(EVP_PKEY* key) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  FILE* random = std::fopen("/dev/urandom", "rb");
  if (!random || std::fread(serial, 1, sizeof serial, random) != sizeof serial) {
    if (random) std::fclose(random);
    return nullptr;
  }
  std::fclose(random);
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Valid from an hour ago, so that a client whose clock runs a little behind accepts it. The end
  // is 3650 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 60 * 60);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return nullptr;
  }
  // The signature covers the fields set above, so any change has to come before it.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// The object as PEM text, made in memory.
std::optional<std::string> pemText(bool (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> memory(BIO_new(BIO_s_mem()));
  if (!memory || !write(memory.get(), object)) return std::nullopt;
  char* data = nullptr;
  long size = BIO_get_mem_data(memory.get(), &data);
  if (size <= 0 || !data) return std::nullopt;
  // The data belongs to the BIO and is freed with it, hence the copy.
  return std::string(data, static_cast<std::size_t>(size));
}

// Written whole through a temporary file, so that a crash never leaves half a
// key, and a key never lies in a file that others may read: a file that was
// there gets `mode` before its content is replaced.
Status writePem(const std::string& path, mode_t mode, bool (*write)(BIO*, void*), void* object) {
  std::optional<std::string> text = pemText(write, object);
  if (!text) return Error{"write " + path + ": cannot make the PEM text"};
  // A missing file is fine, as there is no old mode to tighten. Other failures stop before any
  // content is written.
  if (::chmod(path.c_str(), mode) != 0 && errno != ENOENT) {
    return Error{"chmod " + path + ": " + systemReason(errno)};
  }
  Status written = writeFileAtomically(path, *text, mode);
  // The text may hold the private key, so it is wiped whether or not the write succeeded.
  OPENSSL_cleanse(text->data(), text->size());
  return written;
}

bool writeKey(BIO* out, void* key) {
  // No cipher or passphrase is given, so the PEM text holds the key unencrypted and the file's
  // mode decides who can read it.
  return PEM_write_bio_PrivateKey(out, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                  nullptr) == 1;
}

bool writeCertificate(BIO* out, void* cert) {
  return PEM_write_bio_X509(out, static_cast<X509*>(cert)) == 1;
}

}  // namespace

Status writeSelfSignedCertificate(const std::string& certificatePath, const std::string& keyPath) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error{"cannot make a TLS key"};
  CertPtr cert = makeCertificate(key.get());
  if (!cert) return Error{"cannot make a TLS certificate"};
  // The key goes first; if writing it fails, the certificate file is not touched.
  if (auto err = writePem(keyPath, 0600, writeKey, key.get()); !err.ok()) return err;
  return writePem(certificatePath, 0644, writeCertificate, cert.get());
}

}  // namespace server
