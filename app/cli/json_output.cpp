#include "app/cli/json_output.h"

#include <cmath>

namespace json_output {

std::string Text(const Json& document) {
    // Invalid UTF-8 in a string (a file name) is replaced rather than thrown on.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

double Rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

}  // namespace json_output
