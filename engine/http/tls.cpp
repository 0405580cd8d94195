#include "engine/http/tls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "engine/lib/atomic_file.hpp"
#include "engine/lib/fd_io.hpp"

namespace respondo::http {
namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

constexpr long kValidDays = 365;
constexpr std::string_view kAlpn = "\x02h2\x08http/1.1";
// The widely used "intermediate" server profile without its DHE suites: every client that
// speaks TLS 1.2 has ECDHE, and DHE would need parameters of its own.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The library's description of its latest error, and the queue emptied.
std::string openssl_error() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

BioPtr memory_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// h2 when the client offers it, else http/1.1; neither: no ALPN, and the first bytes decide.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  const auto* ours = reinterpret_cast<const unsigned char*>(kAlpn.data());
  if (SSL_select_next_proto(&chosen, outlen, ours, static_cast<unsigned int>(kAlpn.size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Asked for a passphrase: the key is encrypted, which a server started unattended cannot use.
int refuse_passphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

std::string time_text(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string subject_text(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string spki_sha256(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  if (size <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(der, static_cast<std::size_t>(size), digest, &digest_size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  unsigned char text[2 * EVP_MAX_MD_SIZE];
  const int n = EVP_EncodeBlock(text, digest, static_cast<int>(digest_size));
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

TlsCertificate describe(X509* cert) {
  TlsCertificate info;
  info.subject = subject_text(cert);
  info.expires = time_text(X509_get0_notAfter(cert));
  info.expired = X509_cmp_current_time(X509_get0_notAfter(cert)) < 0;
  info.spki_sha256 = spki_sha256(cert);
  return info;
}

struct Pair {
  X509Ptr cert;
  std::vector<X509Ptr> chain;
  KeyPtr key;
};

Result<Pair> read_pair(const std::string& cert_path, const std::string& key_path) {
  Pair pair;
  auto cert_text = read_regular_file(cert_path);
  if (!cert_text) {
    return make_error(cert_path + ": failed to read the TLS certificate - " + cert_text.error());
  }
  auto bio = memory_bio(*cert_text);
  pair.cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!pair.cert) {
    ERR_clear_error();
    return make_error(cert_path + ": not a PEM certificate (\"-----BEGIN CERTIFICATE-----\")");
  }
  while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    pair.chain.emplace_back(more);
  }
  ERR_clear_error();  // the end of the file reads as an error

  auto key_text = read_regular_file(key_path);
  if (!key_text) return make_error(key_path + ": failed to read the TLS key - " + key_text.error());
  bool asked = false;
  bio = memory_bio(*key_text);
  pair.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, &asked));
  if (asked) {
    ERR_clear_error();
    return make_error(key_path +
                      ": the TLS key is protected by a passphrase, which the server cannot ask "
                      "for; give it the key without one (openssl pkey -in " +
                      key_path + " -out plain-key.pem)");
  }
  if (!pair.key) {
    ERR_clear_error();
    return make_error(key_path + ": not a PEM private key (\"-----BEGIN PRIVATE KEY-----\")");
  }
  if (X509_check_private_key(pair.cert.get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return make_error(key_path + ": the TLS key does not belong to the certificate " + cert_path);
  }
  return pair;
}

Result<void> write_private_file(const std::string& path, const std::string& text, mode_t mode) {
  // A reader never sees half a key, nor a key whose mode has yet to be narrowed.
  if (auto written = write_file_atomically(path, text, {.mode = mode}); !written) {
    return make_error(path + ": " + written.error());
  }
  return {};
}

Result<void> add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    return make_error(openssl_error());
  }
  return {};
}

Result<void> generate(const std::string& cert_path, const std::string& key_path) {
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  if (!key || !cert || !serial) return make_error(openssl_error());
  X509_set_version(cert.get(), X509_VERSION_3);
  if (BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return make_error(openssl_error());
  }
  // An hour back, for a clock that is a little behind the one that made it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto add_name = [&](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  add_name("O", "Respondo development certificate");
  add_name("CN", "localhost");
  X509_set_issuer_name(cert.get(), name);
  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
        std::pair{NID_basic_constraints, "critical,CA:FALSE"},
        std::pair{NID_ext_key_usage, "serverAuth"},
        std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto added = add_extension(cert.get(), nid, value); !added) return added;
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return make_error(openssl_error());

  const auto pem = [](auto write) {
    BioPtr out(BIO_new(BIO_s_mem()));
    write(out.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  const std::string key_pem = pem([&](BIO* out) {
    PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  const std::string cert_pem = pem([&](BIO* out) { PEM_write_bio_X509(out, cert.get()); });
  if (auto written = write_private_file(key_path, key_pem, 0600); !written) return written;
  return write_private_file(cert_path, cert_pem, 0644);
}

}  // namespace

Result<TlsServer> load_tls_server(const std::string& cert_path, const std::string& key_path) {
  auto pair = read_pair(cert_path, key_path);
  if (!pair) return std::move(pair).take_error();
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 with forward secrecy and AEAD only, in our order (TLS 1.3's suites are all such).
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return make_error(openssl_error());
  // No renegotiation: a client could otherwise make the server redo the costly half of a
  // handshake at will. Our order of suites wins over the client's.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  if (SSL_CTX_use_certificate(ctx, pair->cert.get()) != 1) {
    return make_error(cert_path + ": " + openssl_error());
  }
  for (auto& link : pair->chain) {
    if (SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) {
      return make_error(cert_path + ": " + openssl_error());
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair->key.get()) != 1) {
    return make_error(key_path + ": " + openssl_error());
  }
  return TlsServer{std::move(context), describe(pair->cert.get())};
}

Result<SelfSigned> ensure_self_signed(const std::string& dir) {
  SelfSigned made{dir + "/cert.pem", dir + "/key.pem", false};
  if (auto pair = read_pair(made.cert_path, made.key_path)) {
    const auto tomorrow = std::time(nullptr) + 24 * 3600;
    std::time_t at = tomorrow;
    if (X509_cmp_time(X509_get0_notAfter(pair->cert.get()), &at) > 0 &&
        X509_cmp_current_time(X509_get0_notBefore(pair->cert.get())) < 0) {
      return made;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error(dir + ": failed to make the directory for the TLS certificate - " +
                      std::strerror(errno));
  }
  if (auto generated = generate(made.cert_path, made.key_path); !generated) {
    return make_error("failed to make a self-signed TLS certificate: " + generated.error());
  }
  made.created = true;
  return made;
}

}  // namespace respondo::http
