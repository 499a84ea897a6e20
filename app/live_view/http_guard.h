// Who may talk to `pccam serve`, decided from a request's headers alone. A browser visiting some
// other site must not reach the camera through the viewer's browser: requests must name this
// server in Host (which defeats DNS rebinding, where a foreign name points at our address), a
// browser's Origin must be this server, and a browser's fetch metadata must not say the request
// comes from another site. Control changes may in addition need an access token.
#pragma once

#include <string>
#include <vector>

#include "app/camera/control_catalog.h"

namespace http_guard {

struct Policy {
    std::string bindAddress;  // as given to --bind
    int port = 0;             // the port actually bound
    std::string token;        // empty: no token needed
};

// Loopback addresses (127.0.0.0/8, ::1) and the name localhost.
bool IsLoopback(const std::string& address);
// 0.0.0.0 and :: (every address of the machine).
bool IsWildcard(const std::string& address);

struct Verdict {
    int status = 0;  // 0: allowed; else the HTTP status to refuse with
    std::string message;
};

// Checks Host, Origin and Sec-Fetch-Site (pass an empty string for a header not sent).
Verdict CheckOrigin(const Policy& policy, const std::string& host, const std::string& origin,
                    const std::string& fetchSite);
// Checks the token a request carries (header or query), when the policy needs one.
Verdict CheckToken(const Policy& policy, const std::string& given);

// One control to set, checked against what the camera publishes.
struct Assignment {
    const controls::Control* control;
    LONG value;
};
// A JSON object of NAME: whole number, every name a control the camera lets you set and every
// value inside its published range. All or nothing: false with a message when any is wrong.
bool ParseAssignments(const std::string& body, const std::vector<controls::Control>& published,
                      std::vector<Assignment>* assignments, std::string* message);

}  // namespace http_guard
