/*
 * Relays JSON-RPC lines from an input descriptor to a loopback HTTP endpoint and prints the
 * answers, one per line. The calling thread reads and parses, registers requests by id and queues
 * what is to be forwarded; worker threads look up port and token afresh for each forward, post the
 * line and print what comes back. What an initialize teaches (client name, session, protocol
 * version) is shared under one mutex and shapes the headers of later forwards. Workers run in
 * parallel, so answers may leave out of order. At the end of input leftovers are cancelled and the
 * threads joined.
 */
#include "mcp/bridge.h"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "atomicfile/nofollow.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/syswords.h"
#include "dl/client.h"
#include "mcp/internal.h"
#include "mcp/service.h"

namespace qv::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "Quarvane MCP：";
constexpr std::string_view kNotFound =
    "没有找到运行着的 Quarvane：先打开 Quarvane（就是这个 quarvane 程序），在「设置 → AI（可选）→ "
    "MCP 接口」里打开 MCP 接口，再让 AI 重试。";
constexpr std::string_view kTokenMsg =
    "读不出 Quarvane 的 MCP 令牌：Quarvane 和这个 AI 工具要是同一个系统用户在用；也可以在 "
    "Quarvane 的「设置 → AI（可选）→ MCP 接口」里重置令牌。";

// Works byte by byte, so UTF-8 text gets one escape per byte: "é" (C3 A9) becomes "%C3%A9".
std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Compact(std::string_view text, bool* ok) {
  Json j = ParseJsonOrDiscarded<Json>(text);
  *ok = !j.is_discarded();
  return *ok ? DumpJSON(j) : std::string();
}

class Run {
 public:
  explicit Run(BridgeOptions opt) : opt_(std::move(opt)) {
    dl::ClientOptions co;
    co.connect_timeout = std::chrono::seconds(3);
    co.header_timeout = std::chrono::seconds(300);
    http_ = std::make_unique<dl::Client>(co);
    if (!opt_.alive) opt_.alive = ProcessAlive;
    // At least one worker, whatever the option says: with none, a queued job would keep busy_
    // above zero and Finish would wait for ever.
    for (int i = 0; i < std::max(1, opt_.workers); ++i) {
      workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
    }
  }

  // pending holds the unfinished tail between reads: a chunk "A\nB" dispatches "A" and keeps "B"
  // until its newline or the end of input. A read error is noted and then treated like the end, so
  // the result is Ok either way.
  Status Go() {
    Note(fmt::format("把 stdio 转给 {} 下运行着的 Quarvane", opt_.base.string()), true);
    std::string buf;
    std::string pending;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(opt_.in, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        Note(std::string("读标准输入失败： ") + SystemWords(errno), false);
        break;
      }
      if (n == 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        Dispatch(line);
      }
    }
    if (!pending.empty()) Dispatch(pending);
    Finish();
    return Ok();
  }

 private:
  struct Job {
    std::string line;
    std::string key;  // empty: not tracked
    std::string method;
    Json params;
    std::optional<Json> id;
    std::stop_source stop;
  };

  void Dispatch(std::string line) {
    std::string_view t = TrimSpace(line);
    if (t.empty()) return;
    auto job = std::make_shared<Job>();
    job->line = std::string(t);
    if (t.front() == '[') {
      Submit(job);
      return;
    }
    Json msg;
    try {
      auto parsed = ParseJsonNamed<Json>(t, t.size(), "消息");
      if (!parsed) throw std::runtime_error(parsed.error().message);
      msg = std::move(*parsed);
      if (!msg.is_object()) throw std::runtime_error("不是 JSON 对象");
    } catch (const std::exception& e) {
      Write(fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":-32700,"message":{}}}}})",
                        DumpJSON(Json(std::string("不是合法的 JSON：") + JsonExceptionText(e)))));
      return;
    }
    if (auto m = msg.find("method"); m != msg.end() && m->is_string()) job->method = *m;
    if (auto p = msg.find("params"); p != msg.end() && p->is_object()) job->params = *p;
    // Handled here and not forwarded: stopping the job makes Forward drop its answer. An id that
    // has already finished is no longer in the map and is ignored.
    if (job->method == "notifications/cancelled") {
      if (auto rid = job->params.find("requestId"); rid != job->params.end()) {
        std::string key = DumpJSON(*rid);
        std::lock_guard lock(mu_);
        if (auto it = inflight_.find(key); it != inflight_.end()) {
          it->second->stop.request_stop();
          inflight_.erase(it);
        }
      }
      return;
    }
    if (job->method == "initialize") {
      if (auto ci = job->params.find("clientInfo"); ci != job->params.end()) {
        Identity id = ParseIdentity(DumpJSON(*ci));
        if (!id.name.empty()) {
          std::lock_guard lock(mu_);
          client_ = id.name;
        }
      }
    }
    // Tracked only with a method and an id that is a string or a number. The key is the id as JSON
    // text, so 1 and "1" stay apart.
    if (auto idm = msg.find("id");
        idm != msg.end() && !job->method.empty() && ValidID(DumpJSON(*idm))) {
      job->id = *idm;
      job->key = DumpJSON(*idm);
      std::lock_guard lock(mu_);
      if (auto it = inflight_.find(job->key); it != inflight_.end()) {
        it->second->stop.request_stop();
      }
      // Registered before Submit: a fast worker could otherwise finish first and leave an entry
      // behind that nobody removes.
      inflight_[job->key] = job;
    }
    Submit(job);
  }

  // busy_ counts jobs queued and running and rises under the same lock as the push, so Finish
  // cannot see zero while a job waits: 20 jobs on 16 workers make it 20. One notify is enough, as
  // only workers wait now; Finish runs later on the submitting thread.
  void Submit(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(qmu_);
      queue_.push_back(std::move(job));
      ++busy_;
    }
    qcv_.notify_one();
  }

  void Work(std::stop_token stop) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(qmu_);
        qcv_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Forward(*job);
      {
        std::lock_guard lock(mu_);
        if (!job->key.empty()) {
          auto it = inflight_.find(job->key);
          // After an id was reused the entry may belong to a newer job, so the pointers are
          // compared before it is removed.
          if (it != inflight_.end() && it->second == job) inflight_.erase(it);
        }
      }
      {
        std::lock_guard lock(qmu_);
        --busy_;
      }
      // Finish waits on the same condition as the workers; notify_one might wake a worker instead
      // and leave Finish asleep.
      qcv_.notify_all();
    }
  }

  // Waits up to 10 s for the forwards in progress, then cancels what is left and waits for it.
  void Finish() {
    {
      std::unique_lock lock(qmu_);
      qcv_.wait_for(lock, std::chrono::seconds(10), [&] { return busy_ == 0; });
    }
    {
      std::lock_guard lock(mu_);
      for (auto& [k, j] : inflight_) j->stop.request_stop();
    }
    {
      std::lock_guard lock(qmu_);
      for (auto& j : queue_) j->stop.request_stop();
    }
    // Cancelled jobs must still pass through a worker to bring busy_ down, so the threads are
    // stopped only after this wait.
    std::unique_lock lock(qmu_);
    qcv_.wait(lock, [&] { return busy_ == 0; });
    lock.unlock();
    for (auto& w : workers_) w.request_stop();
    qcv_.notify_all();
    workers_.clear();
  }

  // Read again for each forward, so a program restarted on another port is found without
  // restarting the bridge. The file must be an object with v 1, a port from 1 to 65535 and a
  // positive pid.
  Result<int> FindPort() {
    auto read = atomicfile::ReadRegular(opt_.dir / "runtime.json", kJsonStoredMax);
    if (!read) {
      if (read.error().Is(qv::code::kNotFound)) {
        return Fail(Error(404, "没有运行时文件（Quarvane 没打开，或者没打开 MCP 接口）"));
      }
      return Fail(Error(500, "读不了运行时文件：" + read.error().message));
    }
    Json j = ParseJsonOrDiscarded<Json>(*read, kJsonStoredMax);
    auto bad = [] { return Fail(Error(500, "运行时文件的格式不对")); };
    if (j.is_discarded() || !j.is_object()) return bad();
    if (!j.contains("v") || !j["v"].is_number_integer() || j["v"].get<long>() != 1) return bad();
    if (!j.contains("port") || !j["port"].is_number_integer()) return bad();
    long port = j["port"].get<long>();
    if (port < 1 || port > 65535) return bad();
    if (!j.contains("pid") || !j["pid"].is_number_integer() || j["pid"].get<long>() <= 0) {
      return bad();
    }
    // The file can outlive the process that wrote it, and its pid can pass to another program,
    // hence the check against the folder.
    if (auto st = opt_.alive(j["pid"].get<long>(), opt_.base); !st) {
      return Fail(Error(500, "运行时文件是上次留下的：" + st.error().message));
    }
    return static_cast<int>(port);
  }

  void Forward(Job& job) {
    const bool tracked = !job.key.empty();
    auto cancelled = [&] { return job.stop.stop_requested(); };
    // Each failure is noted, but a JSON-RPC error is written only while a tracked request still
    // waits for it. job.id is set whenever key is, so the dereference holds.
    auto fail = [&](int code, std::string_view message, const std::string& cause) {
      Note(cause.empty() ? std::string(message) : std::string(message) + Bracketed(cause), false);
      if (tracked && !cancelled()) {
        RpcError e{code, std::string(message), std::nullopt};
        Json err = {{"code", e.code}, {"message", e.message}};
        Write("{\"jsonrpc\":\"2.0\",\"id\":" + DumpJSON(*job.id) + ",\"error\":" + DumpJSON(err) +
              "}");
      }
    };
    auto port = FindPort();
    if (!port) return fail(-31000, kNotFound, port.error().message);
    auto tok = opt_.token ? opt_.token() : Result<std::string>(std::string());
    if (!tok) return fail(-31002, kTokenMsg, tok.error().message);
    if (tok->empty()) return fail(-31002, kTokenMsg, "没有令牌");

    dl::HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/mcp", *port);
    req.body = job.line;
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"},
                   {"Authorization", "Bearer " + *tok},
                   {"X-Quarvane-Bridge", opt_.version.empty() ? "1" : opt_.version}};
    std::string session, protocol, client;
    {
      std::lock_guard lock(mu_);
      session = session_;
      protocol = protocol_;
      client = client_;
    }
    if (!client.empty()) req.headers.emplace_back("X-Quarvane-Client", QueryEscape(client));
    std::string body_version;
    // A version in the message's own _meta wins over the remembered one and also keeps the session
    // id out below: such requests stand without a handshake. The endpoint refuses a header that
    // differs from the body.
    if (auto m = job.params.find("_meta"); m != job.params.end() && m->is_object()) {
      if (auto v = m->find("io.modelcontextprotocol/protocolVersion");
          v != m->end() && v->is_string()) {
        body_version = *v;
      }
    }
    if (!body_version.empty()) {
      req.headers.emplace_back("MCP-Protocol-Version", body_version);
    } else if (job.method != "initialize" && !protocol.empty()) {
      req.headers.emplace_back("MCP-Protocol-Version", protocol);
    }
    if (!job.method.empty()) req.headers.emplace_back("Mcp-Method", job.method);
    const char* name_key = job.method == "resources/read"                                ? "uri"
                           : (job.method == "tools/call" || job.method == "prompts/get") ? "name"
                                                                                         : nullptr;
    if (name_key) {
      if (auto n = job.params.find(name_key); n != job.params.end() && n->is_string()) {
        req.headers.emplace_back("Mcp-Name", EncodeHeader(n->get<std::string>()));
      }
    }
    if (!session.empty() && body_version.empty() && job.method != "initialize") {
      req.headers.emplace_back("Mcp-Session-Id", session);
    }
    auto resp = http_->Do(Context(job.stop.get_token()), req);
    // Checked before the error, since a forward broken off by a cancel would otherwise be reported
    // as a program that is not running.
    if (cancelled()) return;
    if (!resp) return fail(-31000, kNotFound, resp.error().message);
    if (resp->status == 202) return;
    std::vector<std::string> answers;
    // Each event's data lines are joined with a newline, and a blank line ends the event: "data:
    // {", "data: }" and a blank line give "{\n}". The flush after the loop takes a last event that
    // no blank line follows.
    if (resp->GetHeader("Content-Type").starts_with("text/event-stream")) {
      std::string data;
      std::istringstream in(resp->body);
      std::string line;
      auto flush = [&] {
        if (!data.empty()) answers.push_back(data);
        data.clear();
      };
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
          flush();
        } else if (line.starts_with("data:")) {
          std::string d = line.substr(5);
          if (d.starts_with(" ")) d.erase(0, 1);
          if (!data.empty()) data += "\n";
          data += d;
        }
      }
      flush();
    } else {
      answers.push_back(resp->body);
    }
    // Stored before the answer is written, so when a client that waits for it sends its next
    // message, session and version are already known.
    if (job.method == "initialize" && resp->status == 200) {
      Json j = ParseJsonOrDiscarded<Json>(resp->body, kJsonReplyMax);
      std::lock_guard lock(mu_);
      session_ = resp->GetHeader("Mcp-Session-Id");
      if (!j.is_discarded() && j.contains("result") && j["result"].is_object() &&
          j["result"].contains("protocolVersion") && j["result"]["protocolVersion"].is_string()) {
        protocol_ = j["result"]["protocolVersion"];
      }
    }
    for (const auto& a : answers) {
      bool ok = false;
      std::string note;
      std::string out = WithID(a, job.id, &ok, &note);
      if (!note.empty()) Note(note, false);
      if (ok) {
        bool array = !out.empty() && out.front() == '[';
        if ((tracked || array) && !cancelled()) Write(out);
      } else if (tracked) {
        std::string cause(TrimSpace(a));
        return fail(-32603, fmt::format("Quarvane 返回了看不懂的内容（HTTP {}）", resp->status),
                    cause);
      }
    }
  }

  // Returns the reparsed answer, with id put in where an error lacks one; otherwise the client
  // could not match it to its request. For id 7, {"jsonrpc":"2.0","error":{...}} gains "id":7.
  // Errors -31001 to -31003 also fill *note, which Forward shows on standard error.
  static std::string WithID(std::string_view answer, const std::optional<Json>& id, bool* ok,
                            std::string* note) {
    std::string compact = Compact(answer, ok);
    if (!*ok) return {};
    Json j = ParseJsonOrDiscarded<Json>(compact);
    if (!j.is_object()) return compact;
    if (j.contains("error") && j["error"].is_object()) {
      const Json& e = j["error"];
      if (e.contains("code") && e["code"].is_number_integer()) {
        long code = e["code"];
        if ((code == -31001 || code == -31002 || code == -31003) && e.contains("message") &&
            e["message"].is_string()) {
          *note = e["message"];
        }
      }
      if ((!j.contains("id") || j["id"].is_null()) && id) {
        Json out;
        out["jsonrpc"] = j.value("jsonrpc", "2.0");
        out["id"] = *id;
        for (auto& [k, v] : j.items()) {
          if (k != "jsonrpc" && k != "id") out[k] = v;
        }
        return DumpJSON(out);
      }
    }
    return compact;
  }

  // Ends the message with exactly one newline, since a line is a message here. The lock keeps the
  // lines of parallel workers whole, and the flush matters because output to a pipe would
  // otherwise sit in the buffer.
  void Write(std::string msg) {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    msg.push_back('\n');
    std::lock_guard lock(out_mu_);
    std::fwrite(msg.data(), 1, msg.size(), opt_.out);
    std::fflush(opt_.out);
  }

  // Drops a note equal to the one before it: A, A, B, A prints A, B, A. Takes mu_, which is not
  // recursive, so it must not be called with mu_ held.
  void Note(const std::string& text, bool banner) {
    if (!opt_.err) return;
    std::lock_guard lock(mu_);
    if (!banner && text == last_err_) return;
    if (!banner) last_err_ = text;
    std::string line = std::string(kPrefix) + (banner ? "" : " ") + text + "\n";
    std::fwrite(line.data(), 1, line.size(), opt_.err);
    std::fflush(opt_.err);
  }

  BridgeOptions opt_;
  std::unique_ptr<dl::Client> http_;
  // Guards session_, protocol_, client_, last_err_ and inflight_. It is never held together with
  // qmu_, so the two need no lock order.
  std::mutex mu_;
  std::mutex out_mu_;
  std::string session_, protocol_, client_, last_err_;
  std::map<std::string, std::shared_ptr<Job>> inflight_;
  std::mutex qmu_;
  std::condition_variable_any qcv_;
  std::deque<std::shared_ptr<Job>> queue_;
  int busy_ = 0;
  // Declared last, so destroyed first: the threads are joined while what they use still exists.
  std::vector<std::jthread> workers_;
};

}  // namespace

Status ProcessAlive(long pid, const fs::path& folder) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream stat(proc / "stat");
  if (!stat) return Fail(Error(500, fmt::format("进程 {} 不在了", pid)));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself contain ")", so the last one counts; the state
  // letter follows after a space, as in "42 (a) b) S".
  if (auto close = text.rfind(')'); close != std::string::npos && close + 2 < text.size()) {
    if (text[close + 2] == 'Z' || text[close + 2] == 'X') {
      return Fail(Error(500, fmt::format("进程 {} 已经退出", pid)));
    }
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (ec)
    return Fail(Error(500, fmt::format("查不到进程 {} 的程序路径：{}", pid, SystemWords(ec))));
  // Compared as text, without resolving links in folder, while the kernel's exe link is already a
  // resolved path. folder must also come without a trailing slash, which lexically_normal keeps.
  if (exe.parent_path().lexically_normal() != folder.lexically_normal()) {
    return Fail(
        Error(500, fmt::format("进程 {} 不是这个文件夹下的 Quarvane（{}）", pid, exe.string())));
  }
  return Ok();
}

Status Bridge(BridgeOptions opt) { return Run(std::move(opt)).Go(); }

}  // namespace qv::mcp
