/*
 * Answers each connection on a thread of its own: the acceptor thread starts it, and it reads one
 * request, records it, looks up a handler by exact target, sends the reply and closes the socket.
 * Routes may be added and recorded requests read from the test's thread while this goes on, so one
 * mutex guards what the threads share. The destructor must wake every thread blocked on a socket
 * or on a stall before it joins them. A separate helper finds a loopback port for tests that need
 * a refused connection.
 */
#pragma once
// An HTTP server on 127.0.0.1 (an ephemeral port) for the client's tests: a
// table of replies by path, each of which can be sized, chunked or closed
// by the end of the connection, break off after some bytes, reset the
// connection before answering, stall until the server stops (before the
// head or after some body bytes), or send its body over and over for ever.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// Describes one reply, faults included; the fields are combined in TestServer::answer(), where
// reset_before_head is tested first, then stall, and only then is a head sent.
struct ServedReply {
  enum class Framing { sized, chunked, until_close };

  unsigned status = 200;
  std::string reason = "Whatever";  // the client must not read it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::sized;
  std::size_t chunk_size = 4096;           // of each chunk or write
  // Capped at the body's size. Content-Length still gives the full length, so with sized framing
  // the client sees the body end early.
  std::optional<std::size_t> break_after;  // body bytes sent before the connection closes
  bool reset_before_head = false;
  bool stall = false;                      // reads the request and never answers
  std::optional<std::size_t> stall_after;  // body bytes sent before it goes quiet, connection open
  // The body needs at least one byte, since the loop that repeats it ends only when a send fails.
  bool endless = false;                    // the body, repeated until the client goes away
  std::chrono::milliseconds pause{0};      // between chunks or writes
  // Used with sized framing only; the other framings send no Content-Length of their own.
  std::optional<std::size_t> declared_length;  // a Content-Length other than the body's

  static ServedReply json(unsigned status, std::string body) {
    ServedReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }
  // The body stays empty, so the sized framing sends Content-Length: 0.
  static ServedReply redirect(unsigned status, std::string location) {
    ServedReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
  }
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and fields, as sent
  std::string body;

  // The value of the first field of that name (case-insensitive), if any.
  std::optional<std::string> field(std::string_view name) const {
    // Starting at the first CRLF skips the request line. In "GET / HTTP/1.1\r\nHost: x\r\n" the
    // CRLFs are at 14 and 23, so the field text is the 7 characters from 16; at 23 nothing follows
    // and the loop stops.
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
      const std::size_t start = line + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string text = head.substr(start, end - start);
      const std::size_t colon = text.find(':');
      // Comparing lengths first keeps a name that is only a prefix from matching, and keeps the
      // index below within both strings.
      if (colon != std::string::npos && colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i)
          same = same && std::tolower(text[i]) == std::tolower(name[i]);
        if (same) {
          std::size_t v = colon + 1;
          while (v < text.size() && text[v] == ' ') ++v;
          return text.substr(v);
        }
      }
      line = end;
    }
    return std::nullopt;
  }
  // Names come in the order and case they were sent, repeated ones included, so a test can check
  // for duplicates.
  std::vector<std::string> field_names() const {
    std::vector<std::string> names;
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
      const std::size_t start = line + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string text = head.substr(start, end - start);
      if (!text.empty()) names.push_back(text.substr(0, text.find(':')));
      line = end;
    }
    return names;
  }
};

class TestServer {
 public:
  using Handler = std::function<ServedReply(const ReceivedRequest&)>;

  // With a certificate and key (PEM files), the server speaks TLS.
  explicit TestServer(const std::string& cert_file = {}, const std::string& key_file = {}) {
    if (!cert_file.empty()) {
      tls_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(tls_, cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("certificate");
      }
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it was.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listener and the TLS context at once. The socket
    // already listens, so a client may connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Wakes threads blocked in a read or write on these sockets. They are only shut down here;
      // each serving thread closes its own.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The acceptor is the only thread that adds to connections_, so once it is joined the list can
    // be walked without the lock. Holding the lock here would deadlock, as serve() takes it before
    // it ends.
    acceptor_.join();
    for (auto& t : connections_) t.join();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const { return port_; }
  std::string base(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ != nullptr ? "https://" : "http://") + host + ":" +
           std::to_string(port_);
  }

  void on(const std::string& target, const ServedReply& reply) {
    on(target, [reply](const ReceivedRequest&) { return reply; });
  }
  // Replaces any earlier handler for the target. Handlers run on connection threads, possibly
  // several at once, so whatever they capture by reference must outlive the server.
  void on(const std::string& target, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(handler);
  }

  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Held from the check of stopping_ until the socket is listed: a connection is either seen
      // by the destructor's shutdown or closed here, never missed by both.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The connection being served by this thread, when it speaks TLS.
  static SSL*& current_tls() {
    // Each connection has its own thread, so a thread-local pointer lets receive() and send_all()
    // choose between TLS and plain sockets without being passed the session. It stays null when
    // the handshake fails.
    thread_local SSL* ssl = nullptr;
    return ssl;
  }
  static ssize_t receive(int fd, char* buffer, std::size_t size) {
    if (SSL* ssl = current_tls()) return SSL_read(ssl, buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a plain
      // connection closed by the client into an error return instead of a SIGPIPE that would end
      // the test program.
      const ssize_t n = current_tls() != nullptr
                            ? SSL_write(current_tls(), bytes.data(), static_cast<int>(bytes.size()))
                            : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Gives nothing when the connection ends before the head, or the body promised by
  // Content-Length, is complete; such a request is neither recorded nor answered.
  std::optional<ReceivedRequest> read_request(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = receive(fd, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    // Keeps the CRLF of the last field but not the blank line, which is the form the field walks
    // in ReceivedRequest expect.
    request.head = data.substr(0, head_end + 2);
    const std::size_t space = request.head.find(' ');
    request.method = request.head.substr(0, space);
    request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
    const auto length = request.field("Content-Length");
    const std::size_t wanted = length ? std::stoul(*length) : 0;
    // Reads may run past the head, so the body starts with what has already arrived and only the
    // rest is waited for.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < wanted) {
      const ssize_t n = receive(fd, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
  }

  void pause(const ServedReply& reply) {
    if (reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
  }

  void answer(int fd, const ServedReply& reply) {
    if (reply.reset_before_head) {
      // Lingering for zero seconds makes the close() in serve() send a reset rather than an
      // orderly end.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;
    }
    if (reply.stall) {
      std::unique_lock lock(mutex_);
      // The wait releases the mutex, so other connections go on being served. stopping_ is set
      // under the same mutex, so the wake-up cannot be lost.
      stopped_.wait(lock, [this] { return stopping_; });
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status);
    head.append(" ").append(reply.reason).append("\r\n");
    for (const auto& [name, value] : reply.headers)
      head.append(name).append(": ").append(value).append("\r\n");
    if (reply.framing == ServedReply::Framing::sized) {
      head +=
          "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) +
          "\r\n";
    } else if (reply.framing == ServedReply::Framing::chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    // serve() handles a single request per connection, so the client must not try to reuse it.
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head)) return;
    // break_after wins over stall_after for the byte count, and neither goes past the body. A body
    // of 10000 bytes with break_after 5000 and chunk_size 4096 goes out as pieces of 4096 and 904.
    const std::size_t limit =
        std::min(reply.break_after.value_or(reply.stall_after.value_or(reply.body.size())),
                 reply.body.size());
    const std::size_t step = std::max<std::size_t>(reply.chunk_size, 1);
    for (std::size_t at = 0; at < limit || reply.endless; at += step) {
      // Wraps to the start after the last piece: with 10 bytes and steps of 4, pieces of 4, 4 and
      // 2 are sent, at reaches 12 and returns to 0.
      if (reply.endless && at >= limit) at = 0;
      const std::string piece = reply.body.substr(at, std::min(step, limit - at));
      bool sent;
      if (reply.framing == ServedReply::Framing::chunked) {
        char size[32];
        // Chunk sizes are hexadecimal: a piece of 4096 bytes is announced as 1000.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        sent = send_all(fd, size) && send_all(fd, piece) && send_all(fd, "\r\n");
      } else {
        sent = send_all(fd, piece);
      }
      if (!sent) return;
      pause(reply);
    }
    if (reply.stall_after) {
      std::unique_lock lock(mutex_);
      stopped_.wait(lock, [this] { return stopping_; });
      return;
    }
    // The zero-size chunk marks a complete body, so it is left out after break_after to make the
    // client see a truncated one.
    if (reply.framing == ServedReply::Framing::chunked && !reply.break_after)
      send_all(fd, "0\r\n\r\n");
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) current_tls() = ssl;
    }
    if (auto request =
            (tls_ == nullptr || current_tls() != nullptr) ? read_request(fd) : std::nullopt) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a client that has its reply can count on the
        // request being in requests().
        requests_.push_back(*request);
        const auto it = routes_.find(request->target);
        // Copied out so that it runs without the lock: a handler may then call on() or requests()
        // without deadlock, and a slow one holds up no other connection.
        if (it != routes_.end()) handler = it->second;
      }
      ServedReply reply;
      if (handler) {
        reply = handler(*request);
      } else {
        reply.status = 404;
        reply.body = "no route for " + request->target;
      }
      answer(fd, reply);
    }
    if (ssl != nullptr) {
      if (current_tls() != nullptr) SSL_shutdown(ssl);
      SSL_free(ssl);
      current_tls() = nullptr;
    }
    // Unlisting and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has been closed and given to something else.
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }

  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, open_, routes_ and requests_, and connections_ while the acceptor runs.
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::map<std::string, Handler> routes_;
  std::vector<ReceivedRequest> requests_;
};

// A loopback port with nothing listening on it.
inline unsigned short closed_port() {
  // This socket is bound only to learn a free port number. It never listens, and it is closed
  // before the number is returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace testing_support
