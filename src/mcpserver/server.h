// The assistant tool server: the Model Context Protocol over a pair of
// descriptors (standard input and output when the program hosts it).
//
// Messages are JSON-RPC 2.0, one per line. The server answers initialize
// (choosing the protocol version), ping, tools/list and tools/call, and
// logging/setLevel since it offers the logging capability (a level outside
// the protocol's is -32602); any other method is -32601, a line that is not
// JSON -32700. A batch (a JSON array) is -32600 unless the client chose
// revision 2025-03-26, the one that has batches: then its requests run as
// any others do and their answers go out together as one array once all
// are done (none for notifications); a batch holding initialize, and an
// empty one, are -32600. notifications/cancelled ends the named call's
// context, and no answer is sent for that call. Every request but
// initialize runs on a thread of its own, so calls run side by side while
// the server goes on reading; all answers go through one writer, a whole
// line at a time. The output carries the protocol and nothing else.
//
//   mcpserver::Server server({.backend = backend, .allow_write = flag, .log = log});
//   base::Status st = server.Run(ctx);  // until the input ends or ctx does
//
// Run returns once the input has ended (success), ctx has ended (ctx's
// error) or the output has failed (that error); in every case after every
// call still running has been cancelled and has returned.
//
// Thread-safe: Run is called once, from one thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "logging/logger.h"
#include "mcpserver/backend.h"
#include "mcpserver/tools.h"

namespace zumro::mcpserver {

// The protocol versions spoken, newest first.
inline const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                           "2024-11-05"};
// The only one of them with JSON-RPC batches.
inline constexpr std::string_view kBatchVersion = "2025-03-26";
// The levels of logging/setLevel.
inline const std::vector<std::string> kLogLevels = {"debug", "info",     "notice", "warning",
                                                    "error", "critical", "alert",  "emergency"};

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct ServerOptions {
  Backend backend{};
  // Also offer the tools that upload files and create folders.
  bool allow_write = false;
  logging::Logger log{};
  // Where requests come from and answers go. The server neither closes them
  // nor writes anything else to the output.
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
};

// The instructions given to clients at initialisation.
std::string Instructions();

// The protocol version to answer a client that asks for requested.
std::string NegotiateVersion(std::string_view requested);

class Server {
 public:
  explicit Server(ServerOptions options);
  // Cancels and joins whatever Run left (nothing, once Run has returned).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Status Run(const base::Context& ctx);

 private:
  // One request running on its thread.
  struct Task {
    std::string id_key;  // the request id's JSON text
    base::CancelFunc cancel;
    std::atomic<bool> cancelled_by_client{false};
    std::atomic<bool> done{false};
    std::thread thread;
  };

  // What a request is answered with: a result, or an error code and message.
  struct Reply {
    base::Json result = nullptr;
    int code = 0;
    std::string message{};

    static Reply Ok(base::Json result) { return {std::move(result), 0, {}}; }
    static Reply Err(int code, std::string message) { return {nullptr, code, std::move(message)}; }
  };

  // The answers of one batch, sent as one array when the last of its
  // requests is done; pending counts them, and the reading of the batch.
  struct Batch {
    std::mutex mu;
    base::Json answers = base::Json::array();  // guarded by mu
    int pending = 1;                           // guarded by mu
  };

  void HandleLine(std::string_view line);
  void HandleBatch(const base::Json& msgs);
  // batch is null for a message on its own.
  void HandleMessage(const base::Json& msg, const std::shared_ptr<Batch>& batch);
  base::Json Initialize(const base::Json& params);
  base::Json ListTools() const;
  // The answer to a request other than initialize.
  Reply Respond(const base::Context& ctx, const std::string& method,
                const base::Json& params) const;
  Reply CallTool(const base::Context& ctx, const base::Json& params) const;
  // The tool with this name, or nullptr.
  const Tool* FindTool(std::string_view name) const;
  void Start(const base::Json& id, std::string method, base::Json params,
             std::shared_ptr<Batch> batch);
  void CancelRequest(const base::Json& params);
  // Joins the tasks that have finished.
  void Reap();
  // Cancels every task and joins them all.
  void StopAll();

  static base::Json ResultMessage(const base::Json& id, base::Json result);
  static base::Json ErrorMessage(const base::Json& id, int code, const std::string& message);
  void SendResult(const base::Json& id, base::Json result);
  void SendError(const base::Json& id, int code, const std::string& message);
  // Sends msg, or with a batch keeps it for the batch's answer.
  void Answer(const std::shared_ptr<Batch>& batch, base::Json msg);
  // One request of the batch (or its reading) is done; the last sends the
  // answers.
  void Finish(const std::shared_ptr<Batch>& batch);
  void Send(const base::Json& msg);
  // Wakes Run's wait on the input.
  void Wake();

  ServerOptions options_;
  std::shared_ptr<const Backend> backend_;
  std::vector<Tool> tools_;  // by name

  base::Context run_ctx_ = base::Context::Background();
  base::CancelFunc run_cancel_;
  int wake_fd_ = -1;

  // Touched by Run's thread only (and the destructor's, after Run).
  std::list<std::unique_ptr<Task>> tasks_;
  std::string version_;  // the protocol version chosen at initialize

  std::mutex write_mu_;
  std::optional<base::Error> write_err_;  // guarded by write_mu_
  bool stopping_ = false;                 // guarded by write_mu_
};

}  // namespace zumro::mcpserver
