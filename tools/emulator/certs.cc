/*
 * Creates a fresh CA, has it sign one server and one client certificate, and stores all three with
 * their keys. Everything is generated in memory before the first file is written, so a failure
 * while issuing leaves earlier files in the directory as they were. Each file is then replaced
 * through a temporary one and a rename. OpenSSL objects are held by smart pointers, and errors
 * travel up as base::Status or base::Result with OpenSSL's own text.
 */
#include "certs.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace emulator {
namespace {

// One stateless deleter serves all three pointer types by overload; for a file BIO, freeing it
// also flushes and closes the file.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

// Reports the oldest entry of OpenSSL's per-thread error queue and drops the rest, so that a later
// failure does not pick up a stale message. With an empty queue the text stays "unknown error".
std::string OpenSslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf);
}

base::Result<KeyPtr> NewKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return base::Fail(OpenSslError("generate key"));
  return k;
}

base::Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return base::Fail(OpenSslError(fmt::format("extension {}", value)));
  int ok = X509_add_ext(cert, ext, -1);
  // The certificate holds its own copy, so this one is freed whether or not adding it succeeded.
  X509_EXTENSION_free(ext);
  if (!ok) return base::Fail(OpenSslError("add extension"));
  return base::OK();
}


// Issues a certificate for `key` named `cn`; self-signed when `issuer` is null.
base::Result<CertPtr> Issue(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, int days,
                            const std::vector<std::pair<int, std::string>>& exts) {
  // issuer and issuer_key go together: both null for a self-signed certificate, both set
  // otherwise.
  CertPtr cert(X509_new());
  if (!cert) return base::Fail(OpenSslError("new certificate"));
  // Versions are encoded from zero, so 2 stands for X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail(OpenSslError("serial"));
  // With the top bit clear the number fits in 16 DER bytes without a leading zero byte; a first
  // byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Widened before multiplying: the default 3650 days give 315360000 seconds, but a 32-bit int
  // would overflow above 24855 days.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tandrel emulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Must precede the extensions, because the subject key identifier "hash" is computed from the
  // public key already in the certificate.
  if (X509_set_pubkey(cert.get(), key) != 1) return base::Fail(OpenSslError("set public key"));
  for (const auto& [nid, value] : exts) {
    if (auto s = AddExt(cert.get(), signer, nid, value.c_str()); !s) return base::Fail(s.error());
  }
  // Signs last, since the signature covers all that was set above; without an issuer key the
  // certificate's own key signs.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    return base::Fail(OpenSslError("sign"));
  }
  return cert;
}

base::Status WritePem(const std::string& path, mode_t mode, const std::function<int(BIO*)>& write) {
  std::string tmp = path + ".tmp";
  // Removes what an interrupted run may have left, so that the file is created anew and not
  // reopened with its old permissions.
  std::remove(tmp.c_str());
  BioPtr bio(BIO_new_file(tmp.c_str(), "w"));
  if (!bio) return base::Fail(OpenSslError(fmt::format("create {}", tmp)));
  // The mode is set while the file is still empty, so no key bytes are written under the default
  // permissions.
  if (::chmod(tmp.c_str(), mode) != 0) return base::Fail(fmt::format("chmod {}: {}", tmp, base::ErrnoText(errno)));
  if (write(bio.get()) != 1) return base::Fail(OpenSslError(fmt::format("write {}", tmp)));
  // Closes the file so that buffered data reaches it before the rename gives it its final name.
  bio.reset();
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(fmt::format("rename {}: {}", path, base::ErrnoText(errno)));
  }
  return base::OK();
}

base::Status WritePair(const std::string& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
  auto c = WritePem(dir + "/" + stem + ".crt", 0644, [&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  if (!c) return c;
  return WritePem(dir + "/" + stem + ".key", 0600, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace

base::Status MakeCertificates(const std::string& dir, const CertOptions& o) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", dir, ec.message()));

  auto ca_key = NewKey();
  if (!ca_key) return base::Fail(ca_key.error());
  // The subject key identifier is needed here: "keyid:always" in the two certificates below copies
  // it from the CA as their authority key identifier.
  auto ca = Issue(ca_key->get(), "tandrel emulator CA", nullptr, nullptr, o.days,
                  {{NID_basic_constraints, "critical,CA:TRUE"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"}});
  if (!ca) return base::Fail(ca.error());

  auto server_key = NewKey();
  if (!server_key) return base::Fail(server_key.error());
  // The name goes into the subject and the alternative name alike; "localhost" becomes
  // "DNS:localhost" there.
  auto server = Issue(server_key->get(), o.server_name, ca->get(), ca_key->get(), o.days,
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_alt_name, "DNS:" + o.server_name},
                       {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return base::Fail(server.error());

  auto app_key = NewKey();
  if (!app_key) return base::Fail(app_key.error());
  auto app = Issue(app_key->get(), "tandrel", ca->get(), ca_key->get(), o.days,
                   {{NID_basic_constraints, "critical,CA:FALSE"},
                    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                    {NID_ext_key_usage, "clientAuth"},
                    {NID_authority_key_identifier, "keyid:always"}});
  if (!app) return base::Fail(app.error());

  if (auto s = WritePair(dir, "box", ca->get(), ca_key->get()); !s) return s;
  if (auto s = WritePair(dir, "server", server->get(), server_key->get()); !s) return s;
  return WritePair(dir, "app", app->get(), app_key->get());
}

}  // namespace emulator
