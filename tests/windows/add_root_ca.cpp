// Adds a CA certificate (PEM file) to the current user's trusted root store, the way an
// administrator trusts a company CA; the test prefix's WinHTTP then accepts the test host.
//   win_add_root_ca <ca.pem>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string pem = ss.str();
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
    std::fprintf(stderr, "not a PEM certificate: %s\n", argv[1]);
    return 65;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (!store) {
    std::fprintf(stderr, "cannot open the root store: %lu\n", ::GetLastError());
    return 66;
  }
  BOOL ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD err = ::GetLastError();
  ::CertCloseStore(store, 0);
  if (!ok) {
    std::fprintf(stderr, "cannot add the certificate: %lu\n", err);
    return 67;
  }
  return 0;
}
