#include "sync/client/curl_transport.h"

#include <stdexcept>
#include <utility>

#include "platform/base/url_error.h"
#include "sync/client/url_rendering.h"
#include "sync/foundation/sync_error.h"

namespace vantrel::http {

namespace {

// Collects the reply head and body as libcurl delivers them, each body up
// to the bound of its status (see Transport::send): past it, the write
// callback refuses the data, which ends the transfer there.
struct ReplyCollector {
  CURL* easy = nullptr;
  HeaderFields headers;
  std::string body;
  bool cutShort = false;  // the transfer was ended at the body's bound

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    static_cast<ReplyCollector*>(self)->headerLine(std::string_view(data, size * count));
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<ReplyCollector*>(self)->append(std::string_view(data, size * count));
  }

  long status() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  size_t append(std::string_view data) {
    const std::size_t bound = status() == 200 ? kMaxBodyBytes : kMaxErrorBodyBytes + 1;
    if (body.size() + data.size() <= bound) {
      body.append(data);
      return data.size();
    }
    body.append(data.substr(0, bound - body.size()));
    cutShort = true;
    return 0;  // fewer than given: libcurl ends the transfer with CURLE_WRITE_ERROR
  }

  void headerLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      headers = {};  // a new status line: an interim head came before
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A field the model cannot hold is not kept rather than failing the reply.
    if (HeaderFields::isValidName(name) && HeaderFields::isValidValue(value)) headers.add(name, value);
  }
};

void setMethodAndBody(CurlHandle& handle, Method method, const Body& body) {
  static const auto* const kNoBody = new std::string;  // never destroyed
  const std::string& bytes = body ? *body : *kNoBody;
  switch (method) {
    case Method::GET:
      if (body) throw std::invalid_argument("a GET request cannot carry a body");
      handle.setOption(CURLOPT_HTTPGET, 1L);
      return;
    case Method::DELETE:
      handle.setOption(CURLOPT_CUSTOMREQUEST, "DELETE");
      if (!body) return;
      break;
    case Method::POST:
    case Method::PATCH:
    case Method::PUT:
      if (method != Method::POST) handle.setOption(CURLOPT_CUSTOMREQUEST, methodName(method).data());
      break;
  }
  // POSTFIELDS is not copied: `body` outlives the transfer.
  handle.setOption(CURLOPT_POST, 1L);
  handle.setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  handle.setOption(CURLOPT_POSTFIELDS, bytes.c_str());
}

void setHeaderFields(CurlHandle& handle, const HeaderFields& headers) {
  for (const auto& field : headers) {
    // libcurl reads "Name:" as "do not send Name"; "Name;" sends it empty.
    handle.appendHeaderLine(field.value.empty() ? field.name + ";" : field.name + ": " + field.value);
  }
  if (!headers.contains("Content-Type")) handle.appendHeaderLine("Content-Type:");
}

}  // namespace

CurlTransport::CurlTransport(std::shared_ptr<const CurlSession> session)
    : session_(std::move(session)) {
  if (!session_) throw std::invalid_argument("CurlTransport needs a session");
}

Reply CurlTransport::send(const Request& request, const Body& body, const std::string& baseURL,
                          std::string_view, std::stop_token stop) const {
  CurlHandle handle = session_->newHandle(joinURL(baseURL, request.pathAndQuery));
  setMethodAndBody(handle, request.method, body);
  setHeaderFields(handle, request.headers);
  ReplyCollector collector;
  collector.easy = handle.get();
  handle.setOption(CURLOPT_HEADERFUNCTION, &ReplyCollector::onHeader);
  handle.setOption(CURLOPT_HEADERDATA, &collector);
  handle.setOption(CURLOPT_WRITEFUNCTION, &ReplyCollector::onBody);
  handle.setOption(CURLOPT_WRITEDATA, &collector);

  try {
    session_->perform(handle, stop);
  } catch (const URLError&) {
    if (!collector.cutShort) throw;
  }
  const long status = collector.status();
  if (collector.cutShort && status == 200) {
    throw SyncError::invalidResponse("The service's reply is larger than 64 MiB.");
  }
  Body replyBody = collector.body.empty() ? nullptr : makeBody(std::move(collector.body));
  return Reply{Response{static_cast<int>(status), std::move(collector.headers)}, std::move(replyBody)};
}

}  // namespace vantrel::http
