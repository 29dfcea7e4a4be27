/*
 * Reads newline-ended JSON-RPC messages on Run's thread and answers them from there or from one
 * thread per request. A line passes through HandleLine, HandleBatch for an array, and
 * HandleMessage, which answers initialize and faults itself and hands other requests to Start.
 * Answers leave through Send, under write_mu_, or gather in a Batch until its last share is
 * finished. The task list and the protocol version belong to Run's thread and have no lock. Ending
 * the run context wakes the poll, and StopAll then joins the request threads before Run returns.
 */
#include "mcpserver/server.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "version/version.h"

#ifndef ZUMRO_WEBSITE_URL
#define ZUMRO_WEBSITE_URL "https://www.zumro.invalid"
#endif

namespace zumro::mcpserver {

namespace {

// Request ids are strings or integers.
bool ValidId(const base::Json& id) {
  // Null and fractional ids are refused, and so is 1.0, which parses as a float.
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

// The JSON text keeps the string "1" and the integer 1 apart, so cancelling one does not hit the
// other.
std::string IdKey(const base::Json& id) {
  auto text = base::EncodeJson(id);
  return text ? *text : std::string();
}

// The carriage return is stripped at the end only, for clients that end lines with CRLF.
std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

}  // namespace

std::string Instructions() {
  return std::string("Tools for the user's Zumro cloud storage (") + ZUMRO_WEBSITE_URL +
         "). Paths are relative to the root of the user's Zumro storage and use forward "
         "slashes, e.g. \"Photos/2024/beach.jpg\". Use zumro_list or zumro_search to find "
         "files before reading them.";
}

// An unknown or empty request gets the newest version, the first in the list; it is then up to the
// client whether to go on.
std::string NegotiateVersion(std::string_view requested) {
  for (const std::string& v : kProtocolVersions) {
    if (v == requested) return v;
  }
  return kProtocolVersions.front();
}

// The members are initialised in the order of their declaration: backend_ reads options_, and
// tools_ needs both.
Server::Server(ServerOptions options)
    : options_(std::move(options)),
      backend_(std::make_shared<const Backend>(options_.backend)),
      tools_(Catalogue(backend_, options_.allow_write)) {
  // FindTool searches by bisection and depends on this order.
  std::sort(tools_.begin(), tools_.end(),
            [](const Tool& a, const Tool& b) { return a.name < b.name; });
}

Server::~Server() { StopAll(); }

base::Status Server::Run(const base::Context& ctx) {
  // Run gets a context of its own so that a failed output can end it without touching the
  // caller's, which is checked separately at the end.
  std::tie(run_ctx_, run_cancel_) = base::WithCancel(ctx);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return base::Fail(base::SysErr("eventfd", errno));
  base::Registration on_done = run_ctx_.OnDone([this] { Wake(); });

  base::Status result;
  std::string pending;
  std::string chunk(64 << 10, '\0');
  bool ended = false;
  while (!ended && !run_ctx_.Done()) {
    // A poll without a timeout would not notice a context ending, so the eventfd is watched too.
    // It is never drained, as one wake ends the loop and a wake sent before the poll still counts.
    pollfd fds[2] = {{options_.input_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(base::SysErr("poll", errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    if ((fds[0].revents & POLLNVAL) != 0) {
      result = base::Fail(base::PathError("read", "input", EBADF));
      break;
    }
    const ssize_t n = ::read(options_.input_fd, chunk.data(), chunk.size());
    if (n < 0) {
      // On a non-blocking input EAGAIN only means nothing is there yet, so the loop goes back to
      // waiting.
      if (errno == EINTR || errno == EAGAIN) continue;
      result = base::Fail(base::PathError("read", "input", errno));
      break;
    }
    if (n == 0) {
      // The last message may lack its newline.
      ended = true;
      // The added newline pushes an unfinished last line through the loop below; if the input did
      // end in one, the result is an empty line, which HandleLine skips.
      pending += '\n';
    } else {
      pending.append(chunk.data(), static_cast<size_t>(n));
    }
    size_t start = 0;
    // Handles the complete lines and keeps the rest for the next read: with "ab\ncd" pending, "ab"
    // is handled, start becomes 3 and "cd" stays. The views point into pending, so the erase has
    // to wait until the loop is over.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      HandleLine(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    Reap();
  }

  // Unregistered before the descriptor is closed, since the callback writes to it.
  on_done.Stop();
  StopAll();
  ::close(wake_fd_);
  wake_fd_ = -1;
  // The caller's context error outranks a failed output, which in turn outranks a poll or read
  // error.
  if (auto err = ctx.Err()) return base::Fail(*err);
  {
    std::lock_guard lock(write_mu_);
    if (write_err_) return base::Fail(*write_err_);
  }
  return result;
}

void Server::Wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void Server::HandleLine(std::string_view line) {
  line = TrimLine(line);
  if (line.empty()) return;
  base::Result<base::Json> msg = base::ParseJson(line);
  if (!msg) {
    options_.log.Warn("mcp: unreadable message", {{"err", msg.error()}});
    SendError(nullptr, kParseError, "Parse error: " + msg.error().Text());
    return;
  }
  if (msg->is_array()) {
    HandleBatch(*msg);
    return;
  }
  if (!msg->is_object()) {
    SendError(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object");
    return;
  }
  try {
    HandleMessage(*msg, nullptr);
  } catch (const std::exception& e) {
    options_.log.Error("mcp: message not handled", {{"err", e.what()}});
  }
}

void Server::HandleBatch(const base::Json& msgs) {
  // version_ is empty until initialize has been handled, so a batch sent before that is refused as
  // well.
  if (version_ != kBatchVersion) {
    SendError(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
    return;
  }
  if (msgs.empty()) {
    SendError(nullptr, kInvalidRequest, "Invalid Request: an empty batch");
    return;
  }
  // The whole batch is searched before any of it is started, so a refused batch has run nothing.
  for (const base::Json& m : msgs) {
    if (m.is_object() && m.value("method", base::Json()) == "initialize") {
      SendError(nullptr, kInvalidRequest, "Invalid Request: initialize may not be part of a batch");
      return;
    }
  }
  auto batch = std::make_shared<Batch>();
  for (const base::Json& m : msgs) {
    if (!m.is_object()) {
      Answer(batch,
             ErrorMessage(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object"));
      continue;
    }
    // An exception is caught per message, so the rest of the batch still runs and Finish below is
    // still reached.
    try {
      HandleMessage(m, batch);
    } catch (const std::exception& e) {
      options_.log.Error("mcp: message not handled", {{"err", e.what()}});
    }
  }
  // Gives up the share that pending starts with. Without that share, a quick first request could
  // bring the count to zero and send the array while later messages were still being read.
  Finish(batch);
}

void Server::HandleMessage(const base::Json& msg, const std::shared_ptr<Batch>& batch) {
  const auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end();
  const base::Json id = has_id && ValidId(*id_it) ? *id_it : base::Json(nullptr);
  const auto version = msg.find("jsonrpc");
  if (version == msg.end() || !version->is_string() || *version != "2.0") {
    Answer(batch, ErrorMessage(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""));
    return;
  }
  const auto method_it = msg.find("method");
  if (method_it == msg.end()) {
    // A response: the server sends no requests, so nothing waits for it.
    if (has_id && (msg.contains("result") || msg.contains("error"))) return;
    Answer(batch, ErrorMessage(id, kInvalidRequest, "Invalid Request: no method"));
    return;
  }
  if (!method_it->is_string()) {
    Answer(batch, ErrorMessage(id, kInvalidRequest, "Invalid Request: method must be a string"));
    return;
  }
  const std::string method = method_it->get<std::string>();
  const base::Json params = msg.value("params", base::Json(nullptr));
  // A message without an id is a notification and gets no answer, even when its method is unknown.
  if (!has_id) {
    if (method == "notifications/cancelled") CancelRequest(params);
    return;
  }
  // Checked after the notification case: an id that is present but null or fractional makes a
  // faulty request, not a notification.
  if (!ValidId(*id_it)) {
    Answer(batch, ErrorMessage(nullptr, kInvalidRequest,
                               "Invalid Request: id must be a string or an integer"));
    return;
  }
  if (!params.is_null() && !params.is_object()) {
    Answer(batch, ErrorMessage(id, kInvalidParams, "Invalid params: params must be an object"));
    return;
  }
  // Runs on the reading thread, so version_ is settled before the next line is handled. It may
  // bypass the batch because HandleBatch has refused any batch holding it.
  if (method == "initialize") {
    SendResult(id, Initialize(params));
    return;
  }
  Start(id, method, params, batch);
}

base::Json Server::Initialize(const base::Json& params) {
  std::string requested;
  if (params.is_object()) {
    if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
      requested = v->get<std::string>();
    }
  }
  base::Json tools = base::Json::object();
  tools["listChanged"] = true;
  base::Json capabilities = base::Json::object();
  capabilities["logging"] = base::Json::object();
  capabilities["tools"] = std::move(tools);
  base::Json info = base::Json::object();
  info["name"] = "zumro";
  info["title"] = "Zumro Cloud Storage";
  info["version"] = std::string(version::Version());
  base::Json result = base::Json::object();
  version_ = NegotiateVersion(requested);
  result["protocolVersion"] = version_;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(info);
  result["instructions"] = Instructions();
  options_.log.Debug(
      "mcp: initialize",
      {{"requested", requested}, {"version", result["protocolVersion"].get<std::string>()}});
  return result;
}

base::Json Server::ListTools() const {
  base::Json list = base::Json::array();
  for (const Tool& t : tools_) list.push_back(ToolJson(t));
  base::Json result = base::Json::object();
  result["tools"] = std::move(list);
  return result;
}

const Tool* Server::FindTool(std::string_view name) const {
  // The bisection yields the first name not less than the one sought, which may be a different
  // tool, hence the comparison.
  auto it = std::lower_bound(tools_.begin(), tools_.end(), name,
                             [](const Tool& t, std::string_view n) { return t.name < n; });
  return it != tools_.end() && it->name == name ? &*it : nullptr;
}

Server::Reply Server::Respond(const base::Context& ctx, const std::string& method,
                              const base::Json& params) const {
  if (method == "ping") return Reply::Ok(base::Json::object());
  if (method == "logging/setLevel") {
    // The server sends no log messages, but a level must be one of the
    // protocol's.
    const auto level = params.is_object() ? params.find("level") : params.end();
    if (!params.is_object() || level == params.end() || !level->is_string() ||
        std::find(kLogLevels.begin(), kLogLevels.end(), level->get<std::string>()) ==
            kLogLevels.end()) {
      return Reply::Err(kInvalidParams,
                        "Invalid params: level must be one of debug, info, notice, warning, "
                        "error, critical, alert, emergency");
    }
    return Reply::Ok(base::Json::object());
  }
  if (method == "tools/list") return Reply::Ok(ListTools());
  if (method == "tools/call") return CallTool(ctx, params);
  return Reply::Err(kMethodNotFound, "Method not found: " + method);
}

Server::Reply Server::CallTool(const base::Context& ctx, const base::Json& params) const {
  const auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    return Reply::Err(kInvalidParams, "Invalid params: tools/call needs a tool name");
  }
  const std::string tool = name->get<std::string>();
  const Tool* found = FindTool(tool);
  if (found == nullptr) return Reply::Err(kInvalidParams, "unknown tool " + base::Quote(tool));
  const auto began = std::chrono::steady_clock::now();
  // Absent arguments reach the tool as null. A tool's own failure stays inside the result, marked
  // by isError, while an unknown tool is a protocol error.
  base::Json result = found->call(ctx, params.value("arguments", base::Json(nullptr)));
  options_.log.Debug("mcp: tool call", {{"tool", tool},
                                        {"took", std::chrono::steady_clock::now() - began},
                                        {"failed", result.contains("isError")}});
  return Reply::Ok(std::move(result));
}

void Server::Start(const base::Json& id, std::string method, base::Json params,
                   std::shared_ptr<Batch> batch) {
  // On the heap, because the thread keeps a raw pointer to it; Reap and StopAll join the thread
  // before they free it.
  auto task = std::make_unique<Task>();
  task->id_key = IdKey(id);
  // A child of the run's context, so that one cancel in StopAll reaches the tasks while a client
  // can still end a single one.
  auto [task_ctx, cancel] = base::WithCancel(run_ctx_);
  task->cancel = cancel;
  Task* t = task.get();
  try {
    // Counted before the thread exists, as the thread's Finish might otherwise come first and
    // close the batch early.
    if (batch) {
      std::lock_guard lock(batch->mu);
      ++batch->pending;
    }
    t->thread = std::thread(
        [this, t, task_ctx, id, method = std::move(method), params = std::move(params), batch] {
          Reply reply;
          // An exception leaving a thread function would terminate the process, so it is turned
          // into an error reply.
          try {
            reply = Respond(task_ctx, method, params);
          } catch (const std::exception& e) {
            options_.log.Error("mcp: request failed", {{"method", method}, {"err", e.what()}});
            reply = Reply::Err(kInternalError, std::string("Internal error: ") + e.what());
          }
          // A call the client cancelled is answered by nobody.
          if (!t->cancelled_by_client.load()) {
            Answer(batch, reply.code == 0 ? ResultMessage(id, std::move(reply.result))
                                          : ErrorMessage(id, reply.code, reply.message));
          }
          // A cancelled call gives up its share too, or the other answers of the batch would never
          // be sent.
          if (batch) Finish(batch);
          // Set last, so that a Reap which sees it has almost nothing left to wait for in the
          // join.
          t->done.store(true);
        });
  } catch (const std::exception& e) {
    // The thread could not be started, so its share is taken back by hand. The reader still holds
    // its own, so the count can't reach zero here and Finish isn't needed.
    cancel();
    if (batch) {
      std::lock_guard lock(batch->mu);
      --batch->pending;
    }
    Answer(batch, ErrorMessage(id, kInternalError, std::string("Internal error: ") + e.what()));
    return;
  }
  tasks_.push_back(std::move(task));
}

void Server::CancelRequest(const base::Json& params) {
  if (!params.is_object()) return;
  const auto id = params.find("requestId");
  if (id == params.end() || !ValidId(*id)) return;
  const std::string key = IdKey(*id);
  for (const auto& t : tasks_) {
    if (t->id_key == key && !t->done.load()) {
      // The flag is set before the context ends, so a call that returns because of the cancel
      // already finds it and sends no answer.
      t->cancelled_by_client.store(true);
      t->cancel();
      options_.log.Debug("mcp: call cancelled by the client", {{"id", key}});
    }
  }
}

void Server::Reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::StopAll() {
  {
    // Answers still come, but the output failing now ends nothing.
    std::lock_guard lock(write_mu_);
    stopping_ = true;
  }
  // Cancelling everything before the first join lets the calls wind down side by side.
  // cancelled_by_client stays unset, so they still answer.
  run_cancel_();
  for (const auto& t : tasks_) {
    if (t->thread.joinable()) t->thread.join();
  }
  tasks_.clear();
}

base::Json Server::ResultMessage(const base::Json& id, base::Json result) {
  base::Json msg = base::Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["result"] = std::move(result);
  return msg;
}

base::Json Server::ErrorMessage(const base::Json& id, int code, const std::string& message) {
  base::Json err = base::Json::object();
  err["code"] = code;
  err["message"] = message;
  base::Json msg = base::Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["error"] = std::move(err);
  return msg;
}

void Server::SendResult(const base::Json& id, base::Json result) {
  Send(ResultMessage(id, std::move(result)));
}

void Server::SendError(const base::Json& id, int code, const std::string& message) {
  Send(ErrorMessage(id, code, message));
}

void Server::Answer(const std::shared_ptr<Batch>& batch, base::Json msg) {
  if (!batch) {
    Send(msg);
    return;
  }
  std::lock_guard lock(batch->mu);
  batch->answers.push_back(std::move(msg));
}

void Server::Finish(const std::shared_ptr<Batch>& batch) {
  base::Json answers;
  {
    std::lock_guard lock(batch->mu);
    if (--batch->pending > 0) return;
    // The answers are moved out under the lock and sent after it is released, so no write to the
    // output happens while the batch is locked.
    answers = std::move(batch->answers);
  }
  // A batch of notifications, or of calls all cancelled, is answered by
  // nothing at all.
  if (!answers.empty()) Send(answers);
}

void Server::Send(const base::Json& msg) {
  base::Result<std::string> text = base::EncodeJson(msg);
  if (!text) {
    options_.log.Error("mcp: answer not encodable", {{"err", text.error()}});
    return;
  }
  text->push_back('\n');
  bool failed = false;
  base::Error failure("");
  {
    // Held for the whole write so that lines from different threads don't mix. After one failure
    // nothing more is written, as the output may have stopped in the middle of a line.
    std::lock_guard lock(write_mu_);
    if (write_err_) return;
    base::Status st = base::WriteAll(options_.output_fd, *text, "output");
    if (!st && !stopping_) {
      write_err_ = failure = st.error();
      failed = true;
    }
  }
  if (failed) {
    options_.log.Error("mcp: output failed", {{"err", failure}});
    // Cancelled after write_mu_ is released; this runs Wake through the registration in Run and so
    // ends the wait for input.
    run_cancel_();
  }
}

}  // namespace zumro::mcpserver
