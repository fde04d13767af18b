// The request layer: every request but login's and registration's goes out
// through authenticatedRequest or unauthenticatedRequest, and makeRequest
// turns every answer other than 200 into one error text. Each request gets a
// new client, unless a SharedConnection is alive.
#include "api/api.hpp"

#include <algorithm>

#include "api/service_url.hpp"
#include "platform/ascii.hpp"

namespace api {
namespace {

// The connection of the SharedConnection alive, if any.
https::Connection* sharedConnection = nullptr;

// The request's only header of that name: the first one takes the value,
// any others go.
void setHeader(https::HeaderList& headers, const std::string& name, const std::string& value) {
  auto same = [&](const auto& header) { return equalsIgnoringAsciiCase(header.first, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    headers.emplace_back(name, value);
    return;
  }
  *first = {name, value};
  headers.erase(std::remove_if(first + 1, headers.end(), same), headers.end());
}

Result<https::Request> buildRequest(const std::string& method, const std::string& endpoint,
                                    std::optional<std::string> body) {
  Result<std::string> base = serviceBaseUrl();
  if (!base.ok()) return base.error();
  return https::Request{method, base.value() + endpoint, {}, std::move(body)};
}

Result<Answer> judgedRequest(https::Request req, const Headers* headers, https::HeaderList* refusedHeaders,
                            bool notModifiedIsSuccess) {
  if (headers) {
    for (const auto& [name, value] : *headers) setHeader(req.headers, canonicalHeaderName(name), value);
  }
  req.showProgress = true;
  Result<https::Response> sent = sharedConnection ? sharedConnection->send(req) : https::send(req);
  if (!sent.ok()) return sent.error();
  https::Response& answer = sent.value();
  if (answer.status != 200 && !(notModifiedIsSuccess && answer.status == 304)) {
    if (refusedHeaders) *refusedHeaders = answer.headers;
    return Error{answer.statusText + ". " + answer.body};
  }
  return std::move(answer);
}

}  // namespace

Result<Answer> revalidatingRequest(const std::string& token, const std::string& endpoint,
                                   const Headers& headers) {
  Result<https::Request> request = buildRequest("GET", endpoint, std::nullopt);
  if (!request.ok()) return request.error();
  request.value().headers.emplace_back("Authorization", token);
  return judgedRequest(std::move(request.value()), &headers, nullptr, true);
}

Result<Answer> authenticatedRequest(const std::string& token, const std::string& method,
                                    const std::string& endpoint, const Headers* headers,
                                    std::optional<std::string> body) {
  Result<https::Request> request = buildRequest(method, endpoint, std::move(body));
  if (!request.ok()) return request.error();
  // Verbatim, also when empty: the service tells a missing login by it.
  request.value().headers.emplace_back("Authorization", token);
  return makeRequest(std::move(request.value()), headers);
}

Result<Answer> authenticatedRequest(const std::string& token, const std::string& method,
                                    const std::string& endpoint, const Headers* headers, Transfer transfer) {
  Result<https::Request> request = buildRequest(method, endpoint, std::nullopt);
  if (!request.ok()) return request.error();
  request.value().bodySource = std::move(transfer.upload);
  request.value().bodySink = std::move(transfer.download);
  request.value().headers.emplace_back("Authorization", token);
  return makeRequest(std::move(request.value()), headers, transfer.refusedHeaders);
}

Result<Answer> unauthenticatedRequest(const std::string& method, const std::string& endpoint,
                                      const Headers* headers, std::optional<std::string> body) {
  Result<https::Request> request = buildRequest(method, endpoint, std::move(body));
  if (!request.ok()) return request.error();
  return makeRequest(std::move(request.value()), headers);
}

Result<Answer> makeRequest(https::Request req, const Headers* headers, https::HeaderList* refusedHeaders) {
  return judgedRequest(std::move(req), headers, refusedHeaders, false);
}

SharedConnection::SharedConnection() {
  if (sharedConnection) return;
  own_ = std::make_unique<https::Connection>();
  sharedConnection = own_.get();
}

SharedConnection::~SharedConnection() {
  if (own_) sharedConnection = nullptr;
}

std::string canonicalHeaderName(std::string_view name) {
  // A name that is no token is left as it is; the HTTPS client refuses it.
  if (!isHttpToken(name)) return std::string(name);
  std::string canonical(name);
  bool upper = true;
  for (char& c : canonical) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return canonical;
}

}  // namespace api
