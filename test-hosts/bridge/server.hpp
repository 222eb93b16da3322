// The bridge's loopback server: the embedded page over HTTP with the app scheme's rules, and
// one WebSocket endpoint ("/ws?token=…") that carries command lines in and answer and event
// lines out. Only 127.0.0.1, only GET, only the page's own origin, only with the token.
#pragma once

#include <asio.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "varn/shell/assets.hpp"

namespace varn::bridge {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string header(std::string_view name) const;  // case-insensitive; empty when absent
  std::vector<std::pair<std::string, std::string>> headers;
};

// Parses the request head (everything before the blank line); nothing when malformed.
std::optional<HttpRequest> parse_request_head(std::string_view head);

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b);

class Server {
 public:
  using MessageHandler = std::function<void(std::string_view text)>;

  Server(shell::AssetTable assets, std::string policy, std::string token, MessageHandler on_message);
  // Stops accepting and ends every connection before it returns.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on a free port and starts accepting on a thread of its own.
  void start();
  unsigned short port() const { return port_; }

  // Sends one text message to every open WebSocket.
  void broadcast(std::string_view text);

 private:
  struct Peer;
  void accept_loop();
  void serve(std::shared_ptr<asio::ip::tcp::socket> socket);
  void serve_websocket(const std::shared_ptr<Peer>& peer, std::string buffered);

  void serve_connection(std::shared_ptr<asio::ip::tcp::socket> socket);

  shell::AssetTable assets_;
  std::string policy_;
  std::string token_;
  MessageHandler on_message_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;

  std::thread accept_thread_;

  std::mutex peers_mutex_;
  std::set<std::shared_ptr<Peer>> peers_;

  // Every connection being served, each on a thread of its own; the destructor ends them.
  std::mutex connections_mutex_;
  std::condition_variable connection_ended_;
  std::set<asio::ip::tcp::socket*> connections_;
};

}  // namespace varn::bridge
