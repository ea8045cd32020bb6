// The two trace lines as a test expects them, with their parts in the order
// the line shows them.
#pragma once

#include <cstring>
#include <string>

namespace kiv::test {

// Appended to one string: GCC 14's -Warray-bounds misreads the inlined
// insert at the front that `"literal" + std::string` makes.
inline std::string send_line(const std::string& count, const std::string& name) {
  std::string line = "Sending ";
  return line.append(count).append(" bytes on channel: ").append(name).append("\n");
}
inline std::string send_line(long long count, const std::string& name) {
  return send_line(std::to_string(count), name);
}

inline std::string recv_line(const std::string& name, const std::string& timeout) {
  std::string line = "Receiving on channel: ";
  return line.append(name).append(" (timeout: ").append(timeout).append("ms)\n");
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
