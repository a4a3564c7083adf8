// The method router: the administrative method names, matched exactly, onto their families.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "rpc/transport/conn.h"
#include "rpc/transport/protocol.h"

namespace kiv::rpc {

enum class Family {
  kModel,
  kSession,
  kProject,
  kPrompt,
  kConfig,
  kActivity,
  kPurpose,
  kCredential,
  kProvider,
  kToolHost,
  kMemory,
  kTodo,
  kCatalog,
  kSettings,
  kSubscribe,
  kTool,
  kAPILog,
};
inline constexpr int kFamilyCount = 17;

// The two answer builders bound to one request's id.
struct Builders {
  std::function<Response(json::Value)> result;
  // Logs ERROR "method failed" and answers -32000 with the failure's text.
  std::function<Response(const Error&)> error;
};

struct Call {
  const Context& req_ctx;
  const Builders& answer;
  const Request& req;
  // Only for the families that need to know which peer asked.
  const ConnPtr* conn = nullptr;
  const Context* conn_ctx = nullptr;
};

// A family answers its methods; none when it wrote its answer itself.
using FamilyFn = std::function<std::optional<Response>(const Call&)>;

class Router {
 public:
  explicit Router(std::shared_ptr<Logger> logger);

  static std::optional<Family> Lookup(std::string_view method);
  static bool GetsConnection(Family f);

  // Families are installed when the server is built; those not yet built answer -32601.
  void Install(Family f, FamilyFn fn);

  std::optional<Response> Dispatch(const Context& req_ctx, const ConnPtr& conn, const Context& conn_ctx,
                                   const Request& req) const;

 private:
  std::shared_ptr<Logger> logger_;
  FamilyFn families_[kFamilyCount];
};

// The answer of a method no family serves: -32601 "method not found: <method>".
Response MethodNotFound(const Request& req);

}  // namespace kiv::rpc
