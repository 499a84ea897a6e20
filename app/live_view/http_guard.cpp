/*
 * Decides whether an HTTP request may act on this server and turns its body into control settings.
 * CheckOrigin tests the Host, Origin and fetch-site values against the bound address and port,
 * CheckToken tests the access token, and ParseAssignments checks names and ranges before anything
 * is applied. The two checks return an empty Verdict to pass, or a status with a message to
 * refuse. No state is kept between calls; everything comes from the Policy and the arguments.
 */
#include "app/live_view/http_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "app/cli/json_output.h"

namespace http_guard {
namespace {

std::string Lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 127 would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "name:port", "[v6]:port" or a name alone (port 80) split; false when malformed.
bool SplitHost(const std::string& value, std::string* name, int* port) {
    std::string rest;
    // IPv6 addresses contain colons themselves, so the brackets mark where the name ends:
    // "[::1]:8080" splits into "::1" and ":8080".
    if (!value.empty() && value.front() == '[') {
        const size_t close = value.find(']');
        if (close == std::string::npos) {
            return false;
        }
        *name = value.substr(1, close - 1);
        rest = value.substr(close + 1);
    } else {
        // Without brackets the first colon ends the name, so a bare "::1" leaves an empty name and
        // is refused below.
        const size_t colon = value.find(':');
        *name = value.substr(0, colon);
        rest = colon == std::string::npos ? "" : value.substr(colon);
    }
    if (name->empty()) {
        return false;
    }
    if (rest.empty()) {
        *port = 80;
        return true;
    }
    // What follows the name must be a colon and one to five digits. That bounds the number at
    // 99999, so the sum below cannot overflow; the callers then compare it with the policy's port.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) {
        return false;
    }
    int number = 0;
    for (size_t i = 1; i < rest.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) {
            return false;
        }
        number = number * 10 + (rest[i] - '0');
    }
    *port = number;
    return true;
}

bool IsIpLiteral(const std::string& name) {
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 ||
           inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// Compares parsed bytes, so different spellings of one address match, such as "::1" and
// "0:0:0:0:0:0:0:1". Anything that is not a pair of the same family is compared as text, ignoring
// case.
bool SameAddress(const std::string& a, const std::string& b) {
    unsigned char x[16] = {};
    unsigned char y[16] = {};
    if (inet_pton(AF_INET, a.c_str(), x) == 1 && inet_pton(AF_INET, b.c_str(), y) == 1) {
        return std::equal(x, x + 4, y);
    }
    if (inet_pton(AF_INET6, a.c_str(), x) == 1 && inet_pton(AF_INET6, b.c_str(), y) == 1) {
        return std::equal(x, x + 16, y);
    }
    return Lower(a) == Lower(b);
}

// A name under which a client may reach this server. An address literal cannot be rebound by a
// foreign DNS name, so on a wildcard bind any literal is accepted; names other than localhost are
// not, as they are what a rebinding attack uses.
bool NamesThisServer(const Policy& policy, const std::string& name) {
    if (Lower(name) == "localhost" || (IsIpLiteral(name) && IsLoopback(name))) {
        return IsLoopback(policy.bindAddress) || IsWildcard(policy.bindAddress);
    }
    if (IsWildcard(policy.bindAddress)) {
        return IsIpLiteral(name);
    }
    return SameAddress(name, policy.bindAddress);
}

Verdict Refuse(int status, std::string message) {
    return {status, std::move(message)};
}

}  // namespace

bool IsLoopback(const std::string& address) {
    unsigned char bytes[16] = {};
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        return bytes[0] == 127;
    }
    if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::equal(bytes, bytes + 16, kLoopback);
    }
    return Lower(address) == "localhost";
}

bool IsWildcard(const std::string& address) {
    return address == "0.0.0.0" || address == "::";
}

Verdict CheckOrigin(const Policy& policy, const std::string& host, const std::string& origin,
                    const std::string& fetchSite) {
    std::string name;
    int port = 0;
    if (host.empty()) {
        return Refuse(400, "the request has no Host header");
    }
    // SplitHost must run first, as it fills the name and port the next two tests read. With policy
    // port 8080, "localhost:8080" passes this port test, but plain "localhost" means port 80 and
    // gets 403.
    if (!SplitHost(host, &name, &port) || port != policy.port || !NamesThisServer(policy, name)) {
        return Refuse(403, "Host '" + host + "' is not this server");
    }
    if (!origin.empty()) {
        // A browser names the page a request comes from; it must be one of ours.
        constexpr const char* kScheme = "http://";
        std::string originName;
        int originPort = 0;
        const std::string lowered = Lower(origin);
        if (lowered.rfind(kScheme, 0) != 0 ||
            !SplitHost(lowered.substr(std::char_traits<char>::length(kScheme)), &originName,
                       &originPort) ||
            originPort != policy.port || !NamesThisServer(policy, originName)) {
            return Refuse(403, "requests from pages at '" + origin + "' are not accepted");
        }
    }
    // Browsers mark requests a page elsewhere makes (an <img> or a form on another site) even
    // where they send no Origin; "none" is the user opening the address.
    if (!fetchSite.empty() && fetchSite != "same-origin" && fetchSite != "none") {
        // "same-site" is refused along with "cross-site", since it covers pages on a sibling host
        // or another port.
        return Refuse(403, "requests made by another site (" + fetchSite + ") are not accepted");
    }
    return {};
}

Verdict CheckToken(const Policy& policy, const std::string& given) {
    // An empty policy token turns the check off, whatever the client sent.
    if (policy.token.empty()) {
        return {};
    }
    // Compared in time that does not depend on where the first difference is.
    unsigned char difference = given.size() == policy.token.size() ? 0 : 1;
    // Runs over the full expected token and gathers differing bits without leaving early. A short
    // input is padded with zeros; one that merely extends the token matches every byte here and is
    // caught by the length test that set the initial value.
    for (size_t i = 0; i < policy.token.size(); ++i) {
        difference |=
            static_cast<unsigned char>(policy.token[i] ^ (i < given.size() ? given[i] : 0));
    }
    if (difference != 0) {
        return Refuse(401, given.empty() ? "this server needs its access token (X-Pccam-Token)"
                                         : "the access token is wrong");
    }
    return {};
}

bool ParseAssignments(const std::string& body, const std::vector<controls::Control>& published,
                      std::vector<Assignment>* assignments, std::string* message) {
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value
    // and is reported like any other wrong body.
    const json_output::Json document = json_output::Json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        *message = "the body must be a JSON object of control names and whole numbers";
        return false;
    }
    if (document.empty()) {
        *message = "the body names no control";
        return false;
    }
    // Entries are added as they pass, so after a false return the vector may hold the earlier
    // ones; use it only when the result is true.
    assignments->clear();
    for (const auto& [name, value] : document.items()) {
        const controls::Control* control = nullptr;
        for (const controls::Control& candidate : published) {
            // A control that exists but is not settable is skipped, and so gets the same message
            // as an unknown name. The pointer kept here goes into the assignment, so `published`
            // must outlive the results.
            if (name == candidate.entry->name && candidate.settable) {
                control = &candidate;
            }
        }
        if (control == nullptr) {
            *message = "'" + name + "' is not a control this camera lets you set; it has " +
                       controls::SettableNames(published);
            return false;
        }
        const std::string range =
            std::to_string(control->minimum) + " to " + std::to_string(control->maximum);
        // Rejects strings, booleans and fractions; even 3.0 fails, because the parser stores it as
        // floating point.
        if (!value.is_number_integer()) {
            *message = name + " takes a whole number from " + range + ", not " + value.dump();
            return false;
        }
        // Unsigned values are capped at 2^62 before the signed cast. Without the cap
        // 18446744073709551615 would turn into -1 and could pass for a control whose range
        // includes it.
        const long long number = value.is_number_unsigned()
                                     ? static_cast<long long>(std::min<unsigned long long>(
                                           value.get<unsigned long long>(), 1ull << 62))
                                     : value.get<long long>();
        if (number < control->minimum || number > control->maximum) {
            *message = name + " takes a whole number from " + range + ", not " + value.dump();
            return false;
        }
        // Narrowing to LONG comes after the range test, so the value already lies between the
        // control's minimum and maximum.
        assignments->push_back({control, static_cast<LONG>(number)});
    }
    return true;
}

}  // namespace http_guard
