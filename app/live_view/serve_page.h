// The files of the page `pccam serve` offers (the live picture and a control for each published
// control): HTML, script and style, kept as real files in app/live_view/page/ and built into the
// program. Everything the page shows comes from the server's JSON endpoints.
#pragma once

#include <string>
#include <vector>

namespace serve_page {

struct File {
    const char* path;  // where the server offers it
    const char* type;  // its media type (the files are UTF-8)
    std::string text;
};

// "/" (the page), "/page.js" and "/page.css".
const std::vector<File>& Files();

}  // namespace serve_page
