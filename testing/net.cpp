/*
 * Provides a loopback port that refuses connections and an incremental SHA-256 over an OpenSSL
 * digest context. A Sha256 object owns its context from constructor to destructor; Update may be
 * called repeatedly, and Final ends the digest, so nothing may be added after it.
 */
#include "testing/net.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <openssl/evp.h>

namespace kestrun::testing {

std::uint16_t DeadPort() {
  // The sockets stay open for the life of the process (a handful per run).
  static std::mutex mu;
  // Allocated and never deleted, so no exit-time destructor runs on the vector.
  static std::vector<int>* held = new std::vector<int>;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still zero here, so bind lets the kernel choose a free one and getsockname
  // reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("test: cannot hold a loopback port");
    std::abort();
  }
  std::lock_guard lock(mu);
  held->push_back(fd);
  return ntohs(a.sin_port);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::Update(const void* p, std::size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n); }
Digest Sha256::Final() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
  return d;
}

}  // namespace kestrun::testing
