// The TLS side of a listener: the server context (certificate, key, TLS 1.2 and 1.3, ALPN h2
// and http/1.1) and a self-signed certificate for local development.
#pragma once

#include <memory>
#include <string>

#include "engine/http/serve.hpp"
#include "engine/lib/result.hpp"

namespace respondo::http {

struct TlsCertificate {
  std::string subject;  // e.g. "CN=localhost,O=..."
  std::string expires;  // "2027-12-21 13:00:00 UTC"
  bool expired = false;
  // Base64 of the SHA-256 of the public key, as Chromium's
  // --ignore-certificate-errors-spki-list takes it.
  std::string spki_sha256;
};

struct TlsServer {
  std::shared_ptr<boost::asio::ssl::context> context;
  TlsCertificate certificate;
};

// A server context from PEM files: the certificate (perhaps followed by its chain) and an
// unencrypted private key that belongs to it. Errors name the file at fault.
Result<TlsServer> load_tls_server(const std::string& cert_path, const std::string& key_path);

struct SelfSigned {
  std::string cert_path;
  std::string key_path;
  bool created = false;  // false: the one already in the directory was still good
};

// A certificate for localhost, 127.0.0.1 and ::1 in `dir` (cert.pem, key.pem with mode 0600):
// the one there while it is valid for at least another day and matches its key, else a new one.
Result<SelfSigned> ensure_self_signed(const std::string& dir);

}  // namespace respondo::http
