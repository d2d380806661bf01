// The local HTTP/1.1 listener. Every connection lives on one I/O context that a small fixed
// pool of threads runs: headers, bodies read ahead of their handler and event streams wait there
// without holding a thread. Handlers, which may block (operations, disk work), run on bounded
// worker pools. Open connections are capped in all and per source address, and every read has a
// deadline. Requests are sorted from their headers: refused, open (no run token or session:
// the page's files, the login) or proven, and proven ones are the owner's (the run token on
// this computer) or another caller's. Each kind has workers of its own, so none waits behind
// another: answers from the headers alone (the page's files, refusals), logins (sources that
// failed before served last), the owner's calls, and everyone else's, where one source holds
// at most a share. Bodies read ahead are held within budgets of their kind (the owner's own,
// everyone else's with a share per source, the open requests' small one); a body that does not
// arrive at a modest rate gives its room back. Only a proven request earns its connection a
// place at the caps; among the others, one whose answer waits for a client that does not take
// it makes room first. What the program holds of answers that their clients do not take is
// bounded for every kind of caller; the page's files go out from the bytes the program
// carries, never copied, and files on disk from the disk as the client takes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "web/http.h"

namespace qv::web {

// What the admission hook decides from a request's headers.
struct Admission {
  enum Kind {
    kRefused,  // answered by its handler from the headers; no body read; the connection closes
    kOpen,     // served without the run token or a session
    kProven,   // carries the run token or a session: its connection keeps its place at a cap
  };
  Kind kind = kRefused;
  // For open requests, the largest body taken: one declared larger is answered from its
  // headers (400 when no body is taken at all, else 413), a chunked one that grows past it 413.
  std::size_t max_body = 0;
  // A proven request of the owner: its workers and body budget are ones no other caller takes.
  bool owner = false;
  // An open request served only after the others waiting (a login of a source that has
  // failed before).
  bool later = false;
  Admission() = default;
  Admission(Kind k, std::size_t max = 0) : kind(k), max_body(max) {}
  // NOLINTNEXTLINE: yes/no hooks, such as a bearer check of a local endpoint, let in as the owner
  Admission(bool admitted) : kind(admitted ? kProven : kRefused), owner(admitted) {}
  static Admission Owner() {
    Admission a(kProven);
    a.owner = true;
    return a;
  }
};

struct HttpServerOptions {
  // A request's line and headers must arrive in this from its first byte (a connection's first
  // request: from its opening).
  std::chrono::milliseconds header_timeout{10000};
  // A kept-alive connection waits this long for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{10000};
  std::chrono::milliseconds body_idle{30000};       // a body that sends nothing this long ends
  std::chrono::milliseconds write_timeout{30000};   // a client that takes nothing this long is cut
  std::size_t max_conns = 0;               // open connections in all; 0: sized from the file limit
  std::size_t max_conns_per_lan = 48;      // per source address that is not loopback
  std::size_t max_conns_per_loopback = 0;  // per loopback address; 0: the total cap
  // Bodies up to this size are read on the loop before their handler runs; larger (and chunked)
  // bodies stream to the handler.
  std::size_t read_ahead_limit = (8u << 20) + (64u << 10);
  // Bytes of the owner's bodies read ahead that may be held at once; further requests wait for
  // room.
  std::size_t body_budget = 48u << 20;
  // The same for every other proven caller, of which one source holds at most a quarter (or
  // one body of the read-ahead size). Such a body must keep arriving at `lan_body_rate` bytes
  // a second on average once `lan_body_grace` has passed, or it is answered 408 and its room
  // goes back.
  std::size_t lan_body_budget = 24u << 20;
  std::size_t lan_body_rate = 16u << 10;
  std::chrono::milliseconds lan_body_grace{5000};
  // How long a request may wait for room in the budget before it is answered 503.
  std::chrono::milliseconds budget_wait{300000};
  // Paths whose whole request, body included, must arrive within the header deadline.
  std::vector<std::string> quick_paths{"/api/login"};
  // Decides from a request's headers (on the loop, so quickly) whether it may go on. A refused
  // request is handed to the handler with `admitted` false and an empty body: nothing of its
  // body is read or held, and its connection closes after the answer. Until a connection has
  // had a proven request it is among the first to make room at the connection caps (idle ones
  // first, then the oldest). Without a hook every request is proven.
  std::function<Admission(const Request&)> admit;
  // Bodies of open requests: bytes held at once in all and per source address, and how long
  // after its head the whole body may take. A body that came whole with its head is always
  // taken; one that does not fit takes the place of a body that is arriving too slowly to be
  // whole in time (that one is answered 408), and only when there is none is it answered 503.
  std::size_t open_body_budget = 256u << 10;
  std::size_t open_body_share = 16u << 10;
  std::chrono::milliseconds open_body_deadline{5000};
  // Bytes of the answers to requests without the run token or a session that the program holds
  // because their clients did not take them at once, in all (the page's files are sent from
  // where they lie, so mostly heads count). Past it the connections whose answers have waited
  // longest are ended, as is one whose answer alone is larger. One connection has one answer
  // out at a time: its next request is read once that one has gone.
  std::size_t open_reply_budget = 16u << 20;
  // The same for the answers to the owner's requests, and again for every other proven
  // caller's (files are sent from the disk as the client takes them, so they count only their
  // heads), except that one answer larger than this still goes out while no other waits.
  std::size_t reply_budget = 32u << 20;
  int io_threads = 0;    // 0: the number of cores, at least 2
  int workers = 0;       // handlers of the owner's requests running at once; 0: 32
  int lan_workers = 16;  // handlers of other proven requests running at once
  int lan_worker_share = 4;  // of those, at most this many for one source address
  int open_workers = 4;      // handlers of open requests with a body (the login) running at once
  int page_workers = 4;      // handlers of requests answered from their headers (the page's files)
  // Requests whose body always streams to the handler (uploads, which keep their own idle
  // limit and may be large), whatever their size.
  std::function<bool(const Request&)> stream_body;
};

// Figures for tests and benchmarks.
struct HttpServerStats {
  std::size_t open = 0;     // connections open now
  std::size_t refused = 0;  // connections closed at once over a cap
  std::size_t budget_used = 0;  // the owner's body budget and everyone else's together
  std::size_t max_conns = 0;
  std::size_t evicted = 0;  // connections closed to make room for a new one at a cap
  std::size_t open_budget_used = 0;
  std::size_t slow_cut = 0;       // bodies answered 408 to make room for others
  std::size_t unproven_idle = 0;  // unproven connections waiting for a request
  std::size_t open_reply_used = 0;  // bytes held of answers to unproven requests not yet taken
  std::size_t reply_used = 0;       // the same of answers to proven requests
  std::size_t unread_cut = 0;       // connections ended for answers they did not take
  std::size_t queued = 0;           // requests read and waiting for a worker
};

class HttpServer {
 public:
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on host:port. With fallback, a failure retries on a port the system picks.
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int port,
                                                    bool fallback = true);

  int port() const { return port_; }

  // Starts accepting and serving with the handler. Returns at once.
  void Serve(Handler handler, HttpServerOptions opts = {});

  // Stops accepting, ends every connection and joins every thread. Safe to call twice; not
  // from a handler.
  void Stop();

  HttpServerStats Stats() const;

  struct Impl;

 private:
  HttpServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The connection cap for a soft open-file limit: room is left for the program's other files.
std::size_t ConnCapFor(std::size_t soft_file_limit);

// Raises the soft open-file limit to the hard one; returns the limit now in force.
std::size_t RaiseOpenFileLimit();

}  // namespace qv::web
