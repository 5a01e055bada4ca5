/*
 * Builds small certificate chains in memory with OpenSSL and writes them as PEM files, and gives
 * tests whole-file access, a self-removing directory and a scoped environment variable. WritePki
 * makes the two CAs first, because Make signs a leaf with its issuer's certificate and key, and
 * frees the pairs once the files are written. Failed checks go through Check, which ends the
 * process, so callers have no error to handle.
 */
#include "support/test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace sdk_test {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test PKI: %s failed\n", what);
    std::abort();
  }
}

// Owns both pointers but has no destructor, and a copy shares them: Free must run once per
// certificate made, after its last use as an issuer.
struct Pair {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the original still belongs to this function and is freed below.
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

enum class Kind { kCA, kServer, kClient };

// A certificate for `cn`, signed by `issuer` (self-signed when null).
Pair Make(const char* cn, Kind kind, const Pair* issuer, const char* dns_name, long serial) {
  Pair p;
  p.key = EVP_EC_gen("P-256");
  Check(p.key != nullptr, "key generation");
  p.cert = X509_new();
  X509_set_version(p.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(p.cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(p.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(p.cert), 86400);
  X509_set_pubkey(p.cert, p.key);
  X509_NAME* name = X509_get_subject_name(p.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* issuer_cert = issuer ? issuer->cert : p.cert;
  X509_set_issuer_name(p.cert, X509_get_subject_name(issuer_cert));
  switch (kind) {
    case Kind::kCA:
      AddExt(p.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
      AddExt(p.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Kind::kServer:
      AddExt(p.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      AddExt(p.cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
      AddExt(p.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
      // A complete extension value with its type prefix, such as "DNS:localhost"; the other kinds
      // do not read dns_name.
      AddExt(p.cert, issuer_cert, NID_subject_alt_name, dns_name);
      break;
    case Kind::kClient:
      AddExt(p.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
      AddExt(p.cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
      AddExt(p.cert, issuer_cert, NID_ext_key_usage, "clientAuth");
      break;
  }
  // The signature covers the fields and extensions set above, so it comes last. X509_sign returns
  // the signature's length, or 0 on failure.
  Check(X509_sign(p.cert, issuer ? issuer->key : p.key, EVP_sha256()) > 0, "signing");
  return p;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open for writing");
  Check(PEM_write_X509(f, cert) == 1, "PEM certificate");
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open for writing");
  Check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  std::fclose(f);
}

void WritePair(const std::string& dir, const std::string& base, const Pair& p) {
  WriteCert(dir + "/" + base + ".crt", p.cert);
  WriteKey(dir + "/" + base + ".key", p.key);
}

void Free(Pair& p) {
  X509_free(p.cert);
  EVP_PKEY_free(p.key);
}

}  // namespace

void WritePki(const std::string& dir) {
  Pair ca = Make("test device CA", Kind::kCA, nullptr, nullptr, 1);
  Pair other = Make("unrelated CA", Kind::kCA, nullptr, nullptr, 2);
  Pair server = Make("system api", Kind::kServer, &ca, "DNS:localhost", 3);
  Pair app = Make("tandrel", Kind::kClient, &ca, nullptr, 4);
  // Has the same common name as app, so only the signature, not the name, tells the two apart for
  // a peer that trusts ca.crt.
  Pair rogue = Make("tandrel", Kind::kClient, &other, nullptr, 5);
  Pair foreign = Make("system api", Kind::kServer, &other, "DNS:localhost", 6);
  Pair wrongname = Make("system api", Kind::kServer, &ca, "DNS:box.example", 7);
  WriteCert(dir + "/ca.crt", ca.cert);
  WriteCert(dir + "/other_ca.crt", other.cert);
  WritePair(dir, "server", server);
  WritePair(dir, "app", app);
  WritePair(dir, "rogue", rogue);
  WritePair(dir, "foreign", foreign);
  WritePair(dir, "wrongname", wrongname);
  // Any key would do here; this one must be written before the pairs are freed.
  WriteKey(dir + "/no_cert.pem", ca.key);
  for (Pair* p : {&ca, &other, &server, &app, &rogue, &foreign, &wrongname}) Free(*p);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

TempDir::TempDir() : owner_(::getpid()) {
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and path_ is taken only
  // afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tandrel-sdk-XXXXXX").string();
  Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() { Remove(); }

void TempDir::Remove() {
  if (::getpid() != owner_) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, and a path already gone is no
  // error, which makes a second call harmless.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change below, since setenv may invalidate getenv's pointer. A variable set
  // to "" is kept as "", distinct from one that was unset.
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Scopes on the same variable must end in reverse order of creation, or an outer value is restored
// too early.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace sdk_test
