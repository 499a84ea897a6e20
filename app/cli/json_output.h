// Machine-readable output for the commands' --json: documents are nlohmann::ordered_json (keys
// stay in the order they were added, so output reads like the text form) written on one line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace json_output {

using Json = nlohmann::ordered_json;

// The document on one line, ending in a newline.
std::string Text(const Json& document);
// A measured value kept to `decimals` places, so that output does not show binary noise.
double Rounded(double value, int decimals);

}  // namespace json_output
