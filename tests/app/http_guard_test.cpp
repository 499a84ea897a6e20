// Which requests `pccam serve` takes, by bind address: loopback names on a loopback bind, the
// bound address on another, address literals only on a wildcard bind (a DNS name there could be
// a rebinding attack), and a browser's Origin and fetch metadata naming this server.
#include "app/live_view/http_guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(HttpGuard, HostOriginAndFetchSiteByBindAddress) {
    struct Case {
        const char* bind;
        // The port has to match as a whole: 80800 and 8080x are refused. Names compare without
        // regard to case and in full, so LOCALHOST passes and localhost.example does not.
        const char* host;
        // Scheme, host and port must all agree: https on the right port is refused, and so is http
        // on port 9090.
        const char* origin;
        // A browser sends "none" for an address the user typed. "same-site" is not enough, since
        // another port on the same host also counts as the same site.
        const char* fetchSite;
        // 0 means the request is taken.
        int status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1:8080", "", "", 0},
        {"127.0.0.1", "localhost:8080", "http://localhost:8080", "same-origin", 0},
        {"127.0.0.1", "LOCALHOST:8080", "HTTP://LocalHost:8080", "", 0},
        {"127.0.0.1", "[::1]:8080", "", "none", 0},
        {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:8080", "", 0},
        {"127.0.0.1", "", "", "", 400},
        {"127.0.0.1", "127.0.0.1", "", "", 403},  // port 80 implied
        {"127.0.0.1", "127.0.0.1:80800", "", "", 403},
        {"127.0.0.1", "127.0.0.1:8080x", "", "", 403},
        {"127.0.0.1", "rebound.example:8080", "", "", 403},
        {"127.0.0.1", "localhost.example:8080", "", "", 403},
        {"127.0.0.1", "192.168.1.5:8080", "", "", 403},
        {"127.0.0.1", "[::1:8080", "", "", 403},
        {"127.0.0.1", "127.0.0.1:8080", "http://evil.example", "", 403},
        {"127.0.0.1", "127.0.0.1:8080", "https://127.0.0.1:8080", "", 403},
        {"127.0.0.1", "127.0.0.1:8080", "http://127.0.0.1:9090", "", 403},
        {"127.0.0.1", "127.0.0.1:8080", "null", "", 403},
        {"127.0.0.1", "127.0.0.1:8080", "", "cross-site", 403},
        {"127.0.0.1", "127.0.0.1:8080", "", "same-site", 403},
        {"192.168.1.5", "192.168.1.5:8080", "http://192.168.1.5:8080", "", 0},
        {"192.168.1.5", "localhost:8080", "", "", 403},
        {"192.168.1.5", "camera.lan:8080", "", "", 403},
        {"0.0.0.0", "10.0.0.7:8080", "", "", 0},
        {"0.0.0.0", "localhost:8080", "", "", 0},
        {"0.0.0.0", "[fe80::1]:8080", "", "", 0},
        {"0.0.0.0", "camera.lan:8080", "", "", 403},
        {"::", "10.0.0.7:8080", "http://camera.lan:8080", "", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bind) + " Host=" + c.host + " Origin=" + c.origin +
                     " Sec-Fetch-Site=" + c.fetchSite);
        http_guard::Policy policy;
        policy.bindAddress = c.bind;
        policy.port = 8080;
        const http_guard::Verdict verdict =
            http_guard::CheckOrigin(policy, c.host, c.origin, c.fetchSite);
        EXPECT_EQ(verdict.status, c.status) << verdict.message;
        // A message comes with each refusal and with no acceptance, so the two fields cannot
        // disagree.
        EXPECT_EQ(verdict.message.empty(), c.status == 0);
    }
}

}  // namespace
