// A throw-away certificate authority and a server certificate signed by it,
// written as PEM files, for relays that serve wss on loopback.
#pragma once

#include <string>

namespace kestrun::integration {

struct TestCerts {
  std::string ca_file;    // the authority's certificate (a trust file)
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key
};

// Makes a P-256 authority and a server certificate whose subject
// alternative names are `names` in OpenSSL's list form (for example
// "IP:127.0.0.1,DNS:localhost"), valid from an hour ago for a day, and
// writes the three files into `dir`. Returns an error text, empty on
// success.
std::string MakeTestCerts(const std::string& dir, const std::string& names, TestCerts& out);

}  // namespace kestrun::integration
