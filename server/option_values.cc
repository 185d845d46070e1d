/*
 * Turns option text into checked values. The parsers work on local results and store through the
 * output pointer only at the end, so a refused text changes nothing but the reason. Numbers go
 * through parse_decimal, which refuses overflow, and parse_endpoint is put together from
 * parse_listen_address and parse_port. No state is kept between calls.
 */
#include "server/option_values.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cctype>
#include <cstring>

#include <kestrune/store.h>

#include "transport/io_thread_count.h"

namespace kestrune {
namespace {

// Digits only, no sign or blank, and at most `most`.
bool parse_decimal(const std::string& text, uint64_t most, uint64_t* value) {
  // Twenty digits are enough for the largest 64-bit number. Leading zeros count towards that
  // length.
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the result can neither wrap nor exceed `most`. For 65535, after
    // 6553 a digit 5 passes, as (65535 - 5) / 10 is 6553, while a digit 6 gives 6552 and is
    // refused. `most` must be at least 9, or the unsigned subtraction could wrap.
    if (result > (most - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// The literal inside brackets, or the text itself.
std::string unbracketed(const std::string& text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

bool parse_port(const std::string& text, uint16_t* port, std::string* reason) {
  uint64_t value = 0;
  if (!parse_decimal(text, 65535, &value)) {
    *reason = "'" + text + "' is not a port number (0 to 65535)";
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

bool parse_io_threads(const std::string& text, int32_t* count, std::string* reason) {
  uint64_t value = 0;
  if (!parse_decimal(text, kMostIoThreads, &value)) {
    *reason = "'" + text + "' is not a number of I/O threads (0 to " + std::to_string(kMostIoThreads) + ")";
    return false;
  }
  *count = static_cast<int32_t>(value);
  return true;
}

bool parse_listen_address(const std::string& text, sockaddr_storage* address, std::string* reason) {
  // Zeroed, so the port stays 0 for the caller to fill in.
  sockaddr_storage result{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result);
  if (text.find('[') == std::string::npos && inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    result.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, unbracketed(text).c_str(), &v6->sin6_addr) == 1) {
    result.ss_family = AF_INET6;
  } else {
    *reason = "'" + text + "' is not an IPv4 or IPv6 address (such as 127.0.0.1, 0.0.0.0, ::1 or ::)";
    return false;
  }
  *address = result;
  return true;
}

bool parse_size(const std::string& text, uint64_t* bytes, std::string* reason) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  std::string unit = text.substr(digits);
  // Upper case first, so that "64g", "64GiB" and "64GB" all read alike.
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Stays negative unless the unit is recognised, and the check below refuses it then.
  int shift = -1;
  if (unit.empty() || unit == "B") {
    shift = 0;
  } else {
    const char* const units = "KMGT";
    const char* at = std::strchr(units, unit[0]);
    const std::string rest = unit.substr(1);
    // strchr also finds the string's terminating zero, so a unit that starts with a zero byte has
    // to be excluded explicitly.
    if (at != nullptr && unit[0] != '\0' && (rest.empty() || rest == "B" || rest == "IB")) {
      // The position in "KMGT" gives the power of 1024: K shifts by 10, M by 20, G by 30 and T by
      // 40.
      shift = 10 * static_cast<int>(at - units + 1);
    }
  }
  uint64_t value = 0;
  // The limit is lowered by the shift, so the final shift loses no bits. "64G" gives 64 << 30, or
  // 68719476736. A missing number and an unknown unit are refused before the shift is used.
  if (digits == 0 || shift < 0 || !parse_decimal(text.substr(0, digits), UINT64_MAX >> shift, &value)) {
    *reason = "'" + text + "' is not a size (a number of bytes, or of K, M, G or T, such as 64G)";
    return false;
  }
  *bytes = value << shift;
  return true;
}

bool check_map_ceiling(uint64_t bytes, std::string* reason) {
  if (bytes == 0 || bytes >= Environment::kMinMapCeiling) return true;
  *reason = "a ceiling must be 0 (none) or at least 1M";
  return false;
}

bool parse_endpoint(const std::string& text, sockaddr_storage* address, std::string* reason) {
  // The last colon separates the port, as an IPv6 address has colons of its own. Requiring it
  // beyond position 0 also ensures that host is not empty when its first character is read.
  const size_t colon = text.rfind(':');
  bool good = colon != std::string::npos && colon > 0;
  sockaddr_storage result{};
  uint16_t port = 0;
  if (good) {
    const std::string host = text.substr(0, colon);
    std::string ignored;
    const bool bracketed = host.front() == '[';
    // Brackets and IPv6 must go together. "::1:9464" splits into "::1" and "9464" but is refused
    // for want of brackets, since its last group could as well belong to the address. Port 0,
    // which parse_port accepts, is refused here.
    good = parse_listen_address(host, &result, &ignored) && (result.ss_family == AF_INET6) == bracketed &&
           parse_port(text.substr(colon + 1), &port, &ignored) && port != 0;
  }
  if (!good) {
    *reason = "'" + text + "' is not ADDRESS:PORT (such as 127.0.0.1:9464 or [::1]:9464)";
    return false;
  }
  if (result.ss_family == AF_INET6) {
    // Socket addresses hold the port in network byte order.
    reinterpret_cast<sockaddr_in6*>(&result)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&result)->sin_port = htons(port);
  }
  *address = result;
  return true;
}

bool check_endpoint(const std::string& text, std::string* reason) {
  sockaddr_storage ignored{};
  return parse_endpoint(text, &ignored, reason);
}

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  // Any family other than IPv6 is read as IPv4.
  if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  }
  return text;
}

bool parse_socket_path(const std::string& text, std::string* path, std::string* reason) {
  if (text == "none") {
    *path = text;
    return true;
  }
  if (text.empty() || text.front() != '/') {
    *reason = "'" + text + "' is not an absolute path (or none, for no socket)";
    return false;
  }
  // One byte of sun_path is kept for the terminating zero, so a path as long as the array is
  // already too long.
  if (text.size() >= sizeof(sockaddr_un::sun_path)) {
    *reason = "a socket's path has at most " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
    return false;
  }
  *path = text;
  return true;
}

}  // namespace kestrune
