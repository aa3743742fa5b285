// A certificate made trusted in a Wine prefix the way an administrator adds a private root: the
// "reg" command that writes it into the machine's trusted roots.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace varnolt {

// The "reg" command that adds the PEM certificate to the machine's trusted roots the way the system
// keeps them: under its SHA-1 thumbprint, a serialized property whose id 32 holds the DER encoding.
inline std::vector<std::string> TrustAsRoot(const std::string& pem_path) {
  std::unique_ptr<FILE, int (*)(FILE*)> pem(std::fopen(pem_path.c_str(), "r"), &std::fclose);
  if (!pem) return {};
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(pem.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert.get(), &der);
  if (der_size <= 0) return {};
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int sha1_size = 0;
  X509_digest(cert.get(), EVP_sha1(), sha1, &sha1_size);
  auto hex = [](const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += digits[p[i] >> 4];
      out += digits[p[i] & 15];
    }
    return out;
  };
  std::vector<unsigned char> blob;
  for (std::uint32_t word : {32u, 1u, static_cast<std::uint32_t>(der_size)}) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(word >> (8 * i)));
  }
  blob.insert(blob.end(), der, der + der_size);
  OPENSSL_free(der);
  return {"reg",
          "add",
          "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + hex(sha1, sha1_size),
          "/v",
          "Blob",
          "/t",
          "REG_BINARY",
          "/d",
          hex(blob.data(), blob.size()),
          "/f"};
}

}  // namespace varnolt
