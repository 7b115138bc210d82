// The node's browser front: a search page over the HTTP API and the API's OpenAPI description,
// both compiled into the binary so that the node serves them with nothing else installed.
//
//   GET /                  the search page
//   GET /ui/<file>         its script and style sheet
//   GET /v1/openapi.json   the description of every route under /v1
//
// Answers carry a strong ETag and "Cache-Control: no-cache", so a browser revalidates each
// time and gets 304 while the binary is unchanged. The page is served with a content security
// policy that allows only its own script and style and requests to its own origin.
#pragma once

#include "http/http.h"

namespace norvask::web {

// Adds the routes above. Call during start-up, before the router serves.
void Register(http::Router& r);

}  // namespace norvask::web
