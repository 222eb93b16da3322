/*
 * Runs one GET over libcurl's multi interface on the caller's thread and turns curl's push
 * callbacks into a pull-style read(). get() sets up a Transfer and pumps it until the final
 * response's headers are in; later reads lend the Transfer their buffer and pump until the body
 * callback has put bytes there. With no room in a lent buffer the callback pauses the transfer, so
 * the body does not pile up in memory. The Transfer must stay at one heap address, because curl
 * keeps pointers to it and to its error buffer; moving a Response moves only the owning pointer.
 */
#include "varn/http/client.hpp"

#include "varn/http/text.hpp"
#include "varn/platform/utf8.hpp"

#include "curl_library.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace varn::http {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " seconds";
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

struct Response::Transfer {
  // Initialised first, so a library that fails to load throws before any handle exists.
  const detail::Curl& curl = detail::curl();
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Options options;
  std::string requested_url;
  std::string final_url;
  // Filled by curl when it has details of a failure; while it is empty, the error builders use the
  // general text for the result code.
  char error_text[CURL_ERROR_SIZE] = {};

  // Headers of the response being received; once `headers_done`, of the final one.
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;
  long status = 0;

  // When the total time-out runs out; none without one.
  std::optional<std::chrono::steady_clock::time_point> give_up_at;

  bool done = false;
  CURLcode result = CURLE_OK;
  bool paused = false;
  bool activity = false;  // bytes arrived since the last check

  // Where the body goes while read() waits; the rest of one oversized chunk waits in `overflow`.
  char* target = nullptr;
  std::size_t target_size = 0;
  std::size_t target_filled = 0;
  // Non-empty only between a chunk larger than the caller's buffer and the reads that drain it;
  // `overflow_pos` marks the first byte not yet handed out.
  std::vector<char> overflow;
  std::size_t overflow_pos = 0;

  // The easy handle leaves the multi handle before either is freed, the order libcurl asks for.
  // The null checks cover get() throwing when only one of the two could be made.
  ~Transfer() {
    if (multi && easy) curl.multi_remove_handle(multi, easy);
    if (easy) curl.easy_cleanup(easy);
    if (multi) curl.multi_cleanup(multi);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->body(data, size * count);
  }

  // Returns the full length on every path, because curl takes any other count as a failure and
  // aborts the transfer.
  std::size_t header_line(std::string_view raw) {
    activity = true;
    if (headers_done) return raw.size();  // trailers
    std::string_view line = trim(raw);
    // A status line opens a new response, so headers of an earlier hop are dropped: after a 302
    // followed by a 200, only those of the 200 remain.
    if (line.starts_with("HTTP/")) {
      headers.clear();
      return raw.size();
    }
    // The blank line closes one header block, and the status code decides whether another response
    // follows it.
    if (line.empty()) {
      long code = 0;
      curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      // An interim answer such as 100 is followed by the real one on the same connection.
      if (code >= 100 && code < 200) return raw.size();
      // Only a 3xx with a Location leads to another request. One without it, such as a 304, counts
      // as the final response. When curl refuses to follow a redirect, `headers_done` stays false
      // and get() reports curl's result instead.
      bool redirect = code >= 300 && code < 400 && header_value("location").has_value();
      if (!redirect) {
        headers_done = true;
        status = code;
      }
      return raw.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return raw.size();
  }

  // Takes a chunk whole or, by pausing, not at all; curl keeps a refused chunk and delivers it
  // again once read() resumes the transfer.
  std::size_t body(char* data, std::size_t n) {
    activity = true;
    if (target == nullptr || target_filled == target_size) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t room = target_size - target_filled;
    if (n <= room) {
      std::memcpy(target + target_filled, data, n);
      target_filled += n;
      return n;
    }
    // The buffer already holds bytes, so read() can return those and this chunk waits inside curl.
    // Splitting therefore starts only with an empty buffer, and read() lends one only after
    // `overflow` is drained, so the assignment below never discards unread bytes.
    if (target_filled > 0) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // For a 1000-byte buffer and a 1500-byte chunk, 1000 bytes go to the caller and 500 to
    // `overflow`, which the next read() serves without touching the network.
    std::memcpy(target, data, room);
    target_filled = room;
    overflow.assign(data + room, data + n);
    overflow_pos = 0;
    return n;
  }

  std::optional<std::string> header_value(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
      if (iequals(it->first, name)) return it->second;
    }
    return std::nullopt;
  }

  // Drives the transfer until `ready()` holds or it has finished. Throws a
  // time-out when no bytes arrive for the read time-out.
  template <typename Ready>
  void pump(Ready ready) {
    using clock = std::chrono::steady_clock;
    // Starts afresh with every pump, so time the caller spends between reads does not count
    // towards the read time-out. It does count towards `give_up_at`, which is a fixed moment.
    auto deadline = clock::now() + options.read_timeout;
    while (true) {
      int running = 0;
      activity = false;
      CURLMcode mc = curl.multi_perform(multi, &running);
      if (mc != CURLM_OK) throw Error(ErrorKind::other, curl.multi_strerror(mc));
      int left = 0;
      // The transfer's own result arrives only through this queue; multi_perform's return value
      // covers just the multi handle.
      while (CURLMsg* msg = curl.multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          result = msg->data.result;
        }
      }
      // Checked before the time-outs, so data that has just arrived wins over an expired deadline.
      // Returning does not mean success: the caller must look at `result` when its condition does
      // not hold.
      if (ready() || done) return;
      auto now = clock::now();
      if (activity) deadline = now + options.read_timeout;
      if (now >= deadline) {
        throw Error(ErrorKind::timeout, "no data received for " + seconds_text(options.read_timeout));
      }
      if (give_up_at && now >= *give_up_at) {
        throw Error(ErrorKind::timeout, "no complete answer within " + seconds_text(*options.total_timeout));
      }
      const auto until = give_up_at ? std::min(deadline, *give_up_at) : deadline;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      // At least 1 ms, because a remainder below that is cut to 0 and the loop would spin; at most
      // one second per wait. Socket activity ends the wait sooner.
      curl.multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
    }
  }

  // For failures before the final headers. get() has already checked the first address, so an
  // unsupported protocol here points to a redirect.
  Error request_error() const {
    std::string detail = error_text[0] ? std::string(error_text) : std::string(curl.easy_strerror(result));
    switch (result) {
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Error(ErrorKind::not_https, "refused a redirect to a non-https address (" + detail + ")");
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return Error(ErrorKind::resolve, detail);
      case CURLE_COULDNT_CONNECT:
        return Error(ErrorKind::connect, detail);
      case CURLE_OPERATION_TIMEDOUT:
        return Error(ErrorKind::timeout, detail);
      case CURLE_TOO_MANY_REDIRECTS:
        return Error(ErrorKind::too_many_redirects, detail);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return Error(ErrorKind::tls, detail);
      default:
        return Error(ErrorKind::read, detail);
    }
  }

  // For failures while the body is read, where only a time-out is told apart from the rest.
  Error read_error() const {
    std::string detail = error_text[0] ? std::string(error_text) : std::string(curl.easy_strerror(result));
    return Error(result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::read, detail);
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return transfer_->status; }
const std::string& Response::url() const { return transfer_->final_url; }

std::optional<std::string> Response::header(std::string_view name) const { return transfer_->header_value(name); }

// Serves leftover bytes first, then a finished transfer's outcome, and only then lends the buffer
// to the callback and drives the network.
std::size_t Response::read(std::span<char> buffer) {
  Transfer& t = *transfer_;
  if (buffer.empty()) return 0;
  // Must come before the `done` check, since the transfer may have finished while part of its last
  // chunk is still here.
  if (t.overflow_pos < t.overflow.size()) {
    std::size_t n = std::min(buffer.size(), t.overflow.size() - t.overflow_pos);
    std::memcpy(buffer.data(), t.overflow.data() + t.overflow_pos, n);
    t.overflow_pos += n;
    if (t.overflow_pos == t.overflow.size()) {
      t.overflow.clear();
      t.overflow_pos = 0;
    }
    return n;
  }
  if (t.done) {
    if (t.result != CURLE_OK) throw t.read_error();
    return 0;
  }
  t.target = buffer.data();
  t.target_size = buffer.size();
  t.target_filled = 0;
  // Takes the buffer back on every exit, a throwing pump() included, so that no later callback
  // writes into memory the caller may have released.
  struct Reset {
    Transfer& t;
    ~Reset() { t.target = nullptr, t.target_size = 0; }
  } reset{t};
  if (t.paused) {
    // Cleared before the call, because the callback may run inside easy_pause and set it again.
    t.paused = false;
    t.curl.easy_pause(t.easy, CURLPAUSE_CONT);  // may hand over the held chunk at once
  }
  if (t.target_filled == 0) t.pump([&] { return t.target_filled > 0; });
  // Bytes that came in before a failure are returned first; the next call finds `done` set and
  // throws the error.
  if (t.target_filled > 0) return t.target_filled;
  if (t.result != CURLE_OK) throw t.read_error();
  return 0;
}

std::string Response::read_text(std::size_t max_bytes) {
  std::string text;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    std::size_t n = read(buffer);
    if (n == 0) break;
    // Compares with the room left instead of adding sizes, so a very large limit cannot overflow.
    // With a limit of 100 and 60 bytes held, 40 more pass and 41 throw.
    if (n > max_bytes - std::min(max_bytes, text.size())) {
      throw Error(ErrorKind::too_large, "response body is larger than " + std::to_string(max_bytes) + " bytes");
    }
    text.append(buffer.data(), n);
  }
  // Checked on the whole text, since a chunk may end in the middle of a multi-byte character.
  if (!platform::is_valid_utf8(text)) throw Error(ErrorKind::not_text, "response body is not valid utf-8");
  return text;
}

Response get(std::string_view url, const Options& options) {
  if (!is_https_url(url)) {
    throw Error(ErrorKind::not_https, "refused a non-https address: " + std::string(url));
  }
  auto t = std::make_unique<Response::Transfer>();
  t->options = options;
  // The clock starts before the connection is made and keeps running through later reads of the
  // body.
  if (options.total_timeout) t->give_up_at = std::chrono::steady_clock::now() + *options.total_timeout;
  t->requested_url = std::string(url);
  const detail::Curl& curl = t->curl;
  // Stored in the Transfer at once, so every throw below frees them through its destructor.
  t->easy = curl.easy_init();
  t->multi = curl.multi_init();
  if (!t->easy || !t->multi) throw Error(ErrorKind::other, "could not set up the http client");

  CURL* e = t->easy;
  // curl copies string options, so `options` and the local `ca` need not outlive this function.
  curl.easy_setopt(e, CURLOPT_URL, t->requested_url.c_str());
  curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // One request per connection; HTTP/1.1 keeps pausing a transfer simple.
  curl.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Applies to each redirect target, which the check at the top of get() never sees.
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  // Without this a proxy's answer to CONNECT would reach header_line(), where its blank line could
  // pass for the end of the final headers.
  curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (!options.user_agent.empty()) curl.easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  // An empty proxy string makes libcurl ignore the proxy variables of the environment.
  if (!options.use_environment_proxy) curl.easy_setopt(e, CURLOPT_PROXY, "");
  std::string ca = options.ca_file ? options.ca_file->string() : std::string();
  if (options.ca_file) curl.easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

  if (curl.multi_add_handle(t->multi, e) != CURLM_OK) throw Error(ErrorKind::other, "could not start the request");
  Response::Transfer& tr = *t;
  tr.pump([&] { return tr.headers_done; });
  // The transfer ended without a final response. If the headers did arrive, a failure in the same
  // round is left for read() to report.
  if (!tr.headers_done) {
    if (tr.result != CURLE_OK) throw tr.request_error();
    throw Error(ErrorKind::read, "connection closed before a response arrived");
  }
  // The string belongs to the easy handle, so it is copied.
  char* effective = nullptr;
  curl.easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  tr.final_url = effective ? effective : tr.requested_url;
  if (tr.status >= 400) {
    throw Error(ErrorKind::status, "http status " + std::to_string(tr.status) + " from " + tr.final_url, tr.status);
  }
  // A transfer that ended right after its headers (an empty body) is read as such by read().
  return Response(std::move(t));
}

std::string get_text(std::string_view url, const Options& options, std::size_t max_bytes) {
  return get(url, options).read_text(max_bytes);
}

}  // namespace varn::http
