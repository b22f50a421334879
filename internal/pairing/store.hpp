// The paired-device store: devices.json, read on every operation and written
// whole (temporary file, flush, rename, directory flush) on every change.
// The file is read without blocking, must be a regular file and may hold at
// most DevicesFileLimit bytes; anything else fails the operation with an
// error naming the file (base::ReadFile).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/format.hpp"

namespace kestrun::pairing {

// 1 MiB: some five thousand devices at about 200 bytes each.
inline constexpr std::size_t DevicesFileLimit = 1024 * 1024;

struct Device {
  std::string Name;
  base::Bytes Key;          // DER SubjectPublicKeyInfo
  base::TimePoint Paired;   // with the local UTC offset it was taken in
  // When the pairing ends; the zero time: never. Stored only when set.
  base::TimePoint Expires{};
  std::string Fingerprint() const;
  // True once `now` is past Expires (never for a pairing without one).
  bool Expired(std::chrono::system_clock::time_point now) const { return !Expires.zero() && now > Expires.t; }
  bool operator==(const Device& o) const {
    return Name == o.Name && Key == o.Key && Paired.t == o.Paired.t && Paired.offset_seconds == o.Paired.offset_seconds &&
           Expires.t == o.Expires.t && Expires.offset_seconds == o.Expires.offset_seconds;
  }
};

struct LookupResult {
  Device device;
  bool found = false;
};

struct RemoveResult {
  std::vector<Device> removed;
  base::Error err;  // may be set together with a non-empty `removed`
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  base::Result<std::vector<Device>> Devices();
  base::Result<LookupResult> Lookup(const base::Bytes& key);
  base::Error Add(const Device& d);
  RemoveResult Remove(std::string_view match);

 private:
  base::Result<std::vector<Device>> load();
  base::Error save(const std::vector<Device>& list);
  std::string path_;
  std::mutex mu_;
};

// Encoding and decoding of the file's content (exposed for tests).
// The device in `list` whose key is `key` (compared in constant time for
// equal lengths), or nullptr.
const Device* FindDevice(const std::vector<Device>& list, const base::Bytes& key);

std::string EncodeDevices(const std::vector<Device>& list);
base::Result<std::vector<Device>> DecodeDevices(std::string_view text);

}  // namespace kestrun::pairing
