#include "lab.hpp"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace kestrun::integration {

void DataStream::Fill(unsigned char* p, std::size_t n) {
  while (n > 0) {
    if (left_ == 0) {
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word_ = z ^ (z >> 31);
      left_ = 8;
    }
    *p++ = static_cast<unsigned char>(word_);
    word_ >>= 8;
    left_--;
    n--;
  }
}

Digest ExpectedDigest(std::uint64_t seed, std::uint64_t n) {
  DataStream data(seed);
  Sha256 h;
  std::vector<unsigned char> buf(1 << 16);
  while (n > 0) {
    std::size_t k = n < buf.size() ? static_cast<std::size_t>(n) : buf.size();
    data.Fill(buf.data(), k);
    h.Update(buf.data(), k);
    n -= k;
  }
  return h.Final();
}

namespace {

void PutU64(std::string& s, std::uint64_t v) {
  for (int i = 7; i >= 0; i--) s.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

bool ReadCount(int fd, std::uint64_t& v) {
  unsigned char b[8];
  if (!ReadFull(fd, b, 8)) return false;
  v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return true;
}

namespace {

// recv that retries on EINTR.
ssize_t Recv(int fd, void* p, std::size_t n) {
  for (;;) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

std::string ZerosRequest(std::uint64_t size) {
  std::string s = "Z";
  PutU64(s, size);
  return s;
}

std::string DownloadRequest(std::uint64_t size, std::uint64_t seed) {
  std::string s = "D";
  PutU64(s, size);
  PutU64(s, seed);
  return s;
}

LabServer::LabServer() : server_([this](TcpServer& s, int fd) { serve(s, fd); }) {}

std::string LabServer::tail() {
  std::lock_guard lock(mu_);
  return tail_;
}

void LabServer::serve(TcpServer& s, int fd) {
  unsigned char cmd = 0;
  if (Recv(fd, &cmd, 1) != 1) return;
  s.Count(1);
  std::vector<unsigned char> buf(1 << 16);
  switch (cmd) {
    case 'E':
      Echo(s, fd);
      return;
    case 'T':
      for (;;) {
        ssize_t r = Recv(fd, buf.data(), buf.size());
        if (r <= 0) return;
        s.Count(r);
        const auto n = static_cast<std::size_t>(r);
        if (!WriteAll(fd, buf.data(), n) || !WriteAll(fd, buf.data(), n)) return;
      }
    case 'P':
      for (;;) {
        ssize_t r = Recv(fd, buf.data(), 1);
        if (r != 1) return;
        s.Count(1);
        if (!WriteAll(fd, buf.data(), 1)) return;
      }
    case 'U': {
      Sha256 h;
      for (;;) {
        ssize_t r = Recv(fd, buf.data(), buf.size());
        if (r < 0) return;
        if (r == 0) break;
        s.Count(static_cast<std::size_t>(r));
        h.Update(buf.data(), static_cast<std::size_t>(r));
      }
      Digest d = h.Final();
      WriteAll(fd, d.data(), d.size());
      return;
    }
    case 'S': {
      std::uint64_t got = 0;
      for (;;) {
        ssize_t r = Recv(fd, buf.data(), buf.size());
        if (r < 0) return;
        if (r == 0) break;
        got += static_cast<std::uint64_t>(r);
      }
      s.Count(static_cast<std::size_t>(got));
      std::string count;
      PutU64(count, got);
      WriteAll(fd, count);
      return;
    }
    case 'Z': {
      std::uint64_t size = 0;
      if (!ReadCount(fd, size)) return;
      s.Count(8);
      std::fill(buf.begin(), buf.end(), 0x5a);
      while (size > 0) {
        std::size_t k = size < buf.size() ? static_cast<std::size_t>(size) : buf.size();
        if (!WriteAll(fd, buf.data(), k)) return;
        size -= k;
      }
      return;
    }
    case 'D': {
      std::uint64_t size = 0, seed = 0;
      if (!ReadCount(fd, size) || !ReadCount(fd, seed)) return;
      s.Count(16);
      DataStream data(seed);
      while (size > 0) {
        std::size_t k = size < buf.size() ? static_cast<std::size_t>(size) : buf.size();
        data.Fill(buf.data(), k);
        if (!WriteAll(fd, buf.data(), k)) return;
        size -= k;
      }
      ShutWrite(fd);
      std::string rest;
      bool clean = ReadToEnd(fd, rest);
      s.Count(rest.size());
      std::lock_guard lock(mu_);
      tail_ = clean ? rest : "(read failed after " + rest + ")";
      return;
    }
    default:
      return;
  }
}

}  // namespace kestrun::integration
