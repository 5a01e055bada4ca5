#include "sdk/dial.h"
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace sdk {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// How often the dial looks at its context while the connection is not ready.
constexpr auto kDialPoll = std::chrono::milliseconds(100);

// The DER bodies of the "CERTIFICATE" blocks of a PEM text, in order.
// Text around and between blocks is skipped; a malformed block is skipped.
std::vector<std::string> certificateBlocks(const std::string& pem) {
  std::vector<std::string> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    const int before = BIO_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
      if (std::strcmp(name, PEM_STRING_X509) == 0) out.emplace_back(reinterpret_cast<char*>(data), len);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      continue;
    }
    // No further block, or a malformed one: go on only if input was used.
    if (BIO_pending(bio.get()) == 0 || BIO_pending(bio.get()) == before) break;
  }
  ERR_clear_error();
  return out;
}

X509Ptr parseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

// Never asks for a pass phrase: an encrypted key fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

base::Result<std::string> toPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return base::Fail("encoding a certificate failed");
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

base::Result<std::string> toPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail("encoding the private key failed");
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

struct KeyPair {
  std::string chain_pem;  // the parsed chain, leaf first
  std::string key_pem;    // the parsed key, PKCS #8
};

// The client key pair: every certificate in `certFile` parses, the key in
// `keyFile` parses and belongs to the first (leaf) certificate.
base::Result<KeyPair> loadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certText = base::ReadFile(certFile);
  if (!certText) return std::unexpected(certText.error());
  auto keyText = base::ReadFile(keyFile);
  if (!keyText) return std::unexpected(keyText.error());

  std::vector<std::string> blocks = certificateBlocks(*certText);
  if (blocks.empty()) return base::Fail(fmt::format("tls: no PEM certificate found in {}", certFile));
  KeyPair pair;
  X509Ptr leaf;
  for (const std::string& der : blocks) {
    X509Ptr cert = parseCertificate(der);
    if (!cert) return base::Fail(fmt::format("tls: failed to parse a certificate in {}", certFile));
    auto pem = toPEM(cert.get());
    if (!pem) return std::unexpected(pem.error());
    pair.chain_pem += *pem;
    if (!leaf) leaf = std::move(cert);
  }

  BioPtr bio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) return base::Fail(fmt::format("tls: no usable private key found in {}", keyFile));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail(fmt::format("tls: private key in {} does not match the certificate in {}", keyFile, certFile));
  }
  auto keyPem = toPEM(key.get());
  if (!keyPem) return std::unexpected(keyPem.error());
  pair.key_pem = std::move(*keyPem);
  return pair;
}

}  // namespace

base::Result<std::shared_ptr<grpc::ChannelCredentials>> BuildClientCredOption(const std::string& caCrt,
                                                                              const std::string& appKey,
                                                                              const std::string& appCrt) {
  auto pair = loadKeyPair(appCrt, appKey);
  if (!pair) return std::unexpected(pair.error());

  auto caText = base::ReadFile(caCrt);
  if (!caText) return std::unexpected(caText.error());
  std::string roots;
  for (const std::string& der : certificateBlocks(*caText)) {
    X509Ptr cert = parseCertificate(der);
    if (!cert) continue;  // a block that is no certificate adds nothing
    auto pem = toPEM(cert.get());
    if (!pem) return std::unexpected(pem.error());
    roots += *pem;
  }
  if (roots.empty()) return base::Fail(fmt::format("credentials: no CA certificate found in {}", caCrt));

  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = std::move(roots);
  opts.pem_private_key = std::move(pair->key_pem);
  opts.pem_cert_chain = std::move(pair->chain_pem);
  std::shared_ptr<grpc::ChannelCredentials> cred = grpc::SslCredentials(opts);
  if (!cred) return base::Fail("credentials: TLS credentials could not be created");
  return cred;
}

base::Result<std::shared_ptr<grpc::Channel>> dialConn(const base::Context& ctx,
                                                     const std::shared_ptr<grpc::ChannelCredentials>& cred,
                                                     std::string_view socketTarget) {
  std::string target;
  std::shared_ptr<grpc::ChannelCredentials> channelCred;
  grpc::ChannelArguments args;
  const char* addr = std::getenv(kGatewayAddressEnv);
  if (addr != nullptr && *addr != '\0') {
    // A target without a known scheme is resolved as "host:port".
    target = addr;
    channelCred = grpc::InsecureChannelCredentials();
  } else {
    if (!cred) return base::Fail("dial: no credentials for the system API socket");
    target = std::string(socketTarget);
    channelCred = cred;
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, std::string(kSocketAuthority));
  }
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, channelCred, args);
  if (!channel) return base::Fail(fmt::format("dial {}: channel could not be created", target));

  // The channel retries failed attempts on its own, with its backoff; this
  // loop only waits for READY and watches the context.
  for (;;) {
    grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return channel;
    if (ctx.Done()) return base::Fail(ctx.Err());
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + kDialPoll);
  }
}

}  // namespace sdk
