#pragma once

// One connection's exchange: read the request within the limits, check that
// it may be served (origin, host, bearer token), route it or hand it to the
// WebSocket stream, write the one response.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gepa/service/connection.hpp"
#include "gepa/service/http.hpp"
#include "gepa/service/runtime.hpp"
#include "platform/base/error.hpp"

namespace quarn_gepa::service {

// Reads one request: the request line, header lines up to the empty line,
// and the body of the announced Content-Length. A request past a size limit
// fails and leaves the answer to write in `limit_answer`; any other failure
// is answered by closing the connection.
Result<HttpRequest> read_request(Connection& connection, const HttpLimits& limits,
                                 std::optional<HttpResponse>& limit_answer);

Status write_response(Connection& connection, const HttpResponse& response);

// The refusal of a request another web page, another host name or a client
// without the token sent; nothing when it may be served. /health needs no
// token; a request without Origin is not refused for that.
std::optional<HttpResponse> refuse_request(const GepaServiceRuntime& runtime,
                                           const HttpRequest& request);

// Reads, checks, routes and answers one request, then the connection closes.
Status handle_connection(Connection connection, GepaServiceRuntime runtime);

}  // namespace quarn_gepa::service
