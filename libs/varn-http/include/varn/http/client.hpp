// A small HTTPS client: GET only, https only (redirects included), connect, read and
// optional total time-outs, a redirect limit, a User-Agent, the environment's proxy or a
// direct connection, and a body that is read as it arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varn::http {

struct Options {
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest wait for the next bytes of the response.
  std::chrono::milliseconds read_timeout{60'000};
  // Longest the whole request may take, from the connection to the last byte read; none: no
  // limit (a download takes as long as it takes). For small documents, where a server that
  // trickles bytes must not hold the caller for longer.
  std::optional<std::chrono::milliseconds> total_timeout;
  long max_redirects = 5;
  std::string user_agent;
  // false: a direct connection whatever proxy the environment names.
  bool use_environment_proxy = true;
  // Trust anchors to use instead of the system store (tests trust a CA made at test time).
  // Verification itself is never switched off.
  std::optional<std::filesystem::path> ca_file;
};

enum class ErrorKind {
  not_https,  // the address, or a redirect target, is not https
  resolve,    // name resolution failed
  connect,    // no connection (refused, connect time-out)
  tls,        // handshake or certificate verification failed
  too_many_redirects,
  status,     // the final response had a status of 400 or above
  timeout,    // no data within the read time-out, or the request past its total time-out
  read,       // the connection failed or closed early while reading
  too_large,  // the body is longer than the caller's limit
  not_text,   // the body is not UTF-8
  // The https library (libcurl, loaded with the first request) could not be loaded, or lacks a
  // function this client calls: no request can be made until the program is installed again.
  missing_library,
  other,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, long status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  ErrorKind kind() const noexcept { return kind_; }
  // The response status for ErrorKind::status, otherwise 0.
  long status() const noexcept { return status_; }

 private:
  ErrorKind kind_;
  long status_;
};

// An answered request whose body has not been read yet. Move-only; dropping it
// closes the connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // The address that answered, after redirects.
  const std::string& url() const;
  // The value of a header of the final response (name compared without case); the last one when repeated.
  std::optional<std::string> header(std::string_view name) const;

  // Reads the next bytes of the body into `buffer`; 0 means the body has ended.
  // Throws Error (timeout, read) when the transfer fails.
  std::size_t read(std::span<char> buffer);

  // The rest of the body as text: at most `max_bytes` bytes and valid UTF-8, else Error.
  std::string read_text(std::size_t max_bytes);

  struct Transfer;

 private:
  friend Response get(std::string_view url, const Options& options);
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// Sends a GET request and waits for the final response's headers. Throws Error
// when the request fails: not https, resolution, connection, TLS, time-out, too
// many redirects, or a status of 400 or above.
Response get(std::string_view url, const Options& options);

// get() and read_text() in one.
std::string get_text(std::string_view url, const Options& options, std::size_t max_bytes);

}  // namespace varn::http
