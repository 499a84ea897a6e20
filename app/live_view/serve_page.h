// The one page `pccam serve` offers: the live picture and a control for each published control.
#pragma once

#include <string>

namespace serve_page {

// The page's HTML; everything it shows comes from the server's JSON endpoints.
const std::string& Html();

}  // namespace serve_page
