// The two trace lines as a test expects them, with their parts in the order
// the line shows them.
#pragma once

#include <cstring>
#include <string>

namespace kiv::test {

inline std::string send_line(const std::string& count, const std::string& name) {
  return "Sending " + count + " bytes on channel: " + name + "\n";
}
inline std::string send_line(long long count, const std::string& name) {
  return send_line(std::to_string(count), name);
}

inline std::string recv_line(const std::string& name, const std::string& timeout) {
  return "Receiving on channel: " + name + " (timeout: " + timeout + "ms)\n";
}
inline std::string recv_line(const std::string& name, long long timeout) {
  return recv_line(name, std::to_string(timeout));
}

// The last words for an OS error, in the running C library's own text for it
// (the test processes keep the C locale, as the library's callers may).
inline std::string printing_failed(int error) {
  return "failed printing to stdout: " + std::string(std::strerror(error)) + " (os error " + std::to_string(error) +
         ")\n";
}

}  // namespace kiv::test
